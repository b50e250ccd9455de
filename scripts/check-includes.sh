#!/usr/bin/env bash
# Fails on an include that runs against the layering of the library's
# folders, floor by floor (a folder may include its own floor and the floors
# below it):
#   api/ -> capture/ audio/ mixer/ render/ -> encode/ record/ imaging/
#        -> core/ -> include/ -> platform/ companion/
# and on folders of one floor that include each other, directly or round a
# circle. Includes that name no file of the tree (system headers) are not
# looked at.
#   check-includes.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A floor=(
  [api]=5
  [capture]=4 [audio]=4 [mixer]=4 [render]=4
  [encode]=3 [record]=3 [imaging]=3
  [core]=2
  [include]=1
  [platform]=0 [companion]=0
)
folders=(api capture audio mixer render encode record imaging core include platform companion)

status=0
edges=()
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  name=${BASH_REMATCH[1]}
  # The include paths of the build: the file's own folder, the tree's root,
  # include/, platform/ and companion/.
  to=
  for dir in "${file%/*}" . include platform companion; do
    if [ -f "$dir/$name" ]; then
      target=$dir/$name
      [[ $name == *..* ]] && target=$(realpath --relative-to=. "$target")
      target=${target#./}
      to=${target%%/*}
      break
    fi
  done
  [ -n "$to" ] || continue
  from=${file%%/*}
  [ "$from" = "$to" ] && continue
  if [ -z "${floor[$to]:-}" ] || [ "${floor[$to]}" -gt "${floor[$from]}" ]; then
    echo "upward include: $file:$line includes $target"
    status=1
  elif [ "${floor[$to]}" -eq "${floor[$from]}" ]; then
    edges+=("$from $to")
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${folders[@]}")

# Within a floor the folders must be ordered: tsort reports a circle.
if [ ${#edges[@]} -gt 0 ]; then
  if ! circle=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null) || [ -n "$circle" ]; then
    echo "folders of one floor include each other:"
    sed 's/^tsort: /  /' <<<"$circle"
    status=1
  fi
fi
[ $status -eq 0 ] && echo "includes: every one runs down the floors"
exit $status
