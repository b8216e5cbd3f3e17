#!/usr/bin/env bash
# The threaded chunk reads side by side: whole-variable reads in process; the
# batch look-ups, the sampling path and the program's binary records with 1,
# 2, 4 and 8 threads, each pinned to that many cores (from core
# BW_BENCH_CORE0, default 4 on a machine of 12 cores or more, else 0), against
# a plain C program that reads the whole variable with nc_get_var_float, run
# in the same interleaved rounds on the same cores; the 1/30-degree grid with 10^7 positions against
# grdtrack; and the chunks read for positions in one 5 x 5 degree box.
# Usage: bench/threads.sh BUILD DATA [repetitions]   (called by bench/run.sh)
set -eEuo pipefail
trap 'echo "bench/threads.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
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
echo "each thread count pinned to that many cores, its single-thread C side in the same rounds"
echo "(interleaved; ratio per round, median (min-max)); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
pts=$data/points_latlon.f32
have_cli=$([ -x "$cli" ] && echo yes || echo no)
ncpu=$(nproc)
first=${BW_BENCH_CORE0:-$([ "$ncpu" -ge 12 ] && echo 4 || echo 0)}
# per NAME PEER: "median (min-max)" of the per-round ratios in $scratch/r.txt.
per() {
  awk -v a="$1" -v b="$2" '$2 == a { x[$1] = $3 } $2 == b { y[$1] = $3 }
    END { n = 0; for (r in x) if (r in y) q[++n] = x[r] / y[r]
          for (i = 2; i <= n; i++) { t = q[i]; for (j = i - 1; j >= 1 && q[j] > t; j--) q[j + 1] = q[j]; q[j + 1] = t }
          if (n == 0) { print "n/a"; exit }
          printf "%.3f (%.3f-%.3f)", n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2, q[1], q[n] }' "$scratch/r.txt"
}
med() {
  awk -v a="$1" '$2 == a { print $3 }' "$scratch/r.txt" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else print "n/a" }'
}
table=("threads (cores)|nearest (s)|/ C nearest|bilinear (s)|/ C bilinear|bw_grid_sample nearest (s)|/ C nearest|grid value --binary (s)|/ C nearest")
for t in 1 2 4 8; do
  [ $((first + t)) -le "$ncpu" ] || continue
  cores="$first-$((first + t - 1))"
  e=(env BRINDLEWICK_THREADS=$t)
  jobs=(c_n /dev/null "$bin/bw_baseline" mem nearest "$data/grid.nc" "$pts" "$scratch/o" ::
        c_b /dev/null "$bin/bw_baseline" mem bilinear "$data/grid.nc" "$pts" "$scratch/o" ::
        lk_n /dev/null "${e[@]}" "$bin/bw_lookup" batch nearest "$data/grid.nc" "$pts" "$scratch/o" ::
        lk_b /dev/null "${e[@]}" "$bin/bw_lookup" batch bilinear "$data/grid.nc" "$pts" "$scratch/o")
  [ -x "$bin/bw_sample" ] &&
    jobs+=(:: smp_n /dev/null "${e[@]}" "$bin/bw_sample" nearest "$data/grid.nc" "$pts" "$scratch/o")
  [ "$have_cli" = yes ] &&
    jobs+=(:: rec "$data/points_lonlat.f64" "${e[@]}" "$cli" grid value "$data/grid.nc" --var z --lonlat --binary)
  taskset -c "$cores" "$bin/bw_rounds" "$reps" "${jobs[@]}" >"$scratch/r.txt"
  table+=("$t ($cores)|$(med lk_n)|$(per lk_n c_n)|$(med lk_b)|$(per lk_b c_b)|$(med smp_n)|$(per smp_n c_n)|$(med rec)|$(per rec c_n)")
done
printf '%s\n' "${table[@]}" | column -t -s '|'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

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
