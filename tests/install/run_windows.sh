#!/bin/sh
# run_windows.sh <build dir> <scratch dir> <toolchain file> <dependency prefix>
#                <C compiler> <wine> <consumer source>...
# The install check of the Windows build: installs the build into a scratch
# prefix and builds each consumer with the cross compiler against the
# installed copy, once through find_package and once through pkg-config, and
# runs it under Wine with the prefix's bin folder on its PATH, as a Windows
# program finds an installed runtime (the installed DLLs' exports and imports
# are install.exports' concern). A consumer folder without main.c gets one
# that references every function of the installed headers, so whatever the
# build installs is covered; a consumer whose libraries are not all installed
# is skipped, and says so.
set -eu
build=$1
work=$2
toolchain=$3
deps=$4
cc=$5
wine=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# Wine's drive Z: is the host's root.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
pcdir="$prefix/lib/pkgconfig"
installed_modules=$(cd "$pcdir" && ls -- *.pc | sed 's/\.pc$//' | tr '\n' ' ')
run() { WINEPATH=$(windows_path "$prefix/bin") "$wine" "$@"; }

ran=0
for consumer in "$@"; do
  name=$(basename "$consumer")
  mkdir -p "$work/$name"
  cp -r "$consumer" "$work/$name/src"
  if [ ! -f "$work/$name/src/main.c" ]; then
    python3 "$here/every_function.py" "$prefix" "$cc" "$work/$name/src/main.c"
    echo "$installed_modules" >"$work/$name/src/modules.txt"
  fi
  modules=$(cat "$work/$name/src/modules.txt")
  absent=""
  for module in $modules; do
    [ -f "$pcdir/$module.pc" ] || absent="$absent $module"
  done
  if [ -n "$absent" ]; then
    echo "$name: skipped, the Windows build does not install:$absent"
    continue
  fi

  dir="$work/$name"
  cmake -S "$dir/src" -B "$dir/cmake" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKO_WINDOWS_PREFIX="$deps" -Dko_DIR="$prefix/lib/cmake/ko" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  (cd "$dir" && run "$dir/cmake/consumer.exe" "$(windows_path "$dir/cmake.db")")

  # pkg-config: the installed .pc files, and the dependency prefix's for
  # the modules they require privately.
  flags=$(PKG_CONFIG_LIBDIR="$pcdir:$deps/lib/pkgconfig" PKG_CONFIG_PATH='' \
    pkg-config --cflags --libs $modules)
  # shellcheck disable=SC2086 # the flags are words
  "$cc" -std=c99 -Wall -Werror -o "$dir/consumer_pc.exe" "$dir/src/main.c" $flags
  (cd "$dir" && run "$dir/consumer_pc.exe" "$(windows_path "$dir/pc.db")")
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no consumer could be built against the installed tree" >&2; exit 1; }
echo "programs link against the installed DLLs and run with them"
