#!/bin/sh
# check_exports_faults_windows.sh <check-exports> <cross C compiler> <scratch dir>
# The export check on a small installed Windows tree of its own: a runtime DLL
# (named by the tree's CMake package) that shares an outside DLL. The check
# passes when the DLL, its header and the shared DLL agree, and names each
# fault when they do not.
set -eu
check=$1
cc=$2
work=$3
rm -rf "$work"
mkdir -p "$work/include/ko" "$work/bin" "$work/lib/cmake/ko" "$work/other"

cat >"$work/include/ko/ko_export.h" <<'H'
#if defined(KO_BUILDING_LIBRARY)
#define KO_API __declspec(dllexport)
#else
#define KO_API __declspec(dllimport)
#endif
H
cat >"$work/include/ko/ko_sample.h" <<'H'
#include "ko/ko_export.h"
KO_API int ko_sample_one(int value);
H
cat >"$work/lib/cmake/ko/ko_runtimeTargets-release.cmake" <<'C'
set_target_properties(ko::ko_sample PROPERTIES
  IMPORTED_IMPLIB_RELEASE "${_IMPORT_PREFIX}/lib/ko_sample.dll.a"
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/bin/ko_sample.dll")
C
# The outside DLL the runtime shares, and one that is never installed.
cat >"$work/dep.c" <<'C'
#ifdef EXPORT
__declspec(dllexport)
#endif
int dep_value(int value) { return value + 1; }
int dep_internal(void) { return 7; }
C
cat >"$work/stray.c" <<'C'
__declspec(dllexport) int stray_value(void) { return 2; }
C
"$cc" -shared -DEXPORT -o "$work/bin/libdep.dll" "$work/dep.c" \
  -Wl,--out-implib,"$work/libdep.dll.a"
"$cc" -shared -o "$work/other/libstray.dll" "$work/stray.c" \
  -Wl,--out-implib,"$work/libstray.dll.a"

cat >"$work/sample.c" <<'C'
#include "ko/ko_sample.h"
int dep_value(int value);
int stray_value(void);
KO_API int ko_sample_one(int value) {
#ifdef STRAY
  value += stray_value();
#endif
  return dep_value(value);
}
#ifdef EXTRA
KO_API int ko_sample_hidden_helper(void) { return 3; }
#endif
C
# build <flags and inputs>...: ko_sample.dll from sample.c and the inputs.
build() {
  "$cc" -shared -DKO_BUILDING_LIBRARY -I"$work/include" -o "$work/bin/ko_sample.dll" \
    "$work/sample.c" "$@"
}
# expect <fault text> <build arguments>...: the check fails and names the fault.
expect() {
  fault=$1
  shift
  build "$@"
  if "$check" "$work" "$cc" >"$work/out" 2>&1; then
    echo "passed although it holds: $fault" >&2
    exit 1
  fi
  grep -qF "$fault" "$work/out" || {
    echo "expected \"$fault\", got:" >&2
    cat "$work/out" >&2
    exit 1
  }
}

build "$work/libdep.dll.a"
"$check" "$work" "$cc" >/dev/null

expect "ko_sample_hidden_helper: exported by ko_sample.dll but declared in no public header" \
  -DEXTRA "$work/libdep.dll.a"
expect "ko_sample.dll: carries a copy of libdep.dll (1 of its functions, dep_value" "$work/dep.c"
expect "dep_value: exported by ko_sample.dll but a function of libdep.dll" \
  -DEXPORT "$work/dep.c"
expect "ko_sample.dll: imports libstray.dll, which is neither installed nor a system DLL" \
  -DSTRAY "$work/libdep.dll.a" "$work/libstray.dll.a"
echo 'KO_API int ko_sample_two(void);' >>"$work/include/ko/ko_sample.h"
expect "ko_sample_two: declared in ko/ko_sample.h but not exported by ko_sample.dll" \
  "$work/libdep.dll.a"
echo "the export check finds each fault of a Windows tree"
