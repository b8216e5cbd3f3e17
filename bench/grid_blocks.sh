#!/usr/bin/env bash
# The two grid paths on large chunks, side by side: 2000 bilinear positions
# on a 4320 x 8640 float grid stored as one deflated chunk, as 2 x 2 chunks
# and in one-row chunks, through the sampling path (bw_grid_sample, what
# `grid value` runs), the classic batch (interp_gridvar_many) and the loop
# of single look-ups (interp_gridvar); median seconds and median peak
# resident memory of the whole process, and the chunks each call read.
# Usage: bench/grid_blocks.sh BUILD DATA [repetitions]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
build=$1
data=$2
reps=${3:-5}
bin=$build/bench
[ -s "$data/one_chunk.nc" ] && [ -s "$data/four_chunks.nc" ] && [ -s "$data/large_latlon.f32" ] ||
  "$bin/bw_bench_make" --large-chunks "$data"
[ -s "$data/one_row_chunks.nc" ] ||
  nccopy -d1 -s -c lat/1,lon/8640 "$data/one_chunk.nc" "$data/one_row_chunks.nc"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

pts=$data/large_latlon.f32
# reads PROGRAM ARGS...: the chunks read, from the program's report line.
reads() { BW_LOOKUP_REPORT=1 "$@" 2>&1 >/dev/null | awk '{ print $NF }'; }
echo "Grid paths on large chunks: 2000 bilinear positions, 4320 x 8640 float grid (median of $reps):"
printf '%-16s %-24s %-24s %-24s %-14s %s\n' storage "bw_grid_sample (s, KiB)" "batch (s, KiB)" \
  "single loop (s, KiB)" "sample/batch" "chunk reads (sample, batch)"
for grid in one_chunk four_chunks one_row_chunks; do
  f=$data/$grid.nc
  read -r ps pk < <("$bin/bw_timeit" "$reps" -- "$bin/bw_sample" bilinear "$f" "$pts" "$scratch/s.bin")
  read -r bs bk < <("$bin/bw_timeit" "$reps" -- "$bin/bw_lookup" batch bilinear "$f" "$pts" \
    "$scratch/b.bin")
  read -r ss sk < <("$bin/bw_timeit" "$reps" -- "$bin/bw_lookup" single bilinear "$f" "$pts" \
    "$scratch/l.bin")
  cmp -s "$scratch/b.bin" "$scratch/l.bin" || { echo "batch and loop differ on $grid" >&2; exit 1; }
  pr=$(reads "$bin/bw_sample" bilinear "$f" "$pts" "$scratch/s.bin")
  br=$(reads "$bin/bw_lookup" batch bilinear "$f" "$pts" "$scratch/b.bin")
  awk -v g="$grid" -v ps="$ps" -v pk="$pk" -v bs="$bs" -v bk="$bk" -v ss="$ss" -v sk="$sk" \
    -v pr="$pr" -v br="$br" \
    'BEGIN { printf "%-16s %-24s %-24s %-24s %-14.2f %s, %s\n", g, sprintf("%.3f, %d", ps, pk),
               sprintf("%.3f, %d", bs, bk), sprintf("%.3f, %d", ss, sk), ps / bs, pr, br }'
done
