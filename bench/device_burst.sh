#!/usr/bin/env bash
# The device window's bursts through the whole path: the toolbar (zorulua.exe under Wine)
# opens its device window on a click on Device, and bench/device_burst_bench.exe, a process
# of its own, sends it bursts of 10, 100 and 1,000 discovery replies and times each until all
# rows are listed, beside its floor measured in the same rounds (see the program). A
# benchmark: it prints its figures and judges nothing.
#
#   bash bench/device_burst.sh [rounds]      (9 rounds of each burst)
#
# Needs root: the toolbar binds the real discovery port (22333) and broadcasts when its
# window opens and on each "刷新", so it runs in a network namespace of its own with only a
# loopback device, with a Wine prefix of its own whose server starts there (the server makes
# Wine's sockets; about 15 s). Environment: DISPLAY (else a private Xvfb),
# ZORULUA_BENCH_BUILD=0 (use the Windows build as it is, no build first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
rounds=${1:-9}
exe=$root/build/windows/win/zorulua.exe
bench_exe=$root/build/windows/bench/device_burst_bench.exe

say() { printf 'device_burst: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] && ip netns list >/dev/null 2>&1 || die "needs root and ip netns"
if [ "${ZORULUA_BENCH_BUILD:-1}" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target zorulua device_burst_bench >/dev/null
fi
[ -f "$exe" ] && [ -f "$bench_exe" ] || die "no $exe or $bench_exe"

. bench/wine_namespace.sh
wine_namespace_start burst

# "编辑器" names no program and "设备" no phone: the toolbar starts nothing and asks no one.
app=$tmp/app
mkdir -p "$app"
cp "$exe" "$app/"
printf '[设置]\r\n编辑器=\r\n脚本=\r\n设备=\r\n脚本目录=Z:%s\r\n编辑器名称=Sublime Text\r\n' \
  "${app//\//\\}" | iconv -f UTF-8 -t GBK >"$app/脚本编辑工具条.ini"
(cd "$app" && exec ip netns exec "$ns" "$wine" zorulua.exe) >"$tmp/toolbar.log" 2>&1 &
toolbar_pid=$!

# xdotool quits on an X error, which a window that Wine destroys during the search causes:
# such a search is repeated.
wid=
for _ in $(seq 1 200); do
  wid=$(xdotool search --onlyvisible --name '^脚本编辑工具栏$' 2>/dev/null | head -1) || true
  [ -n "$wid" ] && break
  kill -0 "$toolbar_pid" 2>/dev/null || die "the toolbar ended at start-up: $(cat "$tmp/toolbar.log")"
  sleep 0.2
done
[ -n "$wid" ] || die "no toolbar window after 40 s"
eval "$(xdotool getwindowgeometry --shell "$wid")"
sleep 1  # the start-up's own work settles first
# Device: the fifth button's box starts 168 pixels in.
xdotool mousemove $((X + 168 + 13)) $((Y + 28)) click 1
say "sending bursts"
ip netns exec "$ns" "$wine" "$bench_exe" "$rounds"
