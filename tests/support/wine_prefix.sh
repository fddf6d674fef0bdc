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

# Stops the prefix's server and waits until it has gone: it writes the
# prefix's registry files as it exits, which a removal of the prefix at the
# same time would find half removed.
stop_server() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

# Runs one step with /dev/null for its standard streams (every process that
# outlives this script must not keep CTest's pipe open, which would hold the
# run); a failing step is named.
step() {
  "$@" </dev/null >/dev/null 2>&1 || {
    echo "wine prefix setup: '$*' failed" >&2
    exit 1
  }
}

case "${1:-}" in
setup)
  # A server left over from an interrupted run would keep the old prefix.
  stop_server
  step rm -rf "$WINEPREFIX"
  step mkdir -p "$WINEPREFIX"
  step "$wineserver" -p
  step wineboot -i
  step /usr/lib/wine/wine64 winecfg /v win10
  # A crashing test program ends at once instead of waiting in the debugger.
  step /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f
  # Wine's service manager does not run services created in the first
  # session of a new prefix (their process cannot open its own service):
  # the tests run in a second one.
  stop_server
  step "$wineserver" -p
  step wineboot
  echo "wine prefix ready at $WINEPREFIX"
  ;;
cleanup)
  stop_server
  ;;
*)
  echo "usage: $0 setup|cleanup" >&2
  exit 2
  ;;
esac
