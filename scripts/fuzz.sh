#!/usr/bin/env bash
# Builds the fuzz targets with Clang and libFuzzer (preset libfuzzer, build/libfuzzer) and runs
# them, as many at once as there are cores. Crashing inputs are left in build/libfuzzer/crashes.
#   scripts/fuzz.sh [seconds]       each target for the given seconds (default 30)
#   scripts/fuzz.sh --budget total  the targets share a total of CPU seconds (at least 5 each),
#                                   so a growing number of targets does not grow the run
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
if [ "${1:-}" = "--budget" ]; then
  seconds=$(( ${2:?--budget needs a number of seconds} / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
else
  seconds="${1:-30}"
fi
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset libfuzzer "${launcher[@]}" >/dev/null
cmake --build --preset libfuzzer
mkdir -p build/libfuzzer/crashes

run_target() {
  local target="$1" log="build/libfuzzer/$1.log"
  if "./build/libfuzzer/fuzz/$target" -max_total_time="$seconds" \
      -artifact_prefix=build/libfuzzer/crashes/ >"$log" 2>&1; then
    echo "fuzz: $target ran ${seconds}s: $(grep -o 'Done [0-9]* runs' "$log" || echo ok)"
  else
    echo "fuzz: $target failed; the end of $log:"
    tail -n 40 "$log"
    return 1
  fi
}

jobs="$(nproc)"
running=0
status=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
