#!/usr/bin/env bash
# Inside the image library includes run downwards too (ARCHITECTURE.md, "Add an image format"):
# startup/ (the library's start-up) uses entries/ (the image entry), which uses detection/,
# which uses formats/ (the table of image types), which names every reader. The readers and
# the folders they build on (core/, compression/, ewf/, archives/, ...) include none of those
# four, so no reader reaches back up to the table that names it. A file of one of the four
# includes only its own folder and the ones below it. The library's place among the others is
# layers.sh's business.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The four folders from the top down; every other folder of images/ lies below them all.
order="startup entries detection formats"

mapfile -t files < <(git ls-files images | grep -E '\.(h|cpp)$')
if [ "${#files[@]}" -eq 0 ]; then
  echo "image-folders: no files found under images/"
  exit 1
fi

# file:line:target for every quoted include of a file of images/ that names images/.
includes="$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"images/' "${files[@]}" |
  sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' || true)"

# A folder's rank: the four from the top down, then 0 for every other folder of images/.
hits="$(awk -F: -v order="$order" '
  function rank(path, parts) {
    split(path, parts, "/")
    return (parts[2] in ranks && path ~ /^images\/[^\/]+\//) ? ranks[parts[2]] : 0
  }
  BEGIN { n = split(order, names, " "); for (i = 1; i <= n; ++i) ranks[names[i]] = n + 1 - i }
  NF == 3 && rank($3) > rank($1) { print "image-folders: " $1 ":" $2 " includes " $3 }
' <<<"$includes")"

if [ -n "$hits" ]; then
  echo "$hits"
  echo "image-folders: inside images/ includes run downwards ($order, then the readers);" \
    "a reader never includes those four folders; see ARCHITECTURE.md"
  exit 1
fi
echo "image-folders: ok (${#files[@]} files; $order above the readers)"
