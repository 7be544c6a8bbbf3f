#!/usr/bin/env bash
# Starts Xvfb (and a compositor, for layered windows) on a free display; prints the display.
set -euo pipefail
for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
  [ -e /tmp/.X11-unix/X$n ] || continue
  xcompmgr -d :$n >/dev/null 2>&1 &
  echo ":$n"
  exit 0
done
echo "no free X display" >&2
exit 1
