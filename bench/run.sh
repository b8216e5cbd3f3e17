#!/usr/bin/env bash
# Side-by-side benchmarks of the library against its peers (GMT grdtrack,
# ncdump, ncgen) and against bare netCDF-C programs, on the same files and
# positions. Installs the peers, builds the benchmarks, makes the input files
# and prints a table of medians, ratios and peak resident memory.
# Usage: bench/run.sh [repetitions]   (default 5)
# Settings (environment): BW_BENCH_BUILD (build folder, default build-bench),
# BW_BENCH_DATA (input files, default $BW_BENCH_BUILD/data),
# BW_BENCH_POINTS (number of positions, default 1000000).
set -euo pipefail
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

# The grid program as users run it (text and binary records through
# `brindlewick grid value`) against a plain C program holding the whole
# variable and against grdtrack: repetitions interleaved round by round,
# every command pinned to the same cores, the ratio taken in each round.
cli=$build/tools/brindlewick
cores=${BW_BENCH_CORES:-$([ "$(nproc)" -gt 2 ] && echo 1,2 || echo 0,1)}
declare -A rounds_of
if [ -x "$cli" ]; then
  echo "Grid program records ($reps interleaved rounds, pinned to cores $cores) ..."
  g="$data/grid.nc"
  taskset -c "$cores" "$bin/bw_rounds" "$reps" \
    ours_text_nearest "$data/points.txt" "$cli" grid value "$g" --var z --lonlat :: \
    c_text_nearest "$data/points.txt" "$bin/bw_text_baseline" nearest "$g" :: \
    gmt_text_nearest "$data/points.txt" gmt grdtrack "-G$g?z" -nn :: \
    ours_text_bilinear "$data/points.txt" "$cli" grid value "$g" --var z --lonlat --method bilinear :: \
    c_text_bilinear "$data/points.txt" "$bin/bw_text_baseline" bilinear "$g" :: \
    gmt_text_bilinear "$data/points.txt" gmt grdtrack "-G$g?z" -nl :: \
    ours_binary "$data/points_lonlat.f64" "$cli" grid value "$g" --var z --lonlat --binary :: \
    gmt_binary "$data/points_lonlat.f64" gmt grdtrack "-G$g?z" -nn -bi2d -bo3d \
    >"$scratch/rounds.txt"
  while read -r name t; do
    secs[$name]=$t
  done < <(awk '{ print $2, $3 }' "$scratch/rounds.txt" | sort -k1,1 -k2,2g |
            awk '$1 != k { if (n) out(); k = $1; n = 0 } { a[++n] = $2 } END { out() }
                 function out() { printf "%s %s\n", k, (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }')
fi
# Beyond 2^20 records the sampling handle keeps its decoded window: 10^7
# positions (the 10^6 ten times over) cost ten times 10^6, not ten grid reads.
many=""
if [ -x "$cli" ] && [ "${BW_BENCH_MANY:-1}" = 1 ]; then
  [ -s "$data/points10.txt" ] || for k in 1 2 3 4 5 6 7 8 9 10; do cat "$data/points.txt"; done >"$data/points10.txt"
  many=$(taskset -c "$cores" "$bin/bw_rounds" 1 \
           one "$data/points.txt" "$cli" grid value "$g" --var z --lonlat :: \
           ten "$data/points10.txt" "$cli" grid value "$g" --var z --lonlat |
         awk '{ t[$2] = $3 } END { printf "grid value text nearest, 10 x 10^6 positions in one run: %.3f s, 10 x %.3f s for 10^6 (ratio %.3f)", t["ten"], t["one"], t["ten"] / (10 * t["one"]) }')
fi
# round_row LABEL OURS PEER TARGET: ratio = median over rounds of ours / peer
# in the same round; the ratio of every round is kept for the listing below.
round_rows=()
round_row() {
  local label=$1 ours=$2 peer=$3 target=$4
  if [ -z "${secs[$ours]:-}" ] || [ -z "${secs[$peer]:-}" ]; then
    rows+=("$label|n/a|n/a|n/a|<= $target|not run||")
    return
  fi
  local per ratio met
  per=$(awk -v a="$ours" -v b="$peer" '$2 == a { x[$1] = $3 } $2 == b { y[$1] = $3 }
          END { for (r in x) if (r in y) printf "%s %.3f\n", r, x[r] / y[r] }' "$scratch/rounds.txt" |
        sort -n | awk '{ printf "%s%s", sep, $2; sep = " " }')
  ratio=$(echo "$per" | tr ' ' '\n' | sort -g | awk '{ a[NR] = $1 }
          END { printf "%.3f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
  met=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t ? "yes" : "NO") }')
  rows+=("$label|${secs[$ours]}|${secs[$peer]}|$ratio|<= $target|$met||")
  round_rows+=("$label: $per")
}
round_row "grid value text nearest vs C, whole variable" ours_text_nearest c_text_nearest 1.2
round_row "grid value text bilinear vs C, whole variable" ours_text_bilinear c_text_bilinear 1.2
round_row "grid value text nearest vs grdtrack -nn" ours_text_nearest gmt_text_nearest 0.25
round_row "grid value text bilinear vs grdtrack -nl" ours_text_bilinear gmt_text_bilinear 0.25
round_row "grid value --binary vs grdtrack -bi2d -bo3d" ours_binary gmt_binary 0.667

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
    read -r _ before _ peak _ answered <"$scratch/report.txt"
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
[ -n "$many" ] && { echo; echo "$many"; }
if [ ${#round_rows[@]} -gt 0 ]; then
  echo
  echo "Ratio in each round (ours / peer, round 1 first):"
  printf '  %s\n' "${round_rows[@]}"
fi

# The threaded chunk reads: thread table, the 1/30-degree grid, chunks under a box.
echo
bash bench/threads.sh "$build" "$data" "$reps"

# Batch look-ups on chunks larger than the budget.
echo
bash bench/large_chunks.sh "$build" "$data" "$reps"
echo
bash bench/grid_blocks.sh "$build" "$data" "$reps"
