#!/usr/bin/env bash
# Reads a whole drive served by the console server program (app/driveserver, as shipped)
# through a relay that drops 5% of the datagrams each way, and fails when the losses cost the
# reads more than they should, or any byte differs. The client is the project's remote-drive
# stream (bench lossy_read: 1 MiB reads, every byte compared with the drive's file); the relay
# is the tests' LossProxy on 127.0.0.1, seeded, written on the socket calls apart from the
# client. Five seeds at 5%, each against the median of three reads at 0%.
#
# What a loss costs is measured in the client's own tries, not in seconds of the whole read: a
# busy machine stretches every read, lossy or not, many times over and by chance, and a
# check on seconds would measure the scheduler. Per datagram dropped:
#   - the requests the read sent beyond the loss-free read's (tries and asks for a missing
#     part): a loss should cost about one;
#   - the time-outs of the tries that went unanswered, in answers: each such time-out divided
#     by the time the run's answered tries took on average. A loss that a try's ask repairs
#     costs none; a lost request costs one time-out of a few answers.
# The medians over the seeds, and each seed, are held to limits. Few losses end a try, so a
# time-out grown many times over hardly moves the second figure: the time-out of each
# unanswered try, in answers, is held to a limit too (the median over the seeds that had one).
# The seconds are reported.
#
#   scripts/checks/datagram-loss.sh [build-dir]
#
# Without a build dir the programs come from the release preset's tree (build/release,
# configured here when it is not yet); only they are built, and only when out of date.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

# Per datagram dropped, the medians over the seeds and the most of any seed: extra requests,
# and the time-outs of unanswered tries in answers.
requests_median_limit=2.5
requests_limit=4
timeouts_median_limit=1.5
timeouts_limit=4
# The median over the seeds of the time-out of an unanswered try, in answers.
timeout_each_median_limit=16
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

# Reads $1 bytes (0: all) at $2 percent with seed $3; prints lossy_read's figures.
read_figures() {
  local out
  if ! out="$("$client" "$port" "$work/disk.img" "$1" "$2" "$3")"; then
    echo "datagram-loss: the read of $1 bytes at $2% loss (seed $3) failed" >&2
    exit 1
  fi
  echo "$out"
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
most() { tr ' ' '\n' | sort -g | tail -n 1; }

failed=0
# The first 1.5 MiB (the first reads, before any answer was timed) are reported.
start_seconds=()
for seed in $seeds; do start_seconds+=("$(read_figures "$start_bytes" 5 "$seed" | cut -d' ' -f1)"); done
echo "datagram-loss: the first 1.5 MiB at 5%, seeds $seeds: ${start_seconds[*]} s"

clean_seconds=()
clean_requests=()
for seed in 1 2 3; do
  read -r seconds _ _ tries asks _ <<<"$(read_figures 0 0 "$seed")"
  clean_seconds+=("$seconds")
  clean_requests+=("$((tries + asks))")
done
clean_median="$(echo "${clean_requests[*]}" | median)"
lossy_seconds=()
requests=()
timeouts=()
timeout_each=()
for seed in $seeds; do
  read -r seconds _ dropped tries asks answered answer_ms lost lost_ms <<<"$(read_figures 0 5 "$seed")"
  lossy_seconds+=("$seconds")
  requests+=("$(awk -v r="$((tries + asks))" -v c="$clean_median" -v d="$dropped" \
    'BEGIN { printf "%.2f", (d > 0 ? (r - c) / d : 0) }')")
  timeouts+=("$(awk -v a="$answered" -v am="$answer_ms" -v lm="$lost_ms" -v d="$dropped" \
    'BEGIN { per = (a > 0 ? am / a : 0); printf "%.2f", ((d > 0 && per > 0) ? lm / per / d : 0) }')")
  if [ "$lost" -gt 0 ] && [ "$answered" -gt 0 ]; then
    timeout_each+=("$(awk -v a="$answered" -v am="$answer_ms" -v lm="$lost_ms" -v l="$lost" \
      'BEGIN { per = am / a; printf "%.2f", (per > 0 ? lm / l / per : 0) }')")
  fi
done
echo "datagram-loss: the whole ${drive_mib} MiB drive at 0%: ${clean_seconds[*]} s, ${clean_requests[*]} requests;" \
  "at 5%, seeds $seeds: ${lossy_seconds[*]} s"
echo "datagram-loss: per datagram dropped: extra requests ${requests[*]}; unanswered tries' time-outs ${timeouts[*]} answers"
echo "datagram-loss: the time-out of an unanswered try: ${timeout_each[*]:-none} answers"
check_figure() {
  local what="$1" median_limit="$2" limit="$3"
  shift 3
  local m top
  m="$(echo "$*" | median)"
  top="$(echo "$*" | most)"
  if awk -v v="$m" -v l="$median_limit" 'BEGIN { exit !(v > l) }'; then
    echo "datagram-loss: $what per datagram dropped: median $m, more than $median_limit" >&2
    failed=1
  fi
  if awk -v v="$top" -v l="$limit" 'BEGIN { exit !(v > l) }'; then
    echo "datagram-loss: $what per datagram dropped: $top in one seed, more than $limit" >&2
    failed=1
  fi
}
check_figure "extra requests" "$requests_median_limit" "$requests_limit" "${requests[@]}"
check_figure "unanswered tries' time-outs (in answers)" "$timeouts_median_limit" "$timeouts_limit" "${timeouts[@]}"
if [ "${#timeout_each[@]}" -gt 0 ]; then
  m="$(echo "${timeout_each[*]}" | median)"
  if awk -v v="$m" -v l="$timeout_each_median_limit" 'BEGIN { exit !(v > l) }'; then
    echo "datagram-loss: the time-out of an unanswered try: median $m answers, more than" \
      "$timeout_each_median_limit" >&2
    failed=1
  fi
fi
exit "$failed"
