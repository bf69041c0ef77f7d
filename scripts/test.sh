#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in one build tree
# (preset asan, build/asan) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
source scripts/configure.sh
configure_preset asan
cmake --build --preset asan
status=0
ctest --preset asan -j "$(nproc)" | tee build/asan/ctest.log || status=$?
# One plain closing line: passed, failed and skipped counts.
log=build/asan/ctest.log
total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
failed=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' || echo 0)
skipped=$(grep -cE '\(Skipped\)$' "$log" || true)
echo "$((total - failed - skipped)) passed, ${failed} failed, ${skipped} skipped"
exit "$status"
