#!/usr/bin/env bash
# Proves that the server programs (app/driveserver, app/driveserver_window) carry the module
# start-ups they need: the library start-up functions their main calls, the process-wide store
# registry with the built-in metadata fields, the device-data factory and the drive kinds. A
# start-up that only a static object in an object file would have run is dropped by the linker
# when nothing refers to that file; these are called from main, so nm finds them.
#
#   scripts/checks/startup-symbols.sh [build-dir]
#
# With a build dir (a Ninja tree) the programs are looked at there; without one, in the release
# preset's tree (build/release, configured here when it is not yet). Only the two programs are
# built, and only when they are out of date. Exits non-zero, naming each missing start-up.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-}"
if [ -z "$build" ]; then
  build=build/release
  if [ ! -f "$build/build.ninja" ]; then
    source scripts/configure.sh
    configure_preset release
  fi
fi
if [ ! -f "$build/build.ninja" ]; then
  echo "startup-symbols: $build is not a Ninja build tree" >&2
  exit 2
fi
cmake --build "$build" --target driveserver driveserver_window >/dev/null

required=(
  "ds::RegisterShellModules()"
  "ds::RegisterServerModules()"
  "ds::RegisterDevicesModules()"
  "ds::RegisterEntriesModules()"
  "ds::RegisterDataStoreModule()"
  "ds::InitDataStoreModule()"
  "ds::RegisterDriveManagerModule()"
  "ds::RegisterFolderModule()"
  "ds::RegisterBaseDrivesModule()"
  "ds::RegisterLocalDrivesModule()"
  "ds::InitModules()"
)
status=0
for program in driveserver driveserver_window; do
  path="$build/app/$program"
  if [ ! -x "$path" ]; then
    echo "startup-symbols: $path was not built" >&2
    status=1
    continue
  fi
  symbols="$(nm -C --defined-only "$path" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')"
  if [ -z "$symbols" ]; then
    echo "startup-symbols: nm finds no symbols in $path (stripped?)" >&2
    status=1
    continue
  fi
  for symbol in "${required[@]}"; do
    if ! grep -qxF "$symbol" <<<"$symbols"; then
      echo "startup-symbols: $program lacks the start-up $symbol" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "startup-symbols: both programs carry every module start-up they need"
exit "$status"
