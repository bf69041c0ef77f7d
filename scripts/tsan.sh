#!/usr/bin/env bash
# Builds the tests of the libraries that use threads with ThreadSanitizer (preset tsan,
# build/tsan) and runs them through CTest; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The tests' precompiled headers: ccache reuses them and the files built with them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset tsan "${launcher[@]}" >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)"
