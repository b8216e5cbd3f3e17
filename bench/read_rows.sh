#!/usr/bin/env bash
# Whole-variable reads of chunks larger than the read budget, in the chunk
# reader's form and in the simpler forms it was measured against: median
# seconds and median peak resident memory (KiB) of the whole process, 4320 x
# 8640 floats stored shuffled and deflated as one chunk and as 2 x 2 chunks.
# Usage: bench/read_rows.sh BUILD DATA [repetitions]   (called by large_chunks.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
build=$1
data=$2
reps=${3:-5}
bin=$build/bench
[ -s "$data/one_chunk.nc" ] && [ -s "$data/four_chunks.nc" ] ||
  "$bin/bw_bench_make" --large-chunks "$data"
echo "Whole-variable reads of chunks larger than the budget (median of $reps; seconds, KiB):"
printf '%-12s %-18s %-18s %-18s %s\n' storage "reader" "hdf5-isal" "hdf5-zlib" netcdf
for grid in one_chunk four_chunks; do
  row=()
  sums=()
  for form in reader hdf5-isal hdf5-zlib netcdf; do
    read -r s k < <("$bin/bw_timeit" "$reps" -- "$bin/bw_read_forms" "$form" "$data/$grid.nc" z)
    row+=("$(printf '%.3f, %d' "$s" "$k")")
    sums+=("$("$bin/bw_read_forms" "$form" "$data/$grid.nc" z)")
  done
  for s in "${sums[@]}"; do
    [ "$s" = "${sums[0]}" ] || { echo "answers differ on $grid" >&2; exit 1; }
  done
  printf '%-12s %-18s %-18s %-18s %s\n' "$grid" "${row[@]}"
done
