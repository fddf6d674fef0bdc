#!/bin/sh
# check_exports_faults.sh <check-exports> <C compiler> <scratch dir>
# The export check on a small installed tree of its own: it passes when the
# library and its header agree, and names each fault when they do not.
set -eu
check=$1
cc=$2
work=$3
rm -rf "$work"
mkdir -p "$work/include/ko" "$work/lib"

cat > "$work/include/ko/ko_sample.h" <<'H'
#include "ko/ko_export.h"
typedef int (*ko_sample_cb)(int value);
struct ko_sample_table { int (*call)(int value); };
KO_API int ko_sample_one(int value);
KO_API int ko_sample_two(ko_sample_cb cb);
H
cat > "$work/include/ko/ko_export.h" <<'H'
#define KO_API __attribute__((visibility("default")))
H
cat > "$work/sample.c" <<'C'
#include "ko/ko_sample.h"
KO_API int ko_sample_one(int value) { return value; }
KO_API int ko_sample_two(ko_sample_cb cb) { return cb(2); }
#ifdef EXTRA
KO_API int ko_sample_hidden_helper(void) { return 3; }
#endif
C
build() {
  "$cc" -shared -fPIC -fvisibility=hidden -I"$work/include" "$@" -o "$work/lib/libko_sample.so" \
    "$work/sample.c"
}

build
"$check" "$work" "$cc" >/dev/null

# An export the headers do not declare.
build -DEXTRA
if "$check" "$work" "$cc" >"$work/out" 2>&1; then
  echo "an undeclared export passed" >&2
  exit 1
fi
grep -q "ko_sample_hidden_helper: exported by libko_sample.so but declared in no public header" \
  "$work/out"

# A declaration the library does not export.
build
echo 'KO_API int ko_sample_three(void);' >>"$work/include/ko/ko_sample.h"
if "$check" "$work" "$cc" >"$work/out" 2>&1; then
  echo "a declaration without its export passed" >&2
  exit 1
fi
grep -q "ko_sample_three: declared in ko/ko_sample.h but not exported by libko_sample.so" \
  "$work/out"
echo "the export check finds both kinds of fault"
