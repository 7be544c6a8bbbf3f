#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix the test command prepared
# (WINEPREFIX), quietly, and passes its exit code through.
set -u
: "${WINEPREFIX:?WINEPREFIX is not set: run the tests through 'make test'}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
