#!/usr/bin/env bash
# The README's way for a first user to see the server serve: bench served_drives, run beside
# the console server program (app/driveserver, as shipped), lists the drives the server serves
# and reads each. Two image files are served, one larger than the first MiB it reads and one
# smaller; both must be listed and read, and the console must show the client come and go.
# With "public_key.pem" in the server's folder the reader is refused without the private key
# and reads every drive from the folder of "private_key.pem", as the README says.
#
#   scripts/checks/served-drives.sh [build-dir]
#
# Without a build dir the programs come from the release preset's tree (build/release,
# configured here when it is not yet); only they are built, and only when out of date.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

check=served-drives
source scripts/served-drive.sh
build="$(checks_build_tree "${1:-}")"
cmake --build "$build" --target driveserver served_drives >/dev/null
server="$(realpath "$build/app/driveserver")"
reader="$(realpath "$build/bench/served_drives")"

served_drive_folder
head -c $((3 << 20)) /dev/urandom >"$work/disk.img"
head -c $((64 << 10)) /dev/urandom >"$work/small.img"
printf 'PHYSICALDRIVE1 = %s\n' "$work/small.img" >>"$work/devices.map"
mkdir -m 0700 "$work/reader" "$work/keyholder"

failed=0
fail() {
  echo "$check: $*" >&2
  failed=1
}

# Starts the server in $work/run, its console in $work/console.$1; sets port.
serve() {
  log="$work/console.$1"
  (cd "$work/run" && DS_DEVICE_MAP="$work/devices.map" exec "$server" /C "/P:$(free_udp_port)" \
    >"$log" 2>&1) &
  server_pid=$!
  port="$(await_ready_port "$log" "$server_pid")"
}

stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the server ended with $? after SIGTERM"
  server_pid=""
}

# Runs the reader in folder $1; expects exit code $2 and every line of $3 in its output.
expect_reader() {
  local folder="$1" code="$2" want="$3" out status=0
  out="$(cd "$folder" && "$reader" "$port" 2>&1)" || status=$?
  if [ "$status" -ne "$code" ]; then
    fail "served_drives in $folder ended with $status, not $code; it said:"$'\n'"$out"
    return
  fi
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$out" || fail "served_drives did not say \"$line\"; it said:"$'\n'"$out"
  done <<<"$want"
}

read_both='\\.\PHYSICALDRIVE0 (
3145728 bytes: read 1048576 bytes at 0 and 4096 at 3141632
\\.\PHYSICALDRIVE1 (
65536 bytes: read 65536 bytes at 0 and 4096 at 61440
2 drives listed, 2 read'

# Without a key.
serve plain
expect_reader "$work/reader" 0 "$read_both"
for line in "New Connection - Peer IP: 127.0.0.1" "Connection Removed - Peer IP: 127.0.0.1"; do
  grep -qF "$line" "$log" || fail "the console does not show \"$line\": $(cat "$log")"
done
stop

# With a key: refused without the private key, read with it.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/keyholder/private_key.pem" \
  2>/dev/null
openssl pkey -in "$work/keyholder/private_key.pem" -pubout -out "$work/run/public_key.pem"
serve keyed
expect_reader "$work/reader" 2 "no session with 127.0.0.1:$port"
expect_reader "$work/keyholder" 0 "$read_both"
stop

[ "$failed" -eq 0 ] && echo "$check: served_drives listed and read both drives, plain and keyed"
exit "$failed"
