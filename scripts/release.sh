#!/usr/bin/env bash
# Builds the program, its libraries and the benchmarks optimised, with warnings as errors
# (preset release, build/release). The preset leaves the tests out (DS_TESTS=OFF): they are
# built, also with warnings as errors, in the asan and tsan trees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
source scripts/configure.sh
configure_preset release
cmake --build --preset release
