#!/usr/bin/env bash
# Builds the program into build/ (the program keeps record.db beside itself there).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tarnwick "$@"
