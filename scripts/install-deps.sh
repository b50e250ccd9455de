#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need;
# with --fuzz also clang and its sanitizer and libFuzzer runtimes (make fuzz).
# Idempotent: prints nothing and changes nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libx264-dev libyuv-dev libmfx-dev libfaac-dev libturbojpeg0-dev libresample1-dev
  libcairo2-dev libpixman-1-dev libfreetype-dev libfontconfig-dev libpng-dev fonts-dejavu-core fonts-liberation2
  libgtest-dev libgmock-dev libbenchmark-dev ffmpeg
)
if [ "${1:-}" = --fuzz ]; then packages+=(clang libclang-rt-dev); fi
nonfree_only=(libfaac-dev libfaac0)

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"

# FAAC lives in Debian's non-free component. Enable that component for the
# FAAC packages alone (everything else in non-free is pinned away), from the
# archive, suite and keyring the machine's own Debian entry names, so a mirror
# or a snapshot keeps being used.
src=/etc/apt/sources.list.d/vuv-nonfree.sources
pin=/etc/apt/preferences.d/vuv-nonfree
if [[ " ${missing[*]} " == *" libfaac-dev "* ]]; then
  entry=$(bash "$(dirname "$0")/nonfree-source.sh" /etc/apt "" "$src")
  if [ -z "$entry" ]; then
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    entry=$(printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: $suite" \
      "Components: non-free" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg")
  fi
  if [ "$entry" != enabled ] && [ "$entry" != "$(cat "$src" 2>/dev/null)" ]; then
    "${as_root[@]}" tee "$src" >/dev/null <<<"$entry"
    "${as_root[@]}" tee "$pin" >/dev/null <<PIN
Package: *
Pin: release c=non-free
Pin-Priority: -10

Package: ${nonfree_only[*]}
Pin: release c=non-free
Pin-Priority: 500
PIN
  fi
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
