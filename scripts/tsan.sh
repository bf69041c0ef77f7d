#!/usr/bin/env bash
# Builds the tests of the libraries that use threads with ThreadSanitizer (preset tsan,
# build/tsan) and runs them through CTest; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
source scripts/configure.sh
configure_preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)"
