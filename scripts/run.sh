#!/usr/bin/env bash
# Builds driveserver (preset release) and runs it in the console shell ("/C"); arguments go to
# driveserver ("/P:8000", "/Q" ...). Ctrl-C stops it.
#
#   scripts/run.sh [-j N] [driveserver arguments]      (or JOBS=N scripts/run.sh ...)
#
# The build runs N jobs at once: -j N, else $JOBS, else one per processor. Each step says what
# it does (the first run installs packages and builds for many minutes). An argument
# driveserver would refuse ends the script at once, with exit code 2, before anything is built.
#
# As an ordinary user it starts as far as it can and says, one line each, what it cannot do
# and how to fix that: packages it cannot install, the privileged port 443 (it then listens
# on 8443 unless a "/P:" is given), and (driveserver says these) the disks it cannot open.
#
# The server runs in a folder of its own, where it looks for public_key.pem: as root
# /var/lib/pellium-stream-server, otherwise ~/.local/state/pellium-stream-server (made 0700).
# The server starts only in a folder that no one but its user and root can change, below
# folders that others cannot change either; the repository's folder may not be one.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$PWD
source scripts/steps.sh
source scripts/shell-args.sh
take_job_count run.sh "$@"
shift "$jobs_taken"
# An argument driveserver would refuse is refused before the packages and the build.
refused=$(driveserver_refusal "$@")
if [ -n "$refused" ]; then
  echo "run.sh: $refused; usage: scripts/run.sh [-j N] [/C | /Q] [/P:<port 1-65535>] (the arguments after -j N go to driveserver)" >&2
  exit 2
fi

check_packages run.sh
source scripts/configure.sh
echo "run.sh: configuring the release build (build/release)"
configure_preset release
echo "run.sh: building driveserver with $jobs jobs (the first build takes many minutes)"
cmake --build --preset release --target driveserver -j "$jobs"
args=(/C "$@")
if [ "$(id -u)" -ne 0 ]; then
  port_given=0
  for a in "$@"; do
    case "${a^^}" in /P:*) port_given=1 ;; esac
  done
  if [ "$port_given" -eq 0 ]; then
    echo "run.sh: not root: UDP port 443 needs root or CAP_NET_BIND_SERVICE, so driveserver listens on 8443; fix: run as root, or choose a port with /P:<port>" >&2
    args+=(/P:8443)
  fi
fi
if [ "$(id -u)" -eq 0 ]; then
  work=/var/lib/pellium-stream-server
else
  work=${XDG_STATE_HOME:-$HOME/.local/state}/pellium-stream-server
fi
mkdir -p "$work"
chmod 0700 "$work"
echo "run.sh: starting build/release/app/driveserver ${args[*]} in $work (it looks for public_key.pem there)"
cd "$work"
exec "$repository/build/release/app/driveserver" "${args[@]}"
