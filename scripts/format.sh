#!/usr/bin/env bash
# clang-format over every C and C++ file git tracks (the repository's
# .clang-format). Usage: scripts/format.sh          rewrites the files
#                        scripts/format.sh --check  lists the files that
#                        differ and fails, writing nothing
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-format
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files checked"
else
  clang-format -i "${files[@]}"
fi
