#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in one build tree
# (preset asan, build/asan) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The tests' precompiled headers: ccache reuses them and the files built with them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset asan "${launcher[@]}" >/dev/null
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
