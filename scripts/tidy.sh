#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every C++ file the asan tree compiles, as many at once as
# there are cores, with the compile commands of build/asan (configured here if it is not yet;
# nothing needs to be built). Findings in our own headers count; those of system headers do not.
# Compiler warnings are not its business (the GCC builds make them errors), so the tree's -Werror
# is lifted here. Prints the findings and fails when there are any. Files named as arguments are
# checked instead.
#   scripts/tidy.sh --changed [base]  only the .cpp files changed since the branch left base
#                                     (default: origin/main, else main), and the .cpp file of
#                                     each changed header: what CI runs, so that its cost follows
#                                     the size of a change, not of the code base
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/deps.sh
if [ ! -f build/asan/compile_commands.json ]; then
  source scripts/configure.sh
  configure_preset asan
fi
# The tests' compile commands name their precompiled header's binary, which only a build
# makes; clang-tidy reads the header it is made of instead (named in the same commands).
mkdir -p build/asan/tidy
sed -E 's/ -Xclang -include-pch -Xclang [^ ]+\.pch//' build/asan/compile_commands.json \
  >build/asan/tidy/compile_commands.json
# Our headers: the repository's folders that hold any (the build trees hold none of ours).
folders="$(git ls-files '*.h' | cut -d/ -f1 | sort -u | paste -sd'|')"
export TIDY_HEADERS="^${root}/(${folders})/"
if [ "${1:-}" = "--changed" ]; then
  base="${2:-}"
  if [ -z "$base" ]; then
    for candidate in origin/main main; do
      git rev-parse -q --verify "${candidate}^{commit}" >/dev/null && base="$candidate" && break
    done
  fi
  if [ -z "$base" ] || ! fork="$(git merge-base HEAD "$base" 2>/dev/null)"; then
    echo "clang-tidy: no base branch to compare with; nothing checked"
    exit 0
  fi
  files=()
  while IFS= read -r path; do
    case "$path" in
      *.cpp) candidate="$path" ;;
      *.h) candidate="${path%.h}.cpp" ;;
      *) continue ;;
    esac
    [ -f "$candidate" ] && grep -qF "\"file\": \"${root}/${candidate}\"" build/asan/compile_commands.json &&
      files+=("${root}/${candidate}")
  done < <(git diff --name-only --diff-filter=d "$fork" HEAD | sort -u)
  if [ ${#files[@]} -eq 0 ]; then
    echo "clang-tidy: no C++ file changed since ${base}"
    exit 0
  fi
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
elif [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/asan/compile_commands.json |
    grep -v "^${root}/build/" | sort -u)
fi
echo "clang-tidy: ${#files[@]} files"
# One clang-tidy per file; its findings are printed in one piece once it ends.
if printf '%s\0' "${files[@]}" | xargs -0 -r -n 1 -P "$(nproc)" sh -c '
    out="$(clang-tidy-14 -p build/asan/tidy --quiet --warnings-as-errors="*" --extra-arg=-Wno-error \
      --header-filter="$TIDY_HEADERS" "$0" 2>&1)" || { printf "%s\n" "$out"; exit 1; }'; then
  echo "clang-tidy: clean"
else
  echo "clang-tidy: findings above"
  exit 1
fi
