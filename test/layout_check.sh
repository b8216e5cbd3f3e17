#!/usr/bin/env bash
# Every path docs/LAYOUT.md names in backticks exists in the tree: a path
# with a folder part, or a file name with an extension, looked up from the
# top of the tree (a bare file name anywhere in it).
# Usage: test/layout_check.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
missing=0
while read -r p; do
  p=${p%/}
  case "$p" in
    *'<'* | *'*'* | *' '* | -* | *=* | *'('*) continue ;;  # patterns, options, calls
  esac
  if [[ "$p" == */* ]]; then
    [ -e "$p" ] && continue
  elif [[ "$p" == *.* ]]; then
    [ -n "$(git ls-files -- "*/$p" "$p" 2>/dev/null | head -1)" ] && continue
    find . -name "$p" -not -path './build*' | grep -q . && continue
  else
    continue
  fi
  echo "docs/LAYOUT.md names $p, which is not in the tree" >&2
  missing=1
done < <(grep -o '`[^`]*`' docs/LAYOUT.md | tr -d '`' |
  grep -E '^[A-Za-z0-9_./-]+$' | grep -E '/|\.(c|cpp|h|sh|md|txt|py|cdl|json|in)$' | sort -u)
[ $missing -eq 0 ] && echo "docs/LAYOUT.md: every named path exists"
exit $missing
