#!/usr/bin/env bash
# Inside foundation/ and entries/ includes run downwards too (ARCHITECTURE.md, "Where code
# goes"): each library's module folders stand in one order, and a file includes only its own
# folder and the folders below it, so any module lifts out with the ones under it alone. A
# folder not in its library's order fails the check until it is placed. The libraries' places
# among each other are layers.sh's business; scripts/folder-knots.sh counts two-way pairs.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Each library's module folders from the top down.
declare -A order=(
  [foundation]="startup options datastreams containers persistence timers trace system streams text core"
  [entries]="startup credentials datainfo store events drivers fields data metadata values base time"
)

status=0
for library in foundation entries; do
  mapfile -t files < <(git ls-files "$library" | grep -E '\.(h|cpp)$')
  if [ "${#files[@]}" -eq 0 ]; then
    echo "module-folders: no files found under $library/"
    exit 1
  fi

  # Every folder holding a file must be in the order.
  while IFS= read -r folder; do
    if [[ " ${order[$library]} " != *" $folder "* ]]; then
      echo "module-folders: $library/$folder/ is not in the order of scripts/checks/module-folders.sh"
      status=1
    fi
  done < <(printf '%s\n' "${files[@]}" | awk -F/ 'NF > 2 { print $2 }' | sort -u)

  # file:line:target for every quoted include of a file of the library that names the library.
  includes="$(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$library/" "${files[@]}" |
    sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' || true)"

  # A folder's rank counts from the bottom; a file may include only ranks up to its own.
  hits="$(awk -F: -v order="${order[$library]}" '
    function rank(path, parts) {
      split(path, parts, "/")
      return (parts[2] in ranks) ? ranks[parts[2]] : 0
    }
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; ++i) ranks[names[i]] = n + 1 - i }
    NF == 3 && rank($3) > rank($1) { print "module-folders: " $1 ":" $2 " includes " $3 }
  ' <<<"$includes")"

  if [ -n "$hits" ]; then
    echo "$hits"
    echo "module-folders: inside $library/ includes run downwards (${order[$library]});" \
      "see ARCHITECTURE.md"
    status=1
  else
    echo "module-folders: $library ok (${#files[@]} files; ${order[$library]})"
  fi
done
exit "$status"
