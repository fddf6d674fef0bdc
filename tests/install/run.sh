#!/bin/sh
# run.sh <build dir> <scratch dir> <consumer source>...
# Installs the build into a scratch prefix, checks that every installed
# library loads with its siblings from that prefix alone, and builds each
# consumer against the installed copy, once through find_package and once
# through pkg-config. Nothing runs with LD_LIBRARY_PATH: the programs find
# their libraries through their own run path, and the libraries theirs.
set -eu
build=$1
work=$2
shift 2
unset LD_LIBRARY_PATH
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)")

# Loaded by path from a program without a run path of its own, a library
# finds what it needs only through its own.
for lib in "$libdir"/lib*.so; do
  python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)' "$lib" ||
    { echo "$lib does not load from its prefix" >&2; exit 1; }
done

for consumer in "$@"; do
  name=$(basename "$consumer")
  # find_package: CMake gives the program a run path to the prefix.
  cmake -S "$consumer" -B "$work/$name/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$name/cmake" >/dev/null
  "$work/$name/cmake/consumer" "$work/$name/cmake.db"

  # pkg-config, with the run path a program built by hand gives itself.
  modules=$(cat "$consumer/modules.txt")
  cc -std=c99 -Wall -Werror -o "$work/$name/consumer_pc" "$consumer/main.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs $modules) \
    -Wl,-rpath,"$libdir"
  "$work/$name/consumer_pc" "$work/$name/pc.db"
done
echo "installed libraries load from their prefix, link and run"
