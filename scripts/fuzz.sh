#!/usr/bin/env bash
# Builds the fuzz targets with Clang and libFuzzer (build/libfuzzer) and runs each for the given
# number of seconds (default 30). Crashing inputs are left in build/libfuzzer/crashes.
set -euo pipefail
seconds="${1:-30}"
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build/libfuzzer -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDS_FUZZ=ON \
  -DDS_TESTS=OFF -DDS_BENCH=OFF "${launcher[@]}" >/dev/null
mkdir -p build/libfuzzer/crashes
for src in fuzz/*_fuzz.cpp; do
  target="$(basename "$src" .cpp)"
  cmake --build build/libfuzzer --target "$target" >/dev/null
  if ! "./build/libfuzzer/fuzz/$target" -max_total_time="$seconds" -artifact_prefix=build/libfuzzer/crashes/ \
      >"build/libfuzzer/$target.log" 2>&1; then
    tail -n 40 "build/libfuzzer/$target.log"
    echo "fuzz: $target failed"
    exit 1
  fi
  echo "fuzz: $target ran ${seconds}s: $(grep -o 'Done [0-9]* runs' "build/libfuzzer/$target.log" || echo ok)"
done
