#!/usr/bin/env bash
# Counts the system calls the console server program (app/driveserver, as shipped) makes for
# one 4 KiB read, and fails above a limit. The program serves a drive file without a key
# under `strace -f -c`; the project's client (bench random_reads) reads it over 127.0.0.1 at
# random offsets. The server runs twice, for a few reads and for 2,000 more, so that what its
# start and its end cost falls out: the figure is the difference of the two counts divided by
# the reads between them, with the system calls that make it up.
#
#   scripts/checks/syscalls.sh [build-dir]
#
# Without a build dir the programs come from the release preset's tree (build/release,
# configured here when it is not yet); only they are built, and only when out of date. Needs
# strace (scripts/deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

# The server's system calls per 4 KiB read may be at most this many. A read is one receive,
# one send and one file read; the rest is the socket loop's wait (poll) and the hand-over to
# the read worker (one futex wake-up by the listener, one futex wait by the worker): 6 in all,
# the goal, and a few hundredths more from the server's timers over the run. (The key's state
# costs none: a thread of its own waits on the key folder's watch.) A call more on most reads
# fails the check. Under strace each call is slow, so the socket loop's short look before it
# sleeps (poll with no wait, while recent waits were short) seldom runs here; on a
# free-running server it adds polls between requests: the 6 is the figure of a server that
# sleeps between requests.
limit=6.5
few=200
reads=2000

check=syscalls
source scripts/served-drive.sh
build="$(checks_build_tree "${1:-}")"
if ! command -v strace >/dev/null; then
  echo "syscalls: strace is missing; fix: scripts/deps.sh (as root) installs it" >&2
  exit 2
fi
cmake --build "$build" --target driveserver random_reads >/dev/null
server="$(realpath "$build/app/driveserver")"
client="$(realpath "$build/bench/random_reads")"

# The drive: 64 MiB of a file (its bytes do not matter). The server runs in a folder of its
# own without "public_key.pem": an unkeyed drive.
served_drive_folder
truncate -s 64M "$work/disk.img"

# Serves, reads $1 blocks and stops the server; leaves strace's table in $work/counts.$1.
serve_and_read() {
  local count="$1" port log="$work/console.$1"
  (cd "$work/run" && DS_DEVICE_MAP="$work/devices.map" exec strace -f -c -o "$work/counts.$count" \
    "$server" /C "/P:$(free_udp_port)" >"$log" 2>&1) &
  server_pid=$!  # strace, with the server its one child
  port="$(await_ready_port "$log" "$server_pid")"
  if ! "$client" "$port" "$count" >/dev/null; then
    echo "syscalls: the client's reads failed" >&2
    exit 1
  fi
  # The server is strace's one child; stopped, it ends cleanly and strace writes its table.
  local program
  program="$(ps -o pid= --ppid "$server_pid" | tr -d ' ')"
  kill -TERM "$program"
  wait "$server_pid"
  server_pid=""
}

serve_and_read "$few"
serve_and_read "$((few + reads))"

# strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall"; the last line is the total.
table() {
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$1"
}
report="$(join -a 2 -e 0 -o 0,1.2,2.2 <(table "$work/counts.$few" | sort) \
  <(table "$work/counts.$((few + reads))" | sort) |
  awk -v n="$reads" '{ d = ($3 - $2) / n; if ($1 != "total" && d >= 0.05) printf "  %-16s %6.2f\n", $1, d
                       if ($1 == "total") total = d }
                     END { printf "total %.2f\n", total }')"
per_read="$(sed -n 's/^total //p' <<<"$report")"
echo "syscalls: the server makes $per_read system calls per 4 KiB read ($reads random reads; limit $limit):"
grep -v '^total ' <<<"$report" | sort -k2 -n -r
if awk -v v="$per_read" -v l="$limit" 'BEGIN { exit !(v > l) }'; then
  echo "syscalls: above the limit of $limit per read" >&2
  exit 1
fi
