#!/usr/bin/env bash
# Proves that the console server program (app/driveserver) links neither Snappy (the client's
# alone), nor Qt, nor the image library. Two views: the link command Ninja runs for the
# program (static libraries and linker flags) and the shared libraries the built program
# loads (ldd, so libraries pulled in by other libraries count too).
#
#   scripts/checks/server-links.sh [build-dir]
#
# With a build dir (a Ninja tree) the program is looked at there; without one, in the release
# preset's tree (build/release, configured here when it is not yet), the one scripts/release.sh
# builds and CI builds once. Only the program is built, and only when it is out of date. Exits
# non-zero, naming each offender, when the program links any of them.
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
  echo "server-links: $build is not a Ninja build tree" >&2
  exit 2
fi
cmake --build "$build" --target driveserver >/dev/null
program="$build/app/driveserver"

# The program's own link step: the one command that writes app/driveserver.
link="$(ninja -C "$build" -t commands driveserver | grep -E -- '-o app/driveserver( |$)' || true)"
# The check sees the libraries only if the link names the ones the program does use.
if [ -z "$link" ] || ! grep -q 'libds_foundation\.a' <<<"$link"; then
  echo "server-links: no link command for driveserver naming libds_foundation.a in $build" >&2
  exit 2
fi
loaded="$(ldd "$program")"

status=0
offend() {
  echo "server-links: driveserver $1" >&2
  status=1
}
grep -q 'libds_images\.a' <<<"$link" && offend "links the image library (libds_images.a)"
grep -qi 'snappy' <<<"$link" && offend "links Snappy: $(grep -oi '[^ ]*snappy[^ ]*' <<<"$link" | head -n 1)"
grep -qE 'Qt[0-9]|libQt|/qt[0-9]' <<<"$link" && offend "links Qt"
grep -qi 'libsnappy' <<<"$loaded" && offend "loads Snappy: $(grep -i 'libsnappy' <<<"$loaded" | head -n 1)"
grep -q 'libQt' <<<"$loaded" && offend "loads Qt: $(grep 'libQt' <<<"$loaded" | head -n 1)"
[ "$status" -eq 0 ] && echo "server-links: driveserver links neither Snappy, nor Qt, nor the image library"
exit "$status"
