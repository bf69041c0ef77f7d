#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Runs apt-get as root, or
# through sudo; does nothing when every package is already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev clang-format-14
  clang-tidy-14
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  zlib1g-dev libdeflate-dev libbz2-dev libpcre2-dev libicu-dev libsnappy-dev libssl-dev libblkid-dev
  liblz4-dev nlohmann-json3-dev qt6-base-dev
  # the XML members of office and OpenDocument documents
  libpugixml-dev
  iproute2 tzdata locales
  # the openssl tool checks the session crypto against an independent implementation
  openssl
  # tools that make image fixtures for the image tests, and references for their benchmarks
  qemu-utils ewf-tools sleuthkit genisoimage zip tar coreutils python3
  # text oracles of the document tests (RTF and DOCX to plain text)
  unrtf docx2txt
  # WinZip AES archives and pax archives for the archive tests
  7zip libarchive-tools
  # 7z and RAR archive members
  libarchive-dev
  # an independent VHD reader, to check the differencing disk's expected bytes
  python3-libvhdi
  # the dialog and window screenshots in docs/ (xvfb-run)
  xvfb xauth
  # the reference of the stream server's and the remote-drive copy's benchmarks
  nbd-server libnbd-bin
  # the XML report reader's parser; an independent MessagePack writer for the UFD tests
  libxml2-dev python3-msgpack
  # systemd-analyze checks the service unit that INSTALL writes, offline
  systemd
  # scripts/checks/syscalls.sh counts the server's system calls per read
  strace
  # nft, for the README's firewall rule
  nftables
)
# One dpkg-query for every package (one call each costs seconds on a loaded machine); it names
# the installed ones, and says nothing of a package it has never seen but on standard error.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "deps.sh: installing ${#missing[@]} missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
