#!/usr/bin/env bash
# `make bench`: builds both configurations, runs every benchmark (the Linux ones natively, the
# Windows ones under Wine on a private X display with a Wine prefix of its own) and writes
# what they print, with the date, the machine and the load averages before and after each,
# into the generated section of docs/benchmarks.md. Every benchmark measures its baseline in
# the same run and prints the ratio; the benchmarks that carry a target run BENCH_RUNS times
# (default 3) so that the spread shows. Nothing here judges a figure.
#
#   make bench                 # or: bash bench/run.sh
#   BENCH_RUNS=1 make bench    # one run each
#   BENCH_ONLY=startup make bench   # only the benchmarks whose name holds the word
#
# Everything runs on loopback (127.0.0.0/8); nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_RUNS:-3}
only=${BENCH_ONLY:-}
jobs=${JOBS:-4}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
doc=$root/docs/benchmarks.md
begin_mark='<!-- begin: written by make bench (bench/run.sh); edits here are lost -->'
end_mark='<!-- end: written by make bench -->'

say() { printf 'bench: %s\n' "$*" >&2; }

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" >/dev/null

tmp=$(mktemp -d /tmp/zorulua-bench.XXXXXX)
xvfb_pid='' xcompmgr_pid=''
prefix=$tmp/wineprefix
cleanup() {
  set +e
  [ -d "$prefix" ] && WINEPREFIX=$prefix $wineserver -k 2>/dev/null
  [ -n "$xcompmgr_pid" ] && kill "$xcompmgr_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r display xvfb_pid xcompmgr_pid < <(bash scripts/xvfb.sh --pids)
export DISPLAY=$display WINEPREFIX=$prefix WINEDEBUG=-all
say "making a Wine prefix"
bash scripts/wine-prefix.sh "$prefix"
# One Wine server for the whole run, so that no benchmark pays for starting it.
$wineserver -p

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
out=$tmp/results.md
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores of" \
    "$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem/{print $2}') GB RAM," \
    "Linux $(uname -r), $($wine --version 2>/dev/null), commit $(git rev-parse --short HEAD)" \
    "$(git diff --quiet HEAD 2>/dev/null || echo '(with uncommitted changes)')."
  echo "Load averages (1, 5, 15 min) at the start: $(loadavg). Other developers' builds may"
  echo "share the machine: compare a figure with the baseline printed beside it, not across runs."
} >"$out"

# bench NAME RUNS COMMAND...: runs it RUNS times, its output in the results under its name.
bench() {
  local name=$1 n=$2
  shift 2
  if [ -n "$only" ] && [[ $name != *"$only"* ]]; then return 0; fi
  local i
  for i in $(seq 1 "$n"); do
    say "$name ($i of $n)"
    local before after status=0
    before=$(loadavg)
    (cd "$tmp" && timeout 900 "$@") >"$tmp/one.txt" 2>&1 || status=$?
    after=$(loadavg)
    {
      echo
      echo "### $name$([ "$n" -gt 1 ] && echo ", run $i of $n")"
      echo
      echo "Load averages before $before, after $after$([ $status = 0 ] || echo "; exit status $status")."
      echo
      echo '```'
      cat "$tmp/one.txt"
      echo '```'
    } >>"$out"
  done
}

lb=$root/build/linux/bench
wb=$root/build/windows/bench
# The toolbar and its baseline start from folders of their own: the toolbar writes its
# settings file beside itself, and "设备" empty means it asks no phone.
mkdir -p "$tmp/app" "$tmp/blank"
cp "$root/build/windows/win/zorulua.exe" "$tmp/app/"
cp "$wb/blank_window.exe" "$tmp/blank/"
printf '[设置]\r\n编辑器=\r\n脚本=\r\n设备=\r\n脚本目录=Z:%s\r\n编辑器名称=Sublime Text\r\n' \
  "${tmp//\//\\}\\app" | iconv -f UTF-8 -t GBK >"$tmp/app/脚本编辑工具条.ini"

bench "bench_run_road (Linux; zorulua-run.exe under Wine)" "$runs" "$lb/bench_run_road" 10
bench "bench_run_end (Linux)" "$runs" "$lb/bench_run_end" 15
bench "bench_log_listener (Linux)" "$runs" "$lb/bench_log_listener" 5000 7
bench "bench_log_listener.exe (Wine)" "$runs" "$wine" "$wb/bench_log_listener.exe" 2000 7
bench "startup_bench: toolbar start-up under Wine" "$runs" "$lb/startup_bench" 15 "$wine" \
  "$tmp/blank" blank_window.exe "blank window" "$tmp/app" zorulua.exe 脚本编辑工具栏
# Its line phase runs in a namespace and a Wine prefix of its own (root).
bench "click_bench.py: click on Run to the first request and to the first line, under Wine" \
  "$runs" python3 "$root/bench/click_bench.py" 9 "$root/build/windows" \
  "$root/build/linux/tools/phone/zorulua-phone"
bench "output_window_bench.exe (Wine)" "$runs" "$wine" "$wb/output_window_bench.exe"
bench "output_memory_bench.exe --lines (Wine)" "$runs" "$wine" "$wb/output_memory_bench.exe" --lines
bench "device_list_bench.exe (Wine)" "$runs" "$wine" "$wb/device_list_bench.exe"
# The whole path to the toolbar's own window: a namespace and a Wine prefix of its own.
bench "device_burst.sh: bursts of replies to the toolbar's device window (Wine)" "$runs" \
  env ZORULUA_BENCH_BUILD=0 bash "$root/bench/device_burst.sh"
bench "bench_packaging (Linux)" 1 "$lb/bench_packaging"
bench "bench_packaging.exe (Wine)" 1 "$wine" "$wb/bench_packaging.exe"
bench "bench_group_run (Linux)" 1 "$lb/bench_group_run" 10 5
bench "bench_log_flood (zorulua-run; zorulua-run.exe under Wine)" "$runs" "$lb/bench_log_flood" 3
# The same flood in the toolbar's own output window: a namespace and a Wine prefix of its own.
bench "toolbar_flood.sh: ten phones flooding the toolbar's output window (Wine)" 1 \
  env ZORULUA_BENCH_BUILD=0 bash "$root/bench/toolbar_flood.sh" "$runs"
bench "toolbar_idle.sh (Wine)" 1 env ZORULUA_BENCH_BUILD=0 ZORULUA_BENCH_SECONDS=5 \
  bash "$root/bench/toolbar_idle.sh"
echo >>"$out"
echo "Load averages at the end: $(loadavg)." >>"$out"

# The generated section replaces the one before; the rest of the file stays as it is.
if [ -n "$only" ]; then
  cat "$out"
  say "BENCH_ONLY given: docs/benchmarks.md left as it was"
  exit 0
fi
[ -f "$doc" ] || printf '# Benchmarks and measured figures\n' >"$doc"
python3 - "$doc" "$out" "$begin_mark" "$end_mark" <<'PY'
import sys
doc, out, begin, end = sys.argv[1:]
text = open(doc, encoding="utf-8").read()
section = begin + "\n\n## The last `make bench`\n\n" + open(out, encoding="utf-8").read() + "\n" + end + "\n"
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    tail = rest.split(end, 1)[1].lstrip("\n")
    text = head + section + ("\n" + tail if tail else "")
else:
    text = text.rstrip("\n") + "\n\n" + section
open(doc, "w", encoding="utf-8").write(text)
PY
cp "$out" "$root/build/bench-results.md"
say "written: docs/benchmarks.md (and build/bench-results.md)"
