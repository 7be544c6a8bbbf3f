#!/usr/bin/env bash
# Idle CPU of the toolbar (zorulua.exe under Wine): the CPU time its process and the Wine
# server take over a stretch of doing nothing, with the pointer away from it, with the
# pointer resting on a button, and with the script dialog ("选择脚本文件") open. Its
# baseline, measured first in the same run and the same Wine server, is a blank Win32
# program (bench/blank_window.cpp) with the pointer away and resting on its window; the
# ratios toolbar / blank are printed last. For reading them, the blank program is measured
# once more while it tracks the pointer's leave (TrackMouseEvent), which Wine carries out
# with a timer of its own while the pointer rests on the window. A benchmark: it prints its figures and judges
# nothing.
#
#   bash bench/toolbar_idle.sh
#
# Environment: DISPLAY (else a private Xvfb), WINEPREFIX (else a fresh prefix in the temp
# folder, about 15 s), ZORULUA_BENCH_SECONDS (each stretch, default 10),
# ZORULUA_BENCH_SETTLE (seconds between start-up and the first stretch, default 5),
# ZORULUA_BENCH_BUILD=0 (use build/windows/win/zorulua.exe as it is, no build first).
#
# The toolbar is given no phone ("设备" empty) and no editor, so it sends nothing; as root
# with `ip netns` at hand and a prefix of its own, it also runs in a network namespace of
# its own with only a loopback device, so even a stray click on Device could not broadcast
# beyond it. Nothing here presses Device.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
seconds=${ZORULUA_BENCH_SECONDS:-10}
settle=${ZORULUA_BENCH_SETTLE:-5}
exe=$root/build/windows/win/zorulua.exe
blank_exe=$root/build/windows/bench/blank_window.exe
blank_title="blank window"
dialog_title=选择脚本文件
toolbar_title=脚本编辑工具栏

say() { printf 'toolbar_idle: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

if [ ! -f "$exe" ] || [ "${ZORULUA_BENCH_BUILD:-1}" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target zorulua blank_window >/dev/null
fi
[ -f "$exe" ] || die "no $exe"
[ -f "$blank_exe" ] || die "no $blank_exe"

tmp=$(mktemp -d /tmp/zorulua-idle.XXXXXX)
ns=
xvfb_pid=
xcompmgr_pid=
toolbar_pid=
blank_pid=
own_prefix=0
server_proc=
other_procs=
cleanup() {
  set +e
  if [ -n "$blank_pid" ] && kill -0 "$blank_pid" 2>/dev/null; then
    kill "$blank_pid" 2>/dev/null
    wait "$blank_pid" 2>/dev/null
  fi
  if [ -n "$toolbar_pid" ] && kill -0 "$toolbar_pid" 2>/dev/null; then
    kill "$toolbar_pid" 2>/dev/null
    wait "$toolbar_pid" 2>/dev/null
  fi
  # Only a prefix made here has its server ended here; a given one is left as it was.
  local gone=()
  if [ "$own_prefix" = 1 ] && [ -d "$prefix" ]; then
    WINEPREFIX=$prefix $wineserver -k 2>/dev/null
    # shellcheck disable=SC2206  # lists of pids, split on purpose
    gone+=(${server_proc:-} ${other_procs:-})
  fi
  [ -n "$xcompmgr_pid" ] && kill "$xcompmgr_pid" 2>/dev/null && gone+=("$xcompmgr_pid")
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && gone+=("$xvfb_pid")
  # None of them is a child of this shell, so they are watched until they have ended.
  local pid
  for pid in "${gone[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- display ---------------------------------------------------------------------------
if [ -z "${DISPLAY:-}" ]; then
  DISPLAY=$(bash scripts/xvfb.sh)
  n=${DISPLAY#:}
  # xvfb.sh leaves both servers running and says only the display: their pids come from
  # the server's lock file and from the compositor's exact command line.
  xvfb_pid=$(tr -d ' \n' </tmp/.X$n-lock)
  for p in /proc/[0-9]*; do
    if [ "$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")" = "xcompmgr -d :$n " ]; then
      xcompmgr_pid=${p#/proc/}
      break
    fi
  done
fi
export DISPLAY

# ---- where it runs ---------------------------------------------------------------------
if [ -n "${WINEPREFIX:-}" ]; then
  prefix=$WINEPREFIX
else
  prefix=$tmp/wineprefix
  own_prefix=1
  if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && ip netns list >/dev/null 2>&1; then
    ns=zidle$$
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  fi
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
in_ns() { if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi; }

if [ "$own_prefix" = 1 ]; then
  say "making a Wine prefix"
  # Its first Wine process starts the Wine server: in the namespace, since the server is
  # the one that makes the toolbar's sockets.
  in_ns bash scripts/wine-prefix.sh "$prefix"
fi

# ---- program folder --------------------------------------------------------------------
app=$tmp/app
mkdir -p "$app"
cp "$exe" "$app/"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# "编辑器" names no program, so no editor starts; "设备" empty, so no phone is asked.
printf '[设置]\r\n编辑器=\r\n脚本=\r\n设备=\r\n脚本目录=%s\r\n编辑器名称=Sublime Text\r\n' \
  "$(winpath "$app")" | iconv -f UTF-8 -t GBK >"$app/脚本编辑工具条.ini"

# ---- helpers ---------------------------------------------------------------------------
# The ids of the mapped windows titled $1. xdotool quits on an X error, which a window
# that Wine destroys during the search (it does so at start-up and while a dialog opens)
# causes; such a search is repeated.
windows_named() {
  local out
  for _ in 1 2 3 4 5; do
    if out=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); then
      printf '%s\n' "$out"
      return 0
    fi
    # No match exits 1 too, so a miss costs half a second of looks.
    sleep 0.1
  done
  return 0
}

# Starts the program $1 of the app folder (arguments $2...) in the background; its shell pid
# in $started.
start_program() {
  if [ -n "$ns" ]; then
    (cd "$app" && exec ip netns exec "$ns" "$wine" "$@") >"$tmp/$1.log" 2>&1 &
  else
    (cd "$app" && exec "$wine" "$@") >"$tmp/$1.log" 2>&1 &
  fi
  started=$!
}

# Waits for a window titled $1 of the program started as pid $2; its id in $wid.
wait_window() {
  wid=
  for _ in $(seq 1 150); do
    wid=$(windows_named "$1" | head -1)
    [ -n "$wid" ] && return 0
    kill -0 "$2" 2>/dev/null || die "$1: the program ended at start-up"
    sleep 0.2
  done
  die "no window \"$1\" after 30 s"
}

# The Windows process running $1 (its command line names it, its environment this prefix)
# in $program_proc, and the Wine server of this prefix in $server_proc. The server works in
# a folder named after the prefix's device and inode (where that folder lies differs
# between Wine builds). Every other Wine process of the prefix goes to $other_procs.
server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
find_pids() {
  program_proc='' server_proc='' other_procs=''
  local p pid cwd
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    cwd=$(readlink "$p/cwd" 2>/dev/null) || continue
    case "$(cat "$p/comm" 2>/dev/null)" in
      wineserver*)
        [ "${cwd##*/}" = "$server_dir" ] && server_proc=$pid
        continue ;;
    esac
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$prefix" || continue
    if tr '\0' '\n' 2>/dev/null <"$p/cmdline" | head -1 | grep -qi "${1//./\\.}\$"; then
      program_proc=$pid
    else
      other_procs="$other_procs $pid"
    fi
  done
  [ -n "$program_proc" ] || die "no $1 process found"
  [ -n "$server_proc" ] || die "no Wine server found for $prefix"
}

# Well away from every window: the bottom right corner of the screen.
pointer_away() { xdotool mousemove 1900 1060; }

cp "$blank_exe" "$app/"

# ---- baseline: a blank Win32 program -----------------------------------------------------
say "starting the blank program on $DISPLAY${ns:+ in namespace $ns}"
start_program blank_window.exe
blank_pid=$started
wait_window "$blank_title" "$blank_pid"
find_pids blank_window.exe
measured_proc=$program_proc
ticks_per_s=$(getconf CLK_TCK)
# utime + stime of each pid, in clock ticks; a process gone meanwhile counts 0.
cpu_ticks() {
  local sum=0 pid f
  for pid in "$@"; do
    f=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # Fields after the command name, which is in parentheses and may hold spaces.
    f=${f##*) }
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}
# Prints "program server others xvfb seconds", CPU as per cent of one core over the stretch.
measure() {
  local t0 s0 o0 x0 w0 t1 s1 o1 x1 w1
  t0=$(cpu_ticks "$measured_proc") s0=$(cpu_ticks "$server_proc")
  o0=$(cpu_ticks $other_procs) x0=$(cpu_ticks $xvfb_pid)
  w0=$(date +%s%N)
  sleep "$seconds"
  t1=$(cpu_ticks "$measured_proc") s1=$(cpu_ticks "$server_proc")
  o1=$(cpu_ticks $other_procs) x1=$(cpu_ticks $xvfb_pid)
  w1=$(date +%s%N)
  awk -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v o=$((o1 - o0)) -v x=$((x1 - x0)) \
      -v hz="$ticks_per_s" -v ns=$((w1 - w0)) \
      'BEGIN { w = ns / 1e9; printf "%.2f %.2f %.2f %.2f %.1f\n",
               100*t/hz/w, 100*s/hz/w, 100*o/hz/w, 100*x/hz/w, w }'
}

window_origin() {  # the X window $1's left and top in $ox, $oy
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$1") || die "no geometry for window $1"
  ox=$(sed -n 's/^X=//p' <<<"$geometry")
  oy=$(sed -n 's/^Y=//p' <<<"$geometry")
}

say "waiting ${settle} s for the blank program to settle"
pointer_away
sleep "$settle"
say "measuring ${seconds} s: blank program, pointer away"
read -r blank_away_t blank_away_s _ _ blank_away_w < <(measure)
wid=$(windows_named "$blank_title" | head -1)
window_origin "$wid"
xdotool mousemove $((ox + 160)) $((oy + 100))
sleep 1
say "measuring ${seconds} s: blank program, pointer resting on it"
read -r blank_on_t blank_on_s _ _ blank_on_w < <(measure)
pointer_away
stop_blank() {
  kill "$blank_pid" 2>/dev/null
  wait "$blank_pid" 2>/dev/null || true
  blank_pid=
  for _ in $(seq 1 50); do [ -z "$(windows_named "$blank_title")" ] && break; sleep 0.1; done
}
stop_blank

# The same blank program asking to hear when the pointer leaves (TrackMouseEvent), as any
# hover look needs: what the system spends on that alone, for reading the toolbar's figure.
start_program blank_window.exe track
blank_pid=$started
wait_window "$blank_title" "$blank_pid"
find_pids blank_window.exe
measured_proc=$program_proc
sleep 2
wid=$(windows_named "$blank_title" | head -1)
window_origin "$wid"
xdotool mousemove $((ox + 150)) $((oy + 90))
xdotool mousemove $((ox + 160)) $((oy + 100))
sleep 1
say "measuring ${seconds} s: blank program tracking the pointer's leave, pointer on it"
read -r track_t track_s _ _ _ < <(measure)
pointer_away
stop_blank

# ---- the toolbar -------------------------------------------------------------------------
say "starting the toolbar"
start_program zorulua.exe
toolbar_pid=$started
wait_window "$toolbar_title" "$toolbar_pid"
find_pids zorulua.exe
measured_proc=$program_proc

# The toolbar's buttons, from the window's own size: at any DPI the boxes are the 96-DPI
# figures scaled by width / 265.
toolbar_point() {  # the middle of the glyph of the box whose 96-DPI left edge is $1
  local geometry w
  # Looked up afresh: Wine may have replaced the X window since start-up.
  wid=$(windows_named "$toolbar_title" | head -1)
  [ -n "$wid" ] || die "the toolbar window is gone"
  geometry=$(xdotool getwindowgeometry --shell "$wid") || die "no geometry for the toolbar"
  ox=$(sed -n 's/^X=//p' <<<"$geometry")
  oy=$(sed -n 's/^Y=//p' <<<"$geometry")
  w=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
  # 5 px left of the box's middle (box 37x40 at y 8), in the window's scale.
  px=$((ox + ($1 + 13) * w / 265))
  py=$((oy + 28 * w / 265))
}
click_button() {
  toolbar_point "$1"
  xdotool mousemove "$px" "$py" click 1
}

pointer_away
say "waiting ${settle} s for the start-up to settle"
sleep "$settle"

say "measuring ${seconds} s: toolbar, pointer away"
read -r idle_t idle_s idle_o idle_x idle_w < <(measure)

# On Log (button 3), which does nothing until clicked; its tooltip shows and goes again.
toolbar_point 96
xdotool mousemove "$px" "$py"
sleep 6
say "measuring ${seconds} s: toolbar, pointer resting on a button"
read -r on_t on_s on_o on_x on_w < <(measure)
pointer_away

say "pressing Script"
click_button 132
pointer_away
dlg=
for _ in $(seq 1 50); do
  dlg=$(windows_named "$dialog_title" | head -1)
  [ -n "$dlg" ] && break
  sleep 0.2
done
[ -n "$dlg" ] || die "the script dialog did not open"
# Let the dialog fill its file list and place itself first.
sleep 2
say "measuring ${seconds} s: toolbar, script dialog open"
read -r dlg_t dlg_s dlg_o dlg_x dlg_w < <(measure)
[ -n "$(windows_named "$dialog_title")" ] || die "the script dialog closed by itself"

say "closing the dialog and the toolbar"
dlg=$(windows_named "$dialog_title" | head -1)
xdotool windowfocus --sync "$dlg" key Escape 2>/dev/null || xdotool key Escape
for _ in $(seq 1 50); do
  [ -z "$(windows_named "$dialog_title")" ] && break
  sleep 0.1
done
[ -n "$(windows_named "$dialog_title")" ] && die "Escape did not close the dialog"
click_button 204
for _ in $(seq 1 100); do
  kill -0 "$toolbar_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$toolbar_pid" 2>/dev/null && die "the toolbar did not end on Exit"
wait "$toolbar_pid" || true
toolbar_pid=

printf 'per cent of one core, each stretch %s s\n' "$seconds"
row() { printf '%-28s %9s %9s %9s %9s %9s %9s\n' "$@"; }
row "" "blank" "blank" "blank+" "toolbar" "toolbar" "toolbar"
row "" "away" "on it" "tracking" "away" "on button" "dialog"
row "program" "$blank_away_t" "$blank_on_t" "$track_t" "$idle_t" "$on_t" "$dlg_t"
row "wineserver" "$blank_away_s" "$blank_on_s" "$track_s" "$idle_s" "$on_s" "$dlg_s"
row "  (Wine's other processes)" "-" "-" "-" "$idle_o" "$on_o" "$dlg_o"
[ -n "$xvfb_pid" ] && row "  (Xvfb)" "-" "-" "-" "$idle_x" "$on_x" "$dlg_x"
awk -v ba="$blank_away_t" -v bas="$blank_away_s" -v bo="$blank_on_t" -v bos="$blank_on_s" \
    -v ta="$idle_t" -v tas="$idle_s" -v to="$on_t" -v tos="$on_s" -v d="$dlg_t" -v ds="$dlg_s" \
    -v tr="$track_t" -v trs="$track_s" '
  function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
  BEGIN {
    b1 = ba + bas; b2 = bo + bos; t1 = ta + tas; t2 = to + tos; b3 = tr + trs
    printf "program + wineserver: blank %.2f%% / %.2f%% (away / on it); toolbar %.2f%% away, %.2f%% on a button, %.2f%% with the script dialog\n",
           b1, b2, t1, t2, d + ds
    printf "ratio toolbar / blank: pointer away %s, pointer on a button %s (against the blank program with the pointer on it)\n",
           ratio(t1, b1), ratio(t2, b2)
    printf "the blank program tracking the pointer leave: %.2f%%, %s of the plain one; toolbar on a button / it: %s\n",
           b3, ratio(b3, b2), ratio(t2, b3)
  }'
