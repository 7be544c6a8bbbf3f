#!/usr/bin/env bash
# The whole test run: installs what is missing, builds both configurations and runs every
# test, natively and as Windows programs under Wine on a private X display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh

echo "== configure and build: linux"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
echo "== configure and build: windows"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

display=$(bash scripts/xvfb.sh)
export DISPLAY=$display
export WINEPREFIX=$root/build/wineprefix
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  pkill -f "Xvfb $display " >/dev/null 2>&1 || true
  pkill -f "xcompmgr -d $display" >/dev/null 2>&1 || true
}
trap cleanup EXIT
echo "== wine prefix"
bash scripts/wine-prefix.sh "$WINEPREFIX"

status=0
echo "== tests: linux"
ctest --preset linux -j "$jobs" || status=1
echo "== tests: windows (under Wine)"
ctest --preset windows -j "$jobs" || status=1
echo "== fuzz corpus replay (clang, sanitizers)"
{ cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" &&
  ctest --preset fuzz; } || status=1
exit $status
