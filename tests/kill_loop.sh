#!/usr/bin/env bash
# Kills the running program with SIGKILL at random moments, round after round,
# on one store: each round starts the built program on a fresh pseudo-terminal,
# streams numbered frames at ten times the line rate, kills it, and checks that
# every row another reader saw is still there, that the rows are the frames
# sent in order with no gap, and that PRAGMA integrity_check says "ok".
#   bash tests/kill_loop.sh [rounds, default 300] [build dir, default build]
# TARNWICK_FAULT_SEED=N repeats a run (each run prints its seed).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}
build=${2:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tarnwick app_test_killed
QT_QPA_PLATFORM=offscreen TARNWICK_KILL_ROUNDS="$rounds" "$build/tests/app_test_killed" 2>&1 \
  | grep -v 'propagateSizeHints\|XDG_RUNTIME_DIR'
