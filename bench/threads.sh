#!/usr/bin/env bash
# The threaded chunk reads side by side: whole-variable reads in process; the
# batch look-ups, the sampling path and the program's binary records with 1,
# 2, 4 and 8 threads against a plain C program that reads the whole variable
# with nc_get_var_float; the 1/30-degree grid with 10^7 positions against
# grdtrack; and the chunks read for positions in one 5 x 5 degree box.
# Usage: bench/threads.sh BUILD DATA [repetitions]   (called by bench/run.sh)
set -euo pipefail
build=$1
data=$2
reps=${3:-5}
bin=$build/bench
cli=$build/tools/brindlewick
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
[ -s "$data/fine.nc" ] && [ -s "$data/box_latlon.f32" ] || "$bin/bw_bench_make" --fine "$data"

# secs_rss CMD...: "median-seconds median-peak-KiB" of reps runs.
secs_rss() { "$bin/bw_timeit" "$reps" -- "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# The program on binary records: bash -c "$records" CLI GRID POSITIONS.
records='"$0" grid value "$1" --var z --lonlat --binary <"$2"'

"$bin/bw_read" "$data/grid.nc" z "$reps"
echo
echo "Threaded reads, 10^6 positions on grid.nc (2160 x 4320 float, deflated, 540 x 540 chunks):"
pts=$data/points_latlon.f32
read -r mem_nearest _ < <(secs_rss "$bin/bw_baseline" mem nearest "$data/grid.nc" "$pts" "$scratch/o")
read -r mem_bilinear _ < <(secs_rss "$bin/bw_baseline" mem bilinear "$data/grid.nc" "$pts" "$scratch/o")
have_cli=$([ -x "$cli" ] && echo yes || echo no)
table=("threads|nearest (s)|speed-up|/ whole-variable C|bilinear (s)|speed-up|/ whole-variable C|bw_grid_sample nearest, bilinear (s)|grid value --binary (s)")
declare -A near bil rec smp
for t in 1 2 4 8; do
  read -r near[$t] _ < <(BRINDLEWICK_THREADS=$t secs_rss "$bin/bw_lookup" batch nearest \
    "$data/grid.nc" "$pts" "$scratch/o")
  read -r bil[$t] _ < <(BRINDLEWICK_THREADS=$t secs_rss "$bin/bw_lookup" batch bilinear \
    "$data/grid.nc" "$pts" "$scratch/o")
  rec[$t]=n/a
  smp[$t]=n/a
  if [ -x "$bin/bw_sample" ]; then
    read -r sn _ < <(BRINDLEWICK_THREADS=$t secs_rss "$bin/bw_sample" nearest "$data/grid.nc" \
      "$pts" "$scratch/o")
    read -r sb _ < <(BRINDLEWICK_THREADS=$t secs_rss "$bin/bw_sample" bilinear "$data/grid.nc" \
      "$pts" "$scratch/o")
    smp[$t]="$sn, $sb"
  fi
  if [ "$have_cli" = yes ]; then
    read -r rec[$t] _ < <(BRINDLEWICK_THREADS=$t secs_rss bash -c "$records" "$cli" \
      "$data/grid.nc" "$data/points_lonlat.f64")
  fi
  table+=("$t|${near[$t]}|$(ratio "${near[1]}" "${near[$t]}")|$(ratio "${near[$t]}" "$mem_nearest")|${bil[$t]}|$(ratio "${bil[1]}" "${bil[$t]}")|$(ratio "${bil[$t]}" "$mem_bilinear")|${smp[$t]}|${rec[$t]}")
done
table+=("C, whole variable|$mem_nearest|||$mem_bilinear||||")
printf '%s\n' "${table[@]}" | column -t -s '|'
for m in nearest bilinear; do
  if [ $m = nearest ]; then r=$(ratio "${near[4]}" "$mem_nearest"); else r=$(ratio "${bil[4]}" "$mem_bilinear"); fi
  echo "  $m, 4 threads / whole-variable C = $r (target <= 0.5: $(awk -v r="$r" 'BEGIN { print (r <= 0.5 ? "met" : "NOT met") }'))"
done

echo
echo "1/30-degree grid (5400 x 10800 float, 540 x 540 chunks), 10^7 positions, nearest:"
fine=$data/fine.nc
rows=("run|seconds|peak RSS (KiB)")
read -r s k < <(secs_rss "$bin/bw_lookup" batch nearest "$fine" "$data/fine_latlon.f32" "$scratch/o")
rows+=("get_bylatlon_many, 64 MiB budget (tiles)|$s|$k")
read -r s k < <(BRINDLEWICK_GRID_BATCH_BYTES=$((512 << 20)) secs_rss "$bin/bw_lookup" batch nearest \
  "$fine" "$data/fine_latlon.f32" "$scratch/o")
rows+=("get_bylatlon_many, 512 MiB budget (one window)|$s|$k")
if [ "$have_cli" = yes ]; then
  read -r s k < <(secs_rss bash -c "$records" "$cli" "$fine" "$data/fine_lonlat.f64")
  rows+=("grid value --binary|$s|$k")
fi
read -r s k < <(secs_rss gmt grdtrack "$data/fine_lonlat.f64" "-G$fine?z" -nn -bi2d -bo3d \
  --GMT_HISTORY=false)
rows+=("gmt grdtrack -nn -bi2d -bo3d|$s|$k")
read -r s k < <(secs_rss "$bin/bw_baseline" mem nearest "$fine" "$data/fine_latlon.f32" "$scratch/o")
rows+=("C, whole variable (nc_get_var_float)|$s|$k")
printf '%s\n' "${rows[@]}" | column -t -s '|'

echo
echo "Positions in one 5 x 5 degree box (10-15 N, 20-25 E), 10^5 of them: chunks read"
for g in grid.nc fine.nc; do
  BW_LOOKUP_REPORT=1 "$bin/bw_lookup" batch bilinear "$data/$g" "$data/box_latlon.f32" "$scratch/o" \
    2>"$scratch/report"
  read -r _ _ _ _ _ _ _ _ _ chunks <"$scratch/report"
  echo "  $g: $chunks chunk(s) read; the box lies in 1 chunk of 540 x 540"
done
echo "Threads: BRINDLEWICK_THREADS (default: the cores available, at most 8); $(nproc) cores here."
