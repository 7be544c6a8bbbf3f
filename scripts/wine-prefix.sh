#!/usr/bin/env bash
# Makes a fresh Wine prefix at $1: Chinese fonts mapped to WenQuanYi, Wine's own window
# frames (Xvfb has no window manager). Needs DISPLAY.
set -euo pipefail
prefix=$1
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
reg=$(mktemp --suffix=.reg)
cat > "$reg.utf8" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"SimSun"="WenQuanYi Micro Hei"
"宋体"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"
; With no window manager under Xvfb, Wine waits 2 s on each hide or destroy of a managed window.
"Managed"="N"
REG
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$reg.utf8"; } > "$reg"
/usr/lib/wine/wine64 regedit "$reg" >/dev/null 2>&1 || true
rm -f "$reg" "$reg.utf8"
/usr/lib/wine/wineserver -w
