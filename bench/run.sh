#!/usr/bin/env bash
# Side-by-side benchmarks of the library against its peers (GMT grdtrack,
# ncdump, ncgen) and against bare netCDF-C programs, on the same files and
# positions. Installs the peers, builds the benchmarks, makes the input files
# and prints a table of medians, ratios and peak resident memory.
# Usage: bench/run.sh [repetitions]   (default 5)
# Settings (environment): BW_BENCH_BUILD (build folder, default build-bench),
# BW_BENCH_DATA (input files, default $BW_BENCH_BUILD/data),
# BW_BENCH_POINTS (number of positions, default 1000000),
# BW_BENCH_CORES (cores of the program rows, default 4 of them: 4-7, or all
# when fewer), BW_BENCH_CORES2 (the 2-core rows, default 8,9 or 0,1),
# BW_BENCH_ROUNDS_LARGE (rounds of the 10^7-record rows on the 1/30-degree
# grid, default 2), BW_BENCH_ONLY=program (only the grid program rows).
set -eEuo pipefail
# A failing step says where and what, whatever swallowed its message.
trap 'echo "bench/run.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
reps=${1:-5}
build=${BW_BENCH_BUILD:-build-bench}
data=${BW_BENCH_DATA:-$build/data}
npoints=${BW_BENCH_POINTS:-1000000}

bash scripts/deps.sh gmt libbenchmark-dev
mkdir -p "$build"
cmake --preset bench -B "$build" >"$build/bench-cmake.log" 2>&1 ||
  { cat "$build/bench-cmake.log"; exit 1; }
cmake --build "$build" -j "${BW_BENCH_JOBS:-6}" >"$build/bench-build.log" 2>&1 ||
  { cat "$build/bench-build.log"; exit 1; }
bin=$build/bench
mkdir -p "$data"
if [ ! -s "$data/points_lonlat.f64" ] ||
   [ "$(stat -c %s "$data/points_lonlat.f64")" -ne $((npoints * 16)) ]; then
  echo "Making the input files in $data ..."
  "$bin/bw_bench_make" "$data" "$npoints"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

have() { [ -x "$bin/$1" ]; }
# time_cmd NAME CMD...: median seconds and median peak RSS (KiB) of REPS runs.
declare -A secs rss
time_cmd() {
  local name=$1
  shift
  read -r secs[$name] rss[$name] < <("$bin/bw_timeit" "$reps" -- "$@")
}

rows=()
# row LABEL OURS PEER TARGET: one comparison, ratio = ours / peer.
row() {
  local label=$1 ours=$2 peer=$3 target=$4
  if [ -z "${secs[$ours]:-}" ] || [ -z "${secs[$peer]:-}" ]; then
    rows+=("$label|${secs[$ours]:-n/a}|${secs[$peer]:-n/a}|n/a|<= $target|not run|${rss[$ours]:-}|${rss[$peer]:-}")
    return
  fi
  local ratio met
  ratio=$(awk -v a="${secs[$ours]}" -v b="${secs[$peer]}" 'BEGIN { printf "%.3f", a / b }')
  met=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t ? "yes" : "NO") }')
  rows+=("$label|${secs[$ours]}|${secs[$peer]}|$ratio|<= $target|$met|${rss[$ours]:-}|${rss[$peer]:-}")
}

# The grid program as users run it, on 4 cores and on 2 (bench/program.sh):
# pinned, interleaved round by round, per-round ratios, the load around it.
ncpu=$(nproc)
cores4=${BW_BENCH_CORES:-$([ "$ncpu" -ge 8 ] && echo 4-7 || echo "0-$((ncpu - 1))")}
cores2=${BW_BENCH_CORES2:-$([ "$ncpu" -ge 10 ] && echo 8,9 || echo 0,1)}
program_rows() {
  [ -x "$build/tools/brindlewick" ] || { echo "no $build/tools/brindlewick: grid program rows not run"; return; }
  bash bench/program.sh "$build" "$data" "$reps" "$cores4" "${BW_BENCH_ROUNDS_LARGE:-2}"
  echo
  bash bench/program.sh "$build" "$data" "$reps" "$cores2" "${BW_BENCH_ROUNDS_LARGE:-2}"
}
if [ "${BW_BENCH_ONLY:-}" = program ]; then
  [ -s "$data/fine.nc" ] || "$bin/bw_bench_make" --fine "$data"
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $ncpu cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB; $(date -u '+%Y-%m-%d %H:%M UTC')"
  program_rows
  exit 0
fi

echo "Whole-process runs ($reps repetitions each, medians) ..."
pts=$data/points_latlon.f32
for m in nearest bilinear; do
  gm=$([ $m = nearest ] && echo nn || echo nl)
  time_cmd "gmt_$m" gmt grdtrack "$data/points_lonlat.f32" "-G$data/grid.nc?z" "-$gm" \
    -bi2f -bo3f -Ve
  time_cmd "mem_$m" "$bin/bw_baseline" mem $m "$data/grid.nc" "$pts" "$scratch/mem.bin"
  if have bw_lookup; then
    time_cmd "batch_$m" "$bin/bw_lookup" batch $m "$data/grid.nc" "$pts" "$scratch/batch.bin"
  fi
  if have bw_sample; then
    time_cmd "sample_$m" "$bin/bw_sample" $m "$data/grid.nc" "$pts" "$scratch/sample.bin"
    # The same positions in calls of 2^16: the handle keeps its blocks.
    time_cmd "sample_blocks_$m" "$bin/bw_sample" $m "$data/grid.nc" "$pts" "$scratch/sample.bin" 65536
  fi
done
time_cmd ncdump ncdump -h "$data/groups.nc"
time_cmd walk "$bin/bw_baseline" walk "$data/groups.nc"
have bw_list && time_cmd list "$bin/bw_list" "$data/groups.nc"
time_cmd ncgen ncgen -4 -o "$scratch/ncgen.nc" "$data/template.cdl"
have bw_create && time_cmd create "$bin/bw_create" "$data/template.cdl" "$scratch/create.nc"

row "batch nearest, 10^6 positions vs grdtrack -nn" batch_nearest gmt_nearest 1
row "batch nearest vs whole variable in memory (C)" batch_nearest mem_nearest 3
row "batch bilinear, 10^6 positions vs grdtrack -nl" batch_bilinear gmt_bilinear 1
row "batch bilinear vs whole variable in memory (C)" batch_bilinear mem_bilinear 3
row "bw_grid_sample nearest vs get_bylatlon_many" sample_nearest batch_nearest 1.2
row "bw_grid_sample bilinear vs interp_gridvar_many" sample_bilinear batch_bilinear 1.2
row "bw_grid_sample nearest, calls of 2^16 vs one call" sample_blocks_nearest sample_nearest 1.1
row "bw_grid_sample bilinear, calls of 2^16 vs one call" sample_blocks_bilinear sample_bilinear 1.1
row "load_grp_nc+print_grp_nc vs ncdump -h" list ncdump 1
row "load_grp_nc+print_grp_nc vs bare C walk" list walk 1.1
row "cdlCreate, 2000 variables vs ncgen -4" create ncgen 1

# In-process comparisons: Google Benchmark medians (real time per iteration).
if have bw_bench_grid; then
  # Repetitions of the benchmarks run interleaved in random order, so that
  # drift in the machine's load falls on both sides of a comparison alike.
  greps=$((reps * 2))
  echo "In-process runs (Google Benchmark, $greps interleaved repetitions) ..."
  BW_BENCH_DATA=$data "$bin/bw_bench_grid" --benchmark_repetitions="$greps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv \
    >"$scratch/gbench.csv" 2>/dev/null
  while IFS=, read -r name t; do
    secs[$name]=$t
  done < <(awk -F, '$1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1);
                    u = $5; gsub(/"/, "", u); s = (u == "ms") ? 1e-3 : (u == "us") ? 1e-6 : (u == "ns") ? 1e-9 : 1;
                    printf "%s,%.6f\n", $1, $3 * s }' "$scratch/gbench.csv")
  row "get_bylatlon vs nc_get_var1_double loop (10^5)" BM_get_bylatlon BM_bare_var1 1.1
  row "interp_gridvar vs four bare reads (10^5)" BM_interp_gridvar BM_bare_var1_x4 1.1
  row "get_grid_area 30x20 deg vs one nc_get_vara_float" BM_get_grid_area BM_bare_vara_float 1.1
  row "get_grid_area across 180 deg vs not across" BM_get_grid_area_seam BM_get_grid_area 1.2
fi

if have bw_lookup; then
  for m in nearest bilinear; do
    BW_LOOKUP_REPORT=1 "$bin/bw_lookup" batch $m "$data/grid.nc" "$pts" "$scratch/batch.bin" \
      2>"$scratch/report.txt"
    # "rss_before_kib B peak_kib P answered N call_s S chunks C"
    read -r _ before _ peak _ answered _ _ _ _ <"$scratch/report.txt"
    echo "batch $m: resident before the call ${before} KiB, peak ${peak} KiB (growth $((peak - before)) KiB), $answered positions answered"
  done
fi

echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB; $(uname -sr)"
echo "Seconds are medians of $reps runs (whole process: start, open and output included),"
echo "or of $((reps * 2)) interleaved Google Benchmark repetitions (in-process: one iteration)."
# The budget as the library defines it (BW_GRID_BATCH_BYTES), or as the
# environment sets it for these runs.
budget=${BRINDLEWICK_GRID_BATCH_BYTES:-$("$bin/bw_lookup" budget)}
echo "Peak RSS in KiB (whole-process runs only). Batch budget: $((budget / 1048576)) MiB (BRINDLEWICK_GRID_BATCH_BYTES)."
printf '%s\n' "comparison|ours (s)|peer (s)|ratio|target|met|ours RSS|peer RSS" "${rows[@]}" |
  awk -F'|' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
               if (NF > nf) nf = NF }
             END { for (r = 1; r <= NR; r++) { line = ""
                     for (i = 1; i <= nf; i++) line = line sprintf(i < nf ? "%-" w[i] "s  " : "%s", cell[r, i])
                     print line } }'

echo
[ -s "$data/fine.nc" ] || "$bin/bw_bench_make" --fine "$data"
program_rows

# The threaded chunk reads: thread table, the 1/30-degree grid, chunks under a box.
echo
bash bench/threads.sh "$build" "$data" "$reps"

# Batch look-ups on chunks larger than the budget.
echo
bash bench/large_chunks.sh "$build" "$data" "$reps"
echo
bash bench/grid_blocks.sh "$build" "$data" "$reps"
