#!/usr/bin/env bash
# Ten phones flooding the toolbar's own output window: ten simulators on 127.0.0.2 … 11 each
# run `for i = 1, 5000 do nLog('n ' .. i) end` under the error-reporting wrapper, the group
# chosen in the toolbar's settings ("设备组") and Run clicked with xdotool on zorulua.exe
# under Wine. bench/toolbar_flood_bench.exe, a process of its own, asks the output window's
# box every ~5 ms meanwhile and prints the lines a second shown there (first flood line to the
# last), whether every line came once, and the box's worst and p99 wait. The baseline in the
# same round: the same flood shown by zorulua-run.exe under Wine (bench_log_flood, whose
# echo-server and Linux figures print too); the ratio prints beside it. A benchmark: it
# prints its figures and judges nothing.
#
#   bash bench/toolbar_flood.sh [rounds]      (3)
#
# Needs root: it runs in a network namespace of its own with only a loopback device (the
# phones keep their usual port there, and the toolbar lists no adapter, so the PC address is
# the one the route to "设备" leaves from, 127.0.0.1), with a Wine prefix of its own whose
# server starts there. Environment: DISPLAY (else a private Xvfb), ZORULUA_BENCH_BUILD=0 (use
# the builds as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
rounds=${1:-3}
phones=10 lines=5000
exe=$root/build/windows/win/zorulua.exe
bench_exe=$root/build/windows/bench/toolbar_flood_bench.exe
phone_exe=$root/build/linux/tools/phone/zorulua-phone
baseline=$root/build/linux/bench/bench_log_flood

say() { printf 'toolbar_flood: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] && ip netns list >/dev/null 2>&1 || die "needs root and ip netns"
command -v xdotool >/dev/null || die "needs xdotool"
if [ "${ZORULUA_BENCH_BUILD:-1}" = 1 ]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target zorulua-phone bench_log_flood >/dev/null
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target zorulua toolbar_flood_bench zorulua-run >/dev/null
fi
for f in "$exe" "$bench_exe" "$phone_exe" "$baseline"; do [ -f "$f" ] || die "no $f"; done

phone_pids=()
extra_cleanup() {
  for p in "${phone_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${phone_pids[@]}"; do wait "$p" 2>/dev/null; done
}
. bench/wine_namespace.sh
wine_namespace_start flood
ip netns exec "$ns" $wineserver -p

group=
for i in $(seq 2 $((phones + 1))); do
  mkdir -p "$tmp/phone$i"
  ip netns exec "$ns" "$phone_exe" --bind "127.0.0.$i" --no-discovery \
    --script-dir "$tmp/phone$i" >"$tmp/phone$i.log" 2>&1 &
  phone_pids+=($!)
  group+=${group:+,}127.0.0.$i
done

app=$tmp/app
mkdir -p "$app"
cp "$exe" "$app/"
printf 'for i = 1, %d do nLog(%s .. i) end\n' "$lines" "'n '" >"$tmp/tight.lua"
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# "编辑器" names no program: Run takes "脚本". The group is the ten phones.
printf '[设置]\r\n编辑器=\r\n脚本=%s\r\n设备=127.0.0.2\r\n脚本目录=%s\r\n编辑器名称=Sublime Text\r\n设备组=%s\r\n' \
  "$(winpath "$tmp/tight.lua")" "$(winpath "$app")" "$group" | iconv -f UTF-8 -t GBK \
  >"$app/脚本编辑工具条.ini"

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# One round: a fresh toolbar (so the box starts empty), the probe, a click on Run, the probe's
# figures; then Exit.
toolbar_round() {
  local log=$tmp/toolbar.log polls
  polls=$(grep -c is_running "$tmp/phone2.log" || true)
  (cd "$app" && exec ip netns exec "$ns" "$wine" zorulua.exe) >"$log" 2>&1 &
  toolbar_pid=$!
  local wid=
  for _ in $(seq 1 200); do
    wid=$(xdotool search --onlyvisible --name '^脚本编辑工具栏$' 2>/dev/null | head -1) || true
    [ -n "$wid" ] && break
    kill -0 "$toolbar_pid" 2>/dev/null || die "the toolbar ended at start-up: $(cat "$log")"
    sleep 0.2
  done
  [ -n "$wid" ] || die "no toolbar window after 40 s"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  # The start-up poll has asked the first phone: Run is enabled.
  for _ in $(seq 1 100); do
    [ "$(grep -c is_running "$tmp/phone2.log" || true)" -gt "$polls" ] && break
    sleep 0.2
  done
  sleep 1
  local out=$tmp/probe.txt
  : >"$out"
  ip netns exec "$ns" "$wine" "$bench_exe" "$phones" "$lines" >"$out" 2>&1 &
  local probe_pid=$!
  for _ in $(seq 1 100); do grep -q probing "$out" && break; sleep 0.1; done
  sleep 0.5
  # Run: the first button's box starts 24 pixels in.
  xdotool mousemove $((X + 24 + 13)) $((Y + 28)) click 1
  wait "$probe_pid" || true
  grep -v '^probing' "$out"
  sleep 1
  # Exit: the sixth button.
  xdotool mousemove $((X + 204 + 13)) $((Y + 28)) click 1
  for _ in $(seq 1 100); do kill -0 "$toolbar_pid" 2>/dev/null || break; sleep 0.2; done
  kill "$toolbar_pid" 2>/dev/null || true
  wait "$toolbar_pid" 2>/dev/null || true
  toolbar_pid=
}

rates=() bases=()
for r in $(seq 1 "$rounds"); do
  echo "round $r (load $(loadavg)):"
  t=$(toolbar_round)
  printf '%s\n' "$t" | sed 's/^/  /'
  b=$(ip netns exec "$ns" "$baseline" 1 2>&1 || true)
  printf '%s\n' "$b" | grep -E '^  (echo server|zorulua-run)' | grep -v ': *median' |
    sed 's/^ */  baseline: /' || true
  tr=$(printf '%s\n' "$t" | sed -n 's/^toolbar: \([0-9]*\) lines\/s.*/\1/p')
  br=$(printf '%s\n' "$b" | sed -n 's/^ *zorulua-run.exe (Wine) *\([0-9]*\) lines\/s.*/\1/p' | head -1)
  rates+=("${tr:-0}") bases+=("${br:-0}")
done
echo "$phones phones x $lines lines, $rounds rounds (load at the end $(loadavg)):"
python3 - "${rates[*]}" "${bases[*]}" <<'PY'
import sys
rates = [float(x) for x in sys.argv[1].split()]
bases = [float(x) for x in sys.argv[2].split()]
ratios = [r / b if b else 0 for r, b in zip(rates, bases)]
med = lambda v: sorted(v)[len(v) // 2]
print(f"  toolbar's output window (Wine): median {med(rates):.0f} lines/s, rounds "
      f"{min(rates):.0f}-{max(rates):.0f} (target >= 10000): {'met' if med(rates) >= 10000 else 'NOT met'}")
print(f"  zorulua-run.exe (Wine):         median {med(bases):.0f} lines/s, rounds "
      f"{min(bases):.0f}-{max(bases):.0f}")
print(f"  toolbar / zorulua-run.exe:      median {med(ratios):.2f}x, rounds "
      f"{min(ratios):.2f}-{max(ratios):.2f}")
PY
