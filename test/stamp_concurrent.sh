#!/usr/bin/env bash
# Runs pairs of "brindlewick stamp --history" on one file at the same time
# (both crash-safe, both in place, and one of each) and counts the pairs
# whose history lacks either entry. Prints the counts; exits 1 on any loss.
# Usage: stamp_concurrent.sh BRINDLEWICK PAIRS
set -uo pipefail
bw=$1 pairs=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/bw-pairs-XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf 'netcdf f {\ndimensions:\n\tx = 100000 ;\nvariables:\n\tfloat v(x) ;\n\n// global attributes:\n\t\t:history = "made." ;\ndata:\n v = 1, 2, 3 ;\n}\n' > "$dir/f.cdl"
ncgen -4 -o "$dir/orig.nc" "$dir/f.cdl" || exit 2
modes=("" "" "--in-place" "--in-place" "" "--in-place")
lost=0 failed=0
for ((i = 0; i < pairs; i++)); do
  m=$((i % 3 * 2))
  cp "$dir/orig.nc" "$dir/f.nc"
  "$bw" stamp --history ${modes[m]} --doi first "$dir/f.nc" 2> /dev/null &
  a=$!
  "$bw" stamp --history ${modes[m + 1]} --doi second "$dir/f.nc" 2> /dev/null &
  b=$!
  wait "$a" || failed=$((failed + 1))
  wait "$b" || failed=$((failed + 1))
  # The history holds one entry per line (ncdump may split it over lines).
  h=$(ncdump -h "$dir/f.nc")
  if [[ "$h" != *"--doi first"* || "$h" != *"--doi second"* ]]; then lost=$((lost + 1)); fi
done
echo "concurrent stamp pairs: $pairs, history entries lost in $lost, failed runs $failed"
[ "$lost" -eq 0 ] && [ "$failed" -eq 0 ]
