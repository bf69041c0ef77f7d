#!/usr/bin/env bash
# The platform seam: POSIX and Linux headers, and the Linux implementations under
# platform/linux/, are included only inside platform/. Every other library folder the build
# lists (the add_subdirectory lines of the root CMakeLists.txt, less platform, tests, fuzz and
# bench) is searched; any include found is printed and fails the check.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t folders < <(sed -nE 's/^[[:space:]]*add_subdirectory\(([A-Za-z0-9_]+)\).*/\1/p' CMakeLists.txt |
  grep -vxE 'platform|tests|fuzz|bench' | sort -u)
if [ "${#folders[@]}" -eq 0 ]; then
  echo "platform-seam: no library folders found in CMakeLists.txt"
  exit 1
fi

# Headers of POSIX and of Linux and its C library; the C and C++ standard headers stay allowed.
dirs='(sys|linux|asm|asm-generic|arpa|net|netinet|netpacket|scsi|mtd|bits|gnu)/[^>]+'
names='(unistd|pthread|fcntl|dlfcn|dirent|poll|signal|ifaddrs|pwd|grp|sched|syscall|link|iconv'
names+='|termios|syslog|spawn|semaphore|mqueue|netdb|aio|ftw|fnmatch|glob|libgen|wordexp|elf'
names+='|mntent|malloc|execinfo|utmp|utmpx|shadow|strings|endian|byteswap|err|error|features'
names+='|paths|alloca|ucontext|regex|langinfo|nl_types|search|utime|ulimit|blkid/blkid)\.h'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*(<(${dirs}|${names})>|\"platform/linux/)"

status=0
hits=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.in' "$pattern" "${folders[@]}") ||
  status=$?
if [ "$status" -gt 1 ]; then
  echo "platform-seam: cannot search ${folders[*]}"
  exit 1
fi
if [ -n "$hits" ]; then
  echo "$hits"
  echo "platform-seam: POSIX, Linux or platform/linux/ headers included outside platform/;" \
    "put the calls behind an interface in platform/"
  exit 1
fi
echo "platform-seam: ok (${folders[*]})"
