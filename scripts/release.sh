#!/usr/bin/env bash
# Builds the program, its libraries and the benchmarks optimised, with warnings as errors
# (preset release, build/release). The preset leaves the tests out (DS_TESTS=OFF): they are
# built, also with warnings as errors, in the asan and tsan trees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The tests' precompiled headers: ccache reuses them and the files built with them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset release "${launcher[@]}" >/dev/null
cmake --build --preset release
