#!/usr/bin/env bash
# The whole test run: installs what is missing, checks the format, builds both
# configurations and runs every test, natively and as Windows programs under Wine on a
# private X display; then the native tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the fuzz corpus replay.
# JOBS=N caps the parallel jobs (default: the processors this run may use).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/steps.sh

format_and_linux_build
step "configure and build: windows"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

read -r display xvfb_pid xcompmgr_pid < <(bash scripts/xvfb.sh --pids)
export DISPLAY=$display
export WINEPREFIX=$root/build/wineprefix
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  kill "$xcompmgr_pid" "$xvfb_pid" >/dev/null 2>&1 || true
}
trap cleanup EXIT
step "wine prefix"
bash scripts/wine-prefix.sh "$WINEPREFIX"

step "tests: linux"
ctest --preset linux -j "$jobs" || status=1
step "tests: windows (under Wine)"
ctest --preset windows -j "$jobs" || status=1
for san in asan tsan; do
  step "build and tests: linux under $san"
  { cmake --preset $san >/dev/null && cmake --build --preset $san -j "$jobs" &&
    ctest --preset $san -j "$jobs"; } || status=1
done
step "fuzz corpus replay (clang, sanitizers)"
{ cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" &&
  ctest --preset fuzz; } || status=1
finish
