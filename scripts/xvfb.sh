#!/usr/bin/env bash
# Starts Xvfb (and a compositor, for layered windows) on a free display; prints the display.
# The ids of the two processes go to stderr, so that whoever started them can end exactly
# these and no other display's. With --pids the one line on stdout is "DISPLAY XVFB_PID
# XCOMPMGR_PID", for scripts:  read -r display xvfb xcomp < <(bash scripts/xvfb.sh --pids)
set -euo pipefail
pids=0
[ "${1:-}" = --pids ] && pids=1
for n in $(seq 90 160); do
  { [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; } && continue
  Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
  sleep 0.2
  # Another run may have taken the same number at the same moment: only our own server counts.
  kill -0 $pid 2>/dev/null || continue
  [ -e /tmp/.X11-unix/X$n ] || { kill $pid 2>/dev/null || true; continue; }
  xcompmgr -d :$n >/dev/null 2>&1 &
  comp=$!
  echo "xvfb.sh: display :$n, Xvfb pid $pid, xcompmgr pid $comp" >&2
  if [ $pids = 1 ]; then echo ":$n $pid $comp"; else echo ":$n"; fi
  exit 0
done
echo "no free X display" >&2
exit 1
