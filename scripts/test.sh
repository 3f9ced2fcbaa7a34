#!/usr/bin/env bash
# Builds everything twice, plainly and under AddressSanitizer with
# UndefinedBehaviorSanitizer, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The tree's own format (.clang-format), checked first so that it cannot drift.
find src tests -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror

# The presets are in CMakePresets.json; the plain build treats warnings as errors.
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$jobs"
ctest --preset plain -j "$jobs"

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
