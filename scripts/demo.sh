#!/usr/bin/env bash
# make demo: the toolbar (zorulua.exe under Wine) against the phone simulator, with a
# settings file that points at the simulator and at examples/hello.lua, so that a click on
# Run shows the script's log lines in the output window.
#
#   bash scripts/demo.sh              start everything; runs until the toolbar's Exit (or Ctrl+C)
#   bash scripts/demo.sh click BUTTON press run|stop|log|script|device|exit on the toolbar
#   bash scripts/demo.sh shot [FILE]  screenshot of the demo's display (default demo-shot.png)
#   bash scripts/demo.sh stop         stop a demo started from another terminal
#
# As root with `ip netns` at hand, the toolbar and the simulator live on a private network
# of two namespaces (10.77.0.1 and 10.77.0.2), so the Device button's broadcast never
# leaves the machine. Otherwise (or with ZORULUA_DEMO_NETWORK=loopback) both stay on
# loopback (127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
state=$root/build/demo
info=$state/info
# Names of this run's own, so that two demos (or two checkouts) never touch each other's.
ns_pc=zdemo$$-pc
ns_phone=zdemo$$-phone
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

say() { printf '\033[1mdemo:\033[0m %s\n' "$*"; }

load_info() {
  [ -f "$info" ] || { echo "no demo is running (no $info)" >&2; exit 1; }
  # shellcheck disable=SC1090
  . "$info"
}

# Each item is "left top" of a button's box in the toolbar's client area.
button_box() {
  case "$1" in
    run) echo 24 ;; stop) echo 60 ;; log) echo 96 ;; script) echo 132 ;;
    device) echo 168 ;; exit) echo 204 ;;
    *) echo "unknown button '$1' (run stop log script device exit)" >&2; exit 2 ;;
  esac
}

click() {
  load_info
  local left wid geometry x y
  left=$(button_box "$1")
  wid=$(DISPLAY=$display xdotool search --name '^脚本编辑工具栏$' | head -1)
  [ -n "$wid" ] || { echo "the toolbar is not on $display" >&2; exit 1; }
  geometry=$(DISPLAY=$display xdotool getwindowgeometry --shell "$wid")
  x=$(sed -n 's/^X=//p' <<<"$geometry")
  y=$(sed -n 's/^Y=//p' <<<"$geometry")
  # The middle of the glyph, which sits 5 px left of the box's middle.
  DISPLAY=$display xdotool mousemove $((x + left + 13)) $((y + 28)) click 1
}

shot() {
  load_info
  local file=${1:-demo-shot.png}
  import -display "$display" -window root "$file"
  say "screenshot of $display in $file"
}

cleanup() {
  set +e
  [ -f "$info" ] && . "$info"
  [ -n "${toolbar_pid:-}" ] && kill "$toolbar_pid" 2>/dev/null
  [ -n "${prefix:-}" ] && [ -d "${prefix:-}" ] && WINEPREFIX=$prefix $wineserver -k 2>/dev/null
  [ -n "${phone_pid:-}" ] && kill "$phone_pid" 2>/dev/null
  # Only what this run made itself, as its info file lists it.
  for ns in ${made_namespaces:-}; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -n "${made_namespaces:-}" ] && rmdir /etc/netns 2>/dev/null
  [ -n "${xcompmgr_pid:-}" ] && kill "$xcompmgr_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -f "$info"
}

case "${1:-start}" in
  click) shift; click "${1:?which button?}"; exit 0 ;;
  shot) shift; shot "${1:-}"; exit 0 ;;
  stop) [ -f "$info" ] && cleanup && say "stopped"; exit 0 ;;
  start) ;;
  *) sed -n '2,14p' "$0"; exit 2 ;;
esac

if [ -f "$info" ]; then
  echo "a demo seems to run already ($info); 'bash scripts/demo.sh stop' ends it" >&2
  exit 1
fi

# ---- build -----------------------------------------------------------------------------
bash scripts/deps.sh
say "building the phone simulator (Linux) and zorulua.exe (Windows)"
cmake --preset linux >/dev/null
cmake --build --preset linux --target zorulua-phone
cmake --preset windows >/dev/null
cmake --build --preset windows --target zorulua
phone=$root/build/linux/tools/phone/zorulua-phone

# ---- where it runs -------------------------------------------------------------------
mode=loopback
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && ip netns list >/dev/null 2>&1; then
  mode=netns
fi
# ZORULUA_DEMO_NETWORK=loopback keeps a root user on loopback too.
case "${ZORULUA_DEMO_NETWORK:-}" in
  loopback) mode=loopback ;;
  netns) [ "$mode" = netns ] || { echo "namespaces need root and ip netns" >&2; exit 1; } ;;
  "") ;;
  *) echo "ZORULUA_DEMO_NETWORK is loopback or netns" >&2; exit 2 ;;
esac

rm -rf "$state"
mkdir -p "$state/app" "$state/examples" "$state/phone-scripts"
cp build/windows/win/zorulua.exe "$state/app/"
cp examples/*.lua "$state/examples/"
cp -r examples/project "$state/examples/"
prefix=$state/wineprefix
: >"$info"
trap 'cleanup' EXIT
trap 'exit 130' INT TERM
remember() { printf '%s=%q\n' "$1" "$2" >>"$info"; }
remember mode "$mode"
remember prefix "$prefix"

in_pc() { if [ "$mode" = netns ]; then ip netns exec "$ns_pc" "$@"; else "$@"; fi; }

if [ "$mode" = netns ]; then
  pc_ip=10.77.0.1
  phone_ip=10.77.0.2
  say "a private network: namespace $ns_pc ($pc_ip) <-> $ns_phone ($phone_ip)"
  ip netns add "$ns_pc"
  remember made_namespaces "$ns_pc"
  ip netns add "$ns_phone"
  remember made_namespaces "$ns_pc $ns_phone"
  # Temporary names for the pair, unique to this run, until each end is inside its host.
  ip link add "zd$$a" type veth peer name "zd$$b"
  ip link set "zd$$a" netns "$ns_pc" name eth0
  ip link set "zd$$b" netns "$ns_phone" name eth0
  ip -n "$ns_pc" addr add $pc_ip/24 broadcast 10.77.0.255 dev eth0
  ip -n "$ns_phone" addr add $phone_ip/24 broadcast 10.77.0.255 dev eth0
  for ns in "$ns_pc" "$ns_phone"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    # Without it a send to 255.255.255.255 fails with "network unreachable".
    ip -n "$ns" route add 255.255.255.255/32 dev eth0
  done
  # Inside the toolbar's namespace the host name resolves to its one address there.
  mkdir -p "/etc/netns/$ns_pc"
  printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$pc_ip" "$(hostname)" >"/etc/netns/$ns_pc/hosts"
  phone_bind=0.0.0.0  # all of the phone namespace's own interfaces, nothing else
else
  phone_ip=127.0.0.1
  phone_bind=127.0.0.1
fi

# ---- the display ---------------------------------------------------------------------
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    if [ -e /tmp/.X11-unix/X$n ]; then display=:$n; break; fi
    kill $xvfb_pid 2>/dev/null || true
    xvfb_pid=
  done
  [ -n "${display:-}" ] || { echo "no free X display for Xvfb" >&2; exit 1; }
  remember xvfb_pid "$xvfb_pid"
  # Layered windows (the toolbar's rounded ends) need a compositor under Xvfb.
  xcompmgr -d "$display" >/dev/null 2>&1 &
  remember xcompmgr_pid $!
  say "started Xvfb on $display (no DISPLAY was set)"
else
  display=$DISPLAY
fi
remember display "$display"

# ---- the phone simulator -------------------------------------------------------------
say "starting the phone simulator at $phone_ip:46952"
phone_args=(--bind "$phone_bind" --script-dir "$state/phone-scripts" --name "演示手机")
# Started directly (not through a function, whose subshell would get the pid), so that
# the pid kept is the simulator's own: "ip netns exec" execs it.
if [ "$mode" = netns ]; then
  ip netns exec "$ns_phone" "$phone" "${phone_args[@]}" >"$state/phone.log" 2>&1 &
else
  "$phone" "${phone_args[@]}" >"$state/phone.log" 2>&1 &
fi
phone_pid=$!
remember phone_pid "$phone_pid"
for _ in $(seq 1 50); do
  grep -q . "$state/phone.log" 2>/dev/null && break
  kill -0 "$phone_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$phone_pid" 2>/dev/null; then
  echo "the simulator did not start:" >&2
  cat "$state/phone.log" >&2
  exit 1
fi

# ---- the settings file beside the exe ------------------------------------------------
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# ZORULUA_DEMO_SCRIPT=project/main.lua runs the example project instead; ZORULUA_DEMO_EDITOR
# (notepad.exe, say) is the editor a double-click on an error line opens.
script_win=$(winpath "$state/examples/${ZORULUA_DEMO_SCRIPT:-hello.lua}")
folder_win=$(winpath "$state/examples")
# Without ZORULUA_DEMO_EDITOR "编辑器" names no program, so no editor starts; with no editor
# window the toolbar runs the script of "脚本".
printf '[设置]\r\n编辑器=%s\r\n脚本=%s\r\n设备=%s\r\n脚本目录=%s\r\n编辑器名称=Sublime Text\r\n' \
  "${ZORULUA_DEMO_EDITOR:-}" "$script_win" "$phone_ip" "$folder_win" |
  iconv -f UTF-8 -t CP936 >"$state/app/脚本编辑工具条.ini"

# ---- the toolbar under Wine ----------------------------------------------------------
say "making a Wine prefix (about 15 s)"
# The prefix's first Wine process starts its wineserver; in the namespace, so that Wine
# sees that namespace's network.
in_pc env DISPLAY="$display" bash scripts/wine-prefix.sh "$prefix"
say "starting the toolbar"
(cd "$state/app" &&
  in_pc env DISPLAY="$display" WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" zorulua.exe) \
  >"$state/toolbar.log" 2>&1 &
toolbar_pid=$!
remember toolbar_pid "$toolbar_pid"

for _ in $(seq 1 100); do
  DISPLAY=$display xdotool search --name '^脚本编辑工具栏$' >/dev/null 2>&1 && break
  sleep 0.2
done

cat <<EOF

  The toolbar runs on display $display ($mode), the phone simulator at $phone_ip:46952.
  Click Run (the triangle) and the output window shows the lines of examples/hello.lua;
  the simulator's console is in $state/phone.log.

  Without a screen of your own (Xvfb):
    bash scripts/demo.sh click run        # run stop log script device exit
    bash scripts/demo.sh shot shot.png    # then look at shot.png
  To stop: the toolbar's Exit button (the cross), Ctrl+C here, or
    bash scripts/demo.sh stop
  Everything started is ended then: the toolbar, the simulator$( [ "$mode" = netns ] && printf ', the namespaces')$( [ -n "${xvfb_pid:-}" ] && printf ', Xvfb').

EOF
wait "$toolbar_pid" || true
say "the toolbar has ended; cleaning up"
