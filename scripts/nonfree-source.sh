#!/usr/bin/env bash
# Prints the deb822 sources entry that adds Debian's non-free component from
# the archive this machine already uses: the address, suite and keyring of the
# first entry for the release's main component, from the deb822 files
# (sources.list.d/*.sources) or the one-line lists (sources.list,
# sources.list.d/*.list), so that a mirror or a snapshot keeps being used.
# Prints "enabled" when an entry already takes non-free, and nothing when no
# entry for main is found.
#   nonfree-source.sh [APT_ETC_DIR [CODENAME [SKIP_FILE]]]
# SKIP_FILE is an entry of our own, not read.
set -euo pipefail
etc=${1:-/etc/apt}
etc=${etc%/}
codename=${2:-$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")}
skip=${3:-}

files=()
[ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && [ "$f" != "$skip" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || exit 0

awk -v codename="$codename" '
# One entry: keeps the first that serves main from the release suite (the
# codename if listed, else the first suite that is not an update, security
# or backports suite) and notes whether non-free is on already.
function consider(types, uris, suites, comps, signed, valid,    n, s, i, pick) {
  if ((" " types " ") !~ / deb /) return
  n = split(suites, s, /[ \t]+/)
  for (i = 1; i <= n; i++) {
    if (s[i] == "" || s[i] ~ /(-updates|-security|-backports|-proposed-updates|\/updates)$/) continue
    if (s[i] == codename) { pick = s[i]; break }
    if (pick == "") pick = s[i]
  }
  if (pick == "") return
  if ((" " comps " ") ~ / non-free /) nonfree = 1
  if ((" " comps " ") !~ / main / || found) return
  split(uris, u, /[ \t]+/)
  found = 1; uri = u[1]; suite = pick; keyring = signed; checkValid = valid
}
function flush() {
  if (enabled !~ /^[Nn][Oo]$/ && types != "") consider(types, uris, suites, comps, signed, valid)
  types = uris = suites = comps = signed = enabled = valid = key = ""
}
FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
# deb822: stanzas of "Field: value", continued on indented lines.
deb822 && /^#/ { next }
deb822 && /^[ \t]*$/ { flush(); next }
deb822 && /^[ \t]/ { if (key == "signed-by") signed = signed "\n" $0; next }
deb822 {
  key = tolower(substr($0, 1, index($0, ":") - 1))
  value = substr($0, index($0, ":") + 1)
  gsub(/^[ \t]+|[ \t]+$/, "", value)
  if (key == "types") types = value
  else if (key == "uris") uris = value
  else if (key == "suites") suites = value
  else if (key == "components") comps = value
  else if (key == "signed-by") signed = value
  else if (key == "enabled") enabled = value
  else if (key == "check-valid-until") valid = value
  next
}
# One-line: deb [options] uri suite component...
{
  line = $0
  sub(/#.*/, "", line)
  if (line !~ /^[ \t]*deb[ \t]/) next
  options = ""
  if (match(line, /\[[^]]*\]/)) {
    options = substr(line, RSTART + 1, RLENGTH - 2)
    line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
  }
  n = split(line, w, /[ \t]+/)
  first = (w[1] == "") ? 2 : 1
  key_path = valid = ""
  m = split(options, o, /[ \t]+/)
  for (i = 1; i <= m; i++) {
    if (o[i] ~ /^signed-by=/) key_path = substr(o[i], 11)
    if (o[i] ~ /^check-valid-until=/) valid = substr(o[i], 19)
  }
  rest = ""
  for (i = first + 3; i <= n; i++) rest = rest " " w[i]
  consider("deb", w[first + 1], w[first + 2], rest, key_path, valid)
}
END {
  flush()
  if (nonfree) { print "enabled"; exit }
  if (!found) exit
  print "Types: deb"
  print "URIs: " uri
  print "Suites: " suite
  print "Components: non-free"
  if (keyring != "") print "Signed-By: " keyring
  # A snapshot of the archive keeps its expired Release files usable.
  if (checkValid != "") print "Check-Valid-Until: " checkValid
}' "${files[@]}"
