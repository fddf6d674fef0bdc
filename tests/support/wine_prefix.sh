#!/bin/sh
# Wine prefix of one Windows test run: "setup" makes it fresh (Windows 10) and
# leaves one persistent wineserver running, so that each test program starts
# in a fraction of a second; "cleanup" stops that server.
# WINEPREFIX names the prefix.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver

case "${1:-}" in
setup)
  # A server left over from an interrupted run would keep the old prefix.
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # Every process that outlives this script gets /dev/null for its standard
  # streams: one that kept CTest's pipe open would hold the run.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 winecfg /v win10 </dev/null >/dev/null 2>&1
  # A crashing test program ends at once instead of waiting in the debugger.
  /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
  # Wine's service manager does not run services created in the first
  # session of a new prefix (their process cannot open its own service):
  # the tests run in a second one.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -p </dev/null >/dev/null 2>&1
  wineboot </dev/null >/dev/null 2>&1
  echo "wine prefix ready at $WINEPREFIX"
  ;;
cleanup)
  "$wineserver" -k 2>/dev/null || true
  ;;
*)
  echo "usage: $0 setup|cleanup" >&2
  exit 2
  ;;
esac
