#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in one build tree
# (build/asan) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDS_SANITIZE=ON "${launcher[@]}"
cmake --build build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/asan
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 | tee ctest.log || status=$?
# One plain closing line: passed, failed and skipped counts.
total=$(grep -oE 'tests failed out of [0-9]+' ctest.log | grep -oE '[0-9]+$' || echo 0)
failed=$(grep -oE '[0-9]+ tests failed out of' ctest.log | grep -oE '^[0-9]+' || echo 0)
skipped=$(grep -cE '\(Skipped\)$' ctest.log || true)
echo "$((total - failed - skipped)) passed, ${failed} failed, ${skipped} skipped"
exit "$status"
