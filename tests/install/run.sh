#!/bin/sh
# run.sh <build dir> <consumer source> <scratch dir>
set -eu
build=$1
consumer=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# find_package
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/cmake/consumer"

# pkg-config
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
modules=$(cat "$consumer/modules.txt")
PKG_CONFIG_PATH="$libdir" cc -std=c99 -Wall -Werror -o "$work/consumer_pc" "$consumer/main.c" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs $modules)
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/consumer_pc"
echo "installed libraries link and run"
