#!/usr/bin/env bash
# The project's own C++ sources in the style of the root .clang-format: rewritten in place,
# or with --check only reported (the test command's check: any difference fails it).
# Fuzz corpora are data, not sources, and stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:fuzz/corpus/**')
else
  mapfile -t files < <(find src win tools tests bench fuzz -path fuzz/corpus -prune -o \
                         \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
if [ "${1:-}" = --check ]; then
  if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "format check: the files above differ from .clang-format; run bash scripts/format.sh" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files as .clang-format has them"
else
  clang-format -i "${files[@]}"
fi
