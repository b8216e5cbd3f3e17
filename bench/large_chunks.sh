#!/usr/bin/env bash
# Batch look-ups on variables stored in chunks larger than the budget, against
# the loop of single look-ups: 2000 bilinear positions on a 4320 x 8640 float
# grid stored as one chunk and as 2 x 2 chunks, at the default budget and at
# the smallest (16 KiB); median seconds and median peak resident memory of
# the whole process.
# Usage: bench/large_chunks.sh BUILD DATA [repetitions]   (called by bench/run.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
build=$1
data=$2
reps=${3:-5}
bin=$build/bench
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
[ -s "$data/one_chunk.nc" ] && [ -s "$data/four_chunks.nc" ] && [ -s "$data/large_latlon.f32" ] ||
  "$bin/bw_bench_make" --large-chunks "$data"

pts=$data/large_latlon.f32
echo "Batch look-ups on large chunks: 2000 bilinear positions, 4320 x 8640 float grid (median of $reps):"
printf '%-14s %-8s %-22s %-22s %s\n' storage budget "batch (s, KiB)" "single loop (s, KiB)" ratio
for grid in one_chunk four_chunks; do
  for budget in default 16384; do
    env=()
    [ "$budget" = default ] || env=(BRINDLEWICK_GRID_BATCH_BYTES="$budget")
    read -r bs bk < <(env "${env[@]}" "$bin/bw_timeit" "$reps" -- "$bin/bw_lookup" batch bilinear \
      "$data/$grid.nc" "$pts" "$scratch/batch.bin")
    read -r ss sk < <("$bin/bw_timeit" "$reps" -- "$bin/bw_lookup" single bilinear \
      "$data/$grid.nc" "$pts" "$scratch/single.bin")
    cmp -s "$scratch/batch.bin" "$scratch/single.bin" || { echo "answers differ on $grid" >&2; exit 1; }
    awk -v g="$grid" -v b="$budget" -v bs="$bs" -v bk="$bk" -v ss="$ss" -v sk="$sk" \
      'BEGIN { printf "%-14s %-8s %-22s %-22s %.2f\n", g, b, sprintf("%.3f, %d", bs, bk),
                 sprintf("%.3f, %d", ss, sk), bs / ss }'
  done
done

# The reader's own forms for such chunks, side by side with the simpler ones.
bash "$(dirname "$0")/read_rows.sh" "$build" "$data" "$reps"
