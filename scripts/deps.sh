#!/usr/bin/env bash
# Makes sure the Debian packages that the builds, the tests and the demo need are present.
# As root it installs what is missing; otherwise it prints the one apt line to run.
set -euo pipefail
PKGS=(cmake ninja-build g++ pkg-config git python3 curl
      mingw-w64 g++-mingw-w64-x86-64-posix wine64 xvfb xcompmgr xdotool imagemagick
      fonts-wqy-microhei libasio-dev nlohmann-json3-dev libcurl4-openssl-dev
      liblua5.4-dev lua5.4 lua5.1 lua5.2 lua5.3 luajit lua-socket libmicrohttpd-dev
      liblua5.1-0-dev liblua5.2-dev liblua5.3-dev libluajit-5.1-dev
      googletest iproute2 procps clang
      libclang-rt-14-dev clang-format zlib1g-dev libz-mingw-w64-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
