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
