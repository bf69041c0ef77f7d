#!/usr/bin/env bash
# Builds the program (preset release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The tests' precompiled headers: ccache reuses them and the files built with them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset release "${launcher[@]}" >/dev/null
cmake --build --preset release
exec build/release/app/driveserver "$@"
