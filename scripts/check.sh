#!/usr/bin/env bash
# The quick check while working: the format check, the Linux build and the Linux tests. The
# Windows build, the Wine tests, the sanitizers and the fuzz replay are left to make test.
# JOBS=N caps the parallel jobs (default: the processors this run may use).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
status=0
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

bash scripts/deps.sh

step "format check (clang-format)"
bash scripts/format.sh --check || status=1
step "configure and build: linux"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
step "tests: linux"
ctest --preset linux -j "$jobs" || status=1
step "done: $([ $status = 0 ] && echo passed || echo FAILED)"
exit $status
