#!/usr/bin/env bash
# Installs a build into a fresh prefix and uses it as a user would, from the
# prefix alone:
#  - the libraries carry their SONAME, version and a RUNPATH of $ORIGIN;
#  - every installed header compiles on its own as C99 and as C++17;
#  - the README's example is built out of the tree through pkg-config and
#    through find_package, run (it lists the devices and records one second),
#    and its recording holds an H.264 and an AAC track (read by ffprobe).
#   check_install.sh BUILD_DIR WORK_DIR SOURCE_DIR [EXTRA_FLAGS]
# EXTRA_FLAGS go to every compile and link (a sanitizer build's flags).
set -euo pipefail
CC=${CC:-cc}
CXX=${CXX:-c++}
build=$(cd "$1" && pwd)
work=$2
src=$(cd "$3" && pwd)
extra=${4:-}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
fail() { echo "check_install: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include/VuvIVIderar2
libdir=$(dirname "$(find "$prefix" -name libVuvIVIderar2.so -print -quit)")
[ -d "$libdir" ] || fail "libVuvIVIderar2.so not installed"

for lib in VuvIVIderar2 VuvPlatform RorUVUvuzuzud; do
  file=$libdir/lib$lib.so
  [ -L "$file" ] || fail "lib$lib.so is not a link to the versioned library"
  dynamic=$(readelf -d "$file")
  grep -q "Library soname: \[lib$lib.so.[0-9]*\]" <<<"$dynamic" || fail "lib$lib.so has no versioned SONAME"
  grep -q 'Library runpath: \[\$ORIGIN\]' <<<"$dynamic" || fail "lib$lib.so: RUNPATH is not \$ORIGIN"
done

# Each header alone, from the installed folder only.
headers=$(cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort)
for h in $headers; do
  echo "#include \"$h\"" | "$CC" -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c - \
    || fail "$h does not compile alone as C99"
  echo "#include \"$h\"" | "$CXX" -std=c++17 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$include" \
    -x c++ - || fail "$h does not compile alone as C++17"
done
echo "headers: $(wc -w <<<"$headers") compile alone as C99 and C++17"

# The README's example: the C block after the line "<!-- example: first.c -->".
awk '/^<!-- example: first.c -->$/ {armed = 1; next}
     armed && /^```c$/ {copy = 1; next}
     copy && /^```$/ {exit}
     copy {print}' "$src/README.md" >"$work/first.c"
[ -s "$work/first.c" ] || fail "README.md has no example block"

run() {  # run NAME PROGRAM: in a folder of its own; the recording is read back
  mkdir -p "$work/run-$1"
  (cd "$work/run-$1" && "$2") >"$work/run-$1/out.txt" || { cat "$work/run-$1/out.txt"; fail "$1: the example failed"; }
  grep -q '^camera 0: ' "$work/run-$1/out.txt" || fail "$1: no camera listed"
  codecs="not read: no ffprobe"
  if command -v ffprobe >/dev/null 2>&1; then
    codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/run-$1/first.mp4" | sort | tr '\n' ' ')
    [ "$codecs" = "aac h264 " ] || fail "$1: the recording holds '$codecs', not an AAC and an H.264 track"
  fi
  echo "$1: built, ran and recorded ($codecs)"
}

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a pc_flags <<<"$(pkg-config --cflags --libs VuvIVIderar2)"
# shellcheck disable=SC2086
"$CC" -std=c11 -pedantic-errors -Wall -Wextra -Werror $extra "$work/first.c" "${pc_flags[@]}" \
   -Wl,-rpath,"$(pkg-config --variable=libdir VuvIVIderar2)" -o "$work/first-pkgconfig"
run pkg-config "$work/first-pkgconfig"

# Through find_package.
cmake -S "$src/tests/examples/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_SOURCE="$work/first.c" -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/consumer" >/dev/null
run find_package "$work/consumer/consumer"
echo "install ok"
