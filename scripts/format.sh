#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format says; prints the
# differences and fails otherwise. `scripts/format.sh --fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
if [ "${1:-}" = "--fix" ]; then
  git ls-files -z '*.h' '*.cpp' | xargs -0 -r clang-format-14 -i
else
  git ls-files -z '*.h' '*.cpp' | xargs -0 -r -P "$(nproc)" -n 50 clang-format-14 --dry-run --Werror
fi
