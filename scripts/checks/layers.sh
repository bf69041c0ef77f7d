#!/usr/bin/env bash
# Calls run downwards only: each library folder includes only its own headers and those of the
# libraries it may use (the table of ARCHITECTURE.md, "Where code goes"). The link graph stops
# most calls upwards; this check also catches the ones a header makes on its own (inline
# functions, templates, types). Tests, fuzz targets and benchmarks are not looked at. A library
# folder that is not in the table below fails the check until it is added.
set -euo pipefail
cd "$(dirname "$0")/../.."

# folder: the folders its files may include from (besides its own)
declare -A may_use=(
  [platform]=""
  [foundation]="platform"
  [entries]="foundation platform"
  [devices]="entries foundation platform"
  [protocol]="foundation platform"
  [server]="protocol devices entries foundation platform"
  [client]="protocol devices entries foundation platform"
  [images]="devices entries foundation platform"
  [app/shell]="server protocol devices entries foundation platform"
  [app/serverwindow]="app/shell server protocol devices entries foundation platform"
  [app/window]="client protocol devices entries foundation platform"
  [app]="app/shell app/serverwindow foundation platform"
)

mapfile -t folders < <(sed -nE 's/^[[:space:]]*add_subdirectory\(([A-Za-z0-9_]+)\).*/\1/p' CMakeLists.txt |
  grep -vxE 'tests|fuzz|bench' | sort -u)
status=0
for folder in "${folders[@]}"; do
  if [ -z "${may_use[$folder]+set}" ]; then
    echo "layers: the library folder $folder/ is not in the table of scripts/checks/layers.sh"
    status=1
  fi
done

# The folder a file belongs to: the longest folder of the table its path starts with.
owner() {
  local path="$1" best="" key
  for key in "${!may_use[@]}"; do
    if [[ "$path" == "$key/"* ]] && [ "${#key}" -gt "${#best}" ]; then best="$key"; fi
  done
  echo "$best"
}

while IFS= read -r file; do
  from="$(owner "$file")"
  [ -n "$from" ] || continue
  while IFS=: read -r line target; do
    to="$(owner "$target")"
    [ -n "$to" ] || continue  # generated headers and the like
    [ "$to" = "$from" ] && continue
    allowed=" ${may_use[$from]} "
    if [[ "$allowed" != *" $to "* ]]; then
      echo "layers: $file:$line includes $target ($from/ may not use $to/)"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/' || true)
done < <(git ls-files "${folders[@]}" | grep -E '\.(h|cpp)$')

if [ "$status" -ne 0 ]; then
  echo "layers: calls run downwards only; see ARCHITECTURE.md"
  exit 1
fi
echo "layers: ok (${folders[*]})"
