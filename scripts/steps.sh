# Sourced by test.sh and check.sh: the job count, the step banners and the steps both begin
# with. JOBS=N caps the parallel jobs (default: the processors this run may use).
jobs=${JOBS:-$(nproc)}
status=0
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

# Installs what is missing, checks the format and builds the linux preset.
format_and_linux_build() {
  bash scripts/deps.sh
  step "format check (clang-format)"
  bash scripts/format.sh --check || status=1
  step "configure and build: linux"
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "$jobs"
}

finish() {
  step "done: $([ $status = 0 ] && echo passed || echo FAILED)"
  exit $status
}
