#!/usr/bin/env bash
# Builds the entries library's tests with ThreadSanitizer in their own build tree (build/tsan)
# and runs the tests of the stores, their registry and event queue, the event records and the
# metadata lists, where several threads meet. Too slow for every CI run; run it by hand after
# changing anything those tests cover.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDS_TSAN=ON -DDS_BENCH=OFF "${launcher[@]}"
cmake --build build/tsan --target entries_test -j "${JOBS:-$(nproc)}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
build/tsan/tests/entries_test \
  --gtest_filter='TDataStore*:QueueFixture*:TDataEventRecord*:TDataEventNotify*:TMetaDataList*:MetaDataFields*:DataStorageFields*'
