#!/usr/bin/env bash
# Counts, per library folder, the pairs of its module folders that include each other in both
# directions, with the includes each way ("streams<->persistence 12 and 3"): the knots that keep
# a module from being lifted out alone. The order that forbids them is held by
# scripts/checks/module-folders.sh; this only measures.
#   scripts/folder-knots.sh foundation entries
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$#" -gt 0 ] || set -- foundation entries
for library in "$@"; do
  mapfile -t files < <(git ls-files "$library" | grep -E '\.(h|cpp)$')
  [ "${#files[@]}" -gt 0 ] || { echo "$library: no files"; continue; }
  grep -HE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$library/" "${files[@]}" |
    sed -E 's/^([^:]+):[^"]*"([^"]+)".*/\1 \2/' |
    awk -v library="$library" '
      {
        nf = split($1, from, "/"); nt = split($2, to, "/")
        if (nf < 3 || nt < 3 || from[2] == to[2]) next
        count[from[2] SUBSEP to[2]]++
      }
      END {
        pairs = 0; back = 0
        for (k in count) {
          split(k, p, SUBSEP)
          if (p[1] < p[2] && ((p[2] SUBSEP p[1]) in count)) {
            printf "%s: %s<->%s %d and %d\n", library, p[1], p[2], count[k], count[p[2] SUBSEP p[1]]
            ++pairs
          }
        }
        printf "%s: %d pairs of folders include each other\n", library, pairs
      }'
done
