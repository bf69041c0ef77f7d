#!/usr/bin/env bash
# Reads a whole drive served by the console server program (app/driveserver, as shipped)
# through a relay that drops 5% of the datagrams each way, and fails when the reads take more
# than 3 times the same read losing nothing, or any byte differs. The client is the project's
# remote-drive stream (bench lossy_read: 1 MiB reads, every byte compared with the drive's
# file); the relay is the tests' LossProxy on 127.0.0.1, seeded, written on the socket calls
# apart from the client. Five seeds at 5% against the median of three reads at 0%: their
# median may take at most 3 times as long, and each of them at most that and the first read's
# shortest time-out more (a request lost before any answer was timed waits 200 ms; a busy
# machine makes that a large share of a read of a few tenths of a second). The first 1.5 MiB
# (the first reads, before any answer was timed) are read and reported the same way.
#
#   scripts/checks/datagram-loss.sh [build-dir]
#
# Without a build dir the programs come from the release preset's tree (build/release,
# configured here when it is not yet); only they are built, and only when out of date.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

# The lossy reads' median may take at most this many times the loss-free one; each of them at
# most that and slack seconds more.
limit=3
slack=0.2
drive_mib=32
seeds="1 2 3 4 5"
start_bytes=$((3 << 19))  # 1.5 MiB

check=datagram-loss
source scripts/served-drive.sh
build="$(checks_build_tree "${1:-}")"
cmake --build "$build" --target driveserver lossy_read >/dev/null
server="$(realpath "$build/app/driveserver")"
client="$(realpath "$build/bench/lossy_read")"

# The drive: a file of random bytes. The server runs in a folder of its own without
# "public_key.pem": an unkeyed drive.
served_drive_folder
head -c "$((drive_mib << 20))" /dev/urandom >"$work/disk.img"

log="$work/console"
(cd "$work/run" && DS_DEVICE_MAP="$work/devices.map" exec "$server" /C "/P:$(free_udp_port)" >"$log" 2>&1) &
server_pid=$!
port="$(await_ready_port "$log" "$server_pid")"

# Reads $1 bytes (0: all) at $2 percent with seed $3; prints the read's seconds.
read_seconds() {
  local out
  if ! out="$("$client" "$port" "$work/disk.img" "$1" "$2" "$3")"; then
    echo "datagram-loss: the read of $1 bytes at $2% loss (seed $3) failed" >&2
    exit 1
  fi
  cut -d' ' -f1 <<<"$out"
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

failed=0
for what in start whole; do
  bytes=0
  label="the whole ${drive_mib} MiB drive"
  if [ "$what" = start ]; then
    bytes=$start_bytes
    label="the first 1.5 MiB"
  fi
  clean=()
  for seed in 1 2 3; do clean+=("$(read_seconds "$bytes" 0 "$seed")"); done
  clean_median="$(echo "${clean[*]}" | median)"
  lossy=()
  for seed in $seeds; do lossy+=("$(read_seconds "$bytes" 5 "$seed")"); done
  echo "datagram-loss: $label at 0%: ${clean[*]} s (median $clean_median); at 5%, seeds $seeds: ${lossy[*]} s"
  # The first 1.5 MiB take a few milliseconds, which a scheduler's hiccup doubles: reported;
  # the whole drive is held to the limit.
  if [ "$what" = whole ]; then
    lossy_median="$(echo "${lossy[*]}" | median)"
    if awk -v v="$lossy_median" -v c="$clean_median" -v l="$limit" 'BEGIN { exit !(v > l * c) }'; then
      echo "datagram-loss: $label at 5% took $lossy_median s (median), more than $limit x $clean_median s" >&2
      failed=1
    fi
    for i in "${!lossy[@]}"; do
      if awk -v v="${lossy[$i]}" -v c="$clean_median" -v l="$limit" -v s="$slack" \
        'BEGIN { exit !(v > l * c + s) }'; then
        echo "datagram-loss: $label at 5% (seed $((i + 1))) took ${lossy[$i]} s, more than $limit x $clean_median s + $slack s" >&2
        failed=1
      fi
    done
  fi
done
exit "$failed"
