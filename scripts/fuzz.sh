#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs in the asan preset's tree (build/asan, the target
# fuzz_targets: Clang, AddressSanitizer and UndefinedBehaviorSanitizer; the libraries' objects are
# the ones the tests link) and runs them, as many at once as there are cores. Crashing inputs are
# left in build/asan/crashes; `build/asan/fuzz/<Name>_fuzz_seeds <file>` replays one without
# libFuzzer.
#   scripts/fuzz.sh [seconds]       each target for the given seconds (default 30)
#   scripts/fuzz.sh --budget total  the targets share a total of CPU seconds (at least 5 each),
#                                   so a growing number of targets does not grow the run
# Each target starts from its seeds (valid inputs of its format, among them images made by the
# independent tools), which its seed program writes into build/asan/fuzz/corpus/<target>.
# FUZZ_TARGETS (an extended regular expression) picks targets by name; FUZZ_JOBS caps the
# targets run at once (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ "$name" =~ ${FUZZ_TARGETS} ]]; then continue; fi
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target matches ${FUZZ_TARGETS:-}"; exit 1; }
if [ "${1:-}" = "--budget" ]; then
  seconds=$(( ${2:?--budget needs a number of seconds} / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
else
  seconds="${1:-30}"
fi
scripts/deps.sh
source scripts/configure.sh
configure_preset asan
cmake --build --preset asan --target fuzz_targets
mkdir -p build/asan/crashes

run_target() {
  local target="$1" log="build/asan/fuzz/$1.log" corpus="build/asan/fuzz/corpus/$1"
  mkdir -p "$corpus"
  "./build/asan/fuzz/${target}_seeds" --write-seeds "$corpus"
  # fuzz/<target>.flags, when there is one, holds libFuzzer options of that target alone.
  local flags=()
  [ -f "fuzz/$target.flags" ] && read -r -a flags <"fuzz/$target.flags"
  if "./build/asan/fuzz/$target" -max_total_time="$seconds" "${flags[@]}" \
      -artifact_prefix=build/asan/crashes/ "$corpus" >"$log" 2>&1; then
    echo "fuzz: $target ran ${seconds}s: $(grep -o 'Done [0-9]* runs' "$log" || echo ok)"
  else
    echo "fuzz: $target failed; the end of $log:"
    tail -n 40 "$log"
    return 1
  fi
}

jobs="${FUZZ_JOBS:-$(nproc)}"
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
