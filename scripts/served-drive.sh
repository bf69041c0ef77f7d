# shellcheck shell=bash
# What the checks that serve a drive with the console server program (app/driveserver, as
# shipped) share: sourced by them, never run. Each function names its caller's check ($check)
# in its messages.
: "${check:?the sourcing check sets its name in check first}"

# The build tree: $1 when given, else the release preset's (build/release, configured here
# when it is not yet).
checks_build_tree() {
  local build="${1:-}"
  if [ -z "$build" ]; then
    build=build/release
    if [ ! -f "$build/build.ninja" ]; then
      source scripts/configure.sh
      configure_preset release >&2
    fi
  fi
  if [ ! -f "$build/build.ninja" ]; then
    echo "$check: $build is not a Ninja build tree" >&2
    exit 2
  fi
  echo "$build"
}

# A UDP port of 127.0.0.1 that is free now.
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until the console output $1 of process $2 says "Ready on Port" (a minute at most);
# prints the port. Fails the check when the process ends first or the minute passes.
await_ready_port() {
  local log="$1" pid="$2" waited=0
  until grep -q "Ready on Port" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 600 ]; then
      echo "$check: the server did not say it is ready; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  sed -nE 's/.*Ready on Port ([0-9]+).*/\1/p' "$log" | head -n 1
}

# Makes the check's folder $work, removed when the check ends (after the process $server_pid,
# when one is set, is stopped and waited for): run/ (mode 0700, the folder the server runs in,
# without "public_key.pem": an unkeyed drive) and devices.map, which names $work/disk.img alone
# as PHYSICALDRIVE0. The caller writes disk.img.
served_drive_folder() {
  work="$(mktemp -d)"
  server_pid=""
  trap 'served_drive_cleanup' EXIT
  mkdir -m 0700 "$work/run"
  printf 'mode = exclusive\nPHYSICALDRIVE0 = %s\n' "$work/disk.img" >"$work/devices.map"
}

served_drive_cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
