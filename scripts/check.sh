#!/usr/bin/env bash
# The quick check while working: the format check, the Linux build and the Linux tests. The
# Windows build, the Wine tests, the sanitizers and the fuzz replay are left to make test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

format_and_linux_build
step "tests: linux"
ctest --preset linux -j "$jobs" || status=1
finish
