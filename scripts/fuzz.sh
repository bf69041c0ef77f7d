#!/usr/bin/env bash
# Builds the fuzz targets with Clang and libFuzzer (build-fuzz) and runs each for the given
# number of seconds (default 30). Crashing inputs are left in the current folder.
set -euo pipefail
seconds="${1:-30}"
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDS_FUZZ=ON -DDS_TESTS=OFF -DDS_BENCH=OFF
for src in fuzz/*_fuzz.cpp; do
  target="$(basename "$src" .cpp)"
  cmake --build build-fuzz --target "$target"
  "./build-fuzz/fuzz/$target" -max_total_time="$seconds"
done
