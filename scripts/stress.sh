#!/usr/bin/env bash
# Runs the whole test suite several times under load, to catch tests that depend on how fast
# the machine is: builds the asan preset's tree (build/asan) as scripts/test.sh does, keeps every
# core busy with a spinning loop, and runs CTest STRESS_RUNS times (default 5) with twice as
# many jobs as cores. Exits non-zero when any run fails; each run's output is kept in
# build/asan/stress-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${STRESS_RUNS:-5}"
cores="$(nproc)"
scripts/deps.sh
source scripts/configure.sh
configure_preset asan
cmake --build --preset asan

# One spinning loop per core, stopped however the script ends.
load=()
stop_load() {
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < cores; i++)); do
  (while :; do :; done) &
  load+=("$!")
done

failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="build/asan/stress-${run}.log"
  status=0
  # The preset's sanitizer options and time-out per test.
  ctest --preset asan -j "$((2 * cores))" >"$log" 2>&1 || status=$?
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo "no summary")
  echo "Run ${run} of ${runs}: ${summary}"
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    sed -n '/The following tests FAILED:/,$p' "$log"
  fi
done
echo "${failed_runs} of ${runs} runs failed under load on ${cores} cores"
[ "$failed_runs" -eq 0 ]
