#!/usr/bin/env bash
# The non-free entry install-deps.sh writes, for each machine's sources under
# tests/fixtures/apt/<case>/ (an APT configuration folder with the expected
# entry beside it): a mirror in deb822, a snapshot in one-line form, non-free
# already on, a disabled entry, no Debian entry at all. The entry of our own
# (sources.list.d/vuv-nonfree.sources) is not read.
#   check_nonfree_source.sh SOURCE_DIR
set -euo pipefail
src=$1
status=0
for dir in "$src"/tests/fixtures/apt/*/; do
  dir=${dir%/}
  case=$(basename "$dir")
  got=$(bash "$src/scripts/nonfree-source.sh" "$dir" bookworm "$dir/sources.list.d/vuv-nonfree.sources")
  if [ "$got" != "$(cat "$dir/expected")" ]; then
    echo "$case: got"
    sed 's/^/  /' <<<"$got"
    echo "$case: expected"
    sed 's/^/  /' "$dir/expected"
    status=1
  fi
done
[ $status -eq 0 ] && echo "nonfree entries ok"
exit $status
