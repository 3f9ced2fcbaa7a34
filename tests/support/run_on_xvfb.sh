#!/bin/sh
# Runs a test program on an X server of its own, for what only a real window
# system has (the selection a middle click pastes, which window the keys go
# to). Xvfb picks a free display itself, so tests started at once never take
# the same one, and ends when the test's connection does, however the test
# ends.
set -eu
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
dir=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
mkfifo "$dir/display"
Xvfb -displayfd 3 -terminate -nolisten tcp -screen 0 1280x800x24 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
display=
read -r display <"$dir/display" || true
if [ -z "$display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
