#!/usr/bin/env bash
# Fuzzes the frame reader with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, checking it against the
# framing rule on every input. Builds with clang in build-fuzz/.
#   bash tests/fuzz/run_fuzz.sh [seconds, default 60]
# The corpus grows in build-fuzz/fuzz-corpus; a failing input is left as
# crash-* in the current directory and is replayed by passing it as argument
# to build-fuzz/tests/fuzz/fuzz_frame_reader.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_frame_reader
mkdir -p "$build/fuzz-corpus"
"$build/tests/fuzz/fuzz_frame_reader" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="$here/frame_reader.dict" "$build/fuzz-corpus"
