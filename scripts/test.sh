#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in one build tree
# (preset asan, build/asan) and runs every test through CTest.
#
#   scripts/test.sh [-j N]      (or JOBS=N scripts/test.sh)
#
# The build and the tests run N jobs at once: -j N, else $JOBS, else one per processor. Each
# step says what it does (the first run installs packages and builds for many minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
take_job_count test.sh "$@"
shift "$jobs_taken"
if [ $# -gt 0 ]; then
  echo "test.sh: unknown argument \"$1\"; usage: scripts/test.sh [-j N]" >&2
  exit 2
fi

check_packages test.sh
source scripts/configure.sh
echo "test.sh: configuring the sanitizer build (build/asan)"
configure_preset asan
echo "test.sh: building everything with $jobs jobs (the first build takes many minutes)"
cmake --build --preset asan -j "$jobs"
echo "test.sh: running every test with $jobs jobs (ctest; the log is build/asan/ctest.log)"
status=0
ctest --preset asan -j "$jobs" | tee build/asan/ctest.log || status=$?
# One plain closing line: passed, failed and skipped counts.
log=build/asan/ctest.log
total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
failed=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' || echo 0)
skipped=$(grep -cE '\(Skipped\)$' "$log" || true)
echo "test.sh: $((total - failed - skipped)) passed, ${failed} failed, ${skipped} skipped"
exit "$status"
