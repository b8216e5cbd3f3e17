#!/usr/bin/env bash
# The grid program as users run it (`brindlewick grid value` on text and
# binary records) against its peers: a single-thread C program with
# hand-written parsing that holds the whole variable (bw_text_baseline), the
# whole-variable C program on binary positions (bw_baseline mem), GMT
# grdtrack, and dd of the same bytes. Every row runs its two sides in the
# same bw_rounds call: pinned to the named cores with taskset, interleaved
# round by round, the ratio taken in each round (median, min, max printed),
# the load printed before and after. Rows: the 1/12-degree grid (10^6 and
# 10^7 records), the 1/30-degree grid (10^6 and 10^7 records, the whole grid
# held and a grid larger than the budget), the same grid stored as one chunk
# and in one-row chunks, and a listing of a file with an unlimited dimension.
# Usage: bench/program.sh BUILD DATA ROUNDS CORES [ROUNDS_LARGE]
#   CORES: a taskset list ("4-7", "8,9"); the program takes as many threads.
set -eEuo pipefail
trap 'echo "bench/program.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
build=$1
data=$2
reps=$3
cores=$4
reps_large=${5:-$reps}
bin=$build/bench
cli=$build/tools/brindlewick
ncores=$(taskset -c "$cores" nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
g=$data/grid.nc
fine=$data/fine.nc

# The inputs this script needs beyond bw_bench_make's: text positions on the
# 1/30-degree grid, 10^7 text records on the 1/12-degree grid, the grid in
# one chunk and in one-row chunks, a file with an unlimited dimension.
[ -s "$data/points10.txt" ] ||
  for k in 1 2 3 4 5 6 7 8 9 10; do cat "$data/points.txt"; done >"$data/points10.txt"
if [ ! -s "$data/fine10.txt" ]; then
  /usr/bin/python3 - "$data" <<'PY'
import sys
import numpy as np
d = sys.argv[1]
a = np.fromfile(d + "/fine_lonlat.f64").reshape(-1, 2)
np.savetxt(d + "/fine10.txt", a, fmt="%.5f")
np.savetxt(d + "/fine1.txt", a[:1000000], fmt="%.5f")
a[:1000000].tofile(d + "/fine1_lonlat.f64")
PY
fi
# (written whole through netCDF4-python: nccopy into one 233 MB chunk takes
# many minutes)
for shape in one_chunk:5400 row_chunks:1; do
  out=$data/fine_${shape%%:*}.nc
  [ -s "$out" ] || /usr/bin/python3 - "$fine" "$out" "${shape##*:}" <<'PY'
import sys
import netCDF4
src, dst, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
with netCDF4.Dataset(src) as a, netCDF4.Dataset(dst, "w", format="NETCDF4") as b:
    for name, dim in a.dimensions.items():
        b.createDimension(name, len(dim))
    for name, var in a.variables.items():
        chunks = (rows, len(a.dimensions["lon"])) if var.ndim == 2 else None
        fill = var.getncattr("_FillValue") if "_FillValue" in var.ncattrs() else None
        v = b.createVariable(name, var.dtype, var.dimensions, zlib=var.ndim == 2, complevel=1,
                             chunksizes=chunks, fill_value=fill)
        v.setncatts({k: var.getncattr(k) for k in var.ncattrs() if k != "_FillValue"})
        v[:] = var[:]
PY
done
if [ ! -s "$data/unlimited.nc" ]; then
  ncgen -4 -o "$data/unlimited.nc" "$(dirname "$0")/unlimited.cdl"
fi
# dd of the same bytes: the input read, then the program's output written.
BRINDLEWICK_THREADS=1 "$cli" grid value "$g" --var z --lonlat <"$data/points10.txt" \
  >"$scratch/out10.txt"
dd_same='dd bs=4M status=none of=/dev/null && dd if="$0" bs=4M status=none'

load() { cut -d' ' -f1-3 /proc/loadavg; }
results=$scratch/rounds.txt
: >"$results"
# rounds N SIDE... : runs the sides (NAME STDIN CMD... joined by ::) pinned to
# the cores, appending "ROUND NAME SECONDS KIB" lines.
rounds() {
  local n=$1
  shift
  taskset -c "$cores" "$bin/bw_rounds" "$n" "$@" >>"$results"
}
rows=()
# row LABEL OURS PEER TARGET: per-round ratios ours / peer.
row() {
  local label=$1 ours=$2 peer=$3 target=$4
  rows+=("$(awk -v a="$ours" -v b="$peer" -v label="$label" -v target="$target" '
    $2 == a { x[$1] = $3; xr[$1] = $4 } $2 == b { y[$1] = $3; yr[$1] = $4 }
    END {
      n = 0
      for (r in x) if (r in y) { q[++n] = x[r] / y[r]; ts[n] = x[r]; tp[n] = y[r]; ka = xr[r]; kb = yr[r] }
      if (n == 0) { printf "%s|n/a|n/a|n/a|n/a|n/a|<= %s|not run||", label, target; exit }
      isort(q, n); isort(ts, n); isort(tp, n)
      m = n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2
      printf "%s|%.3f|%.3f|%.3f|%.3f|%.3f|<= %s|%s|%s|%s\n", label, ts[int((n + 1) / 2)], tp[int((n + 1) / 2)],
        m, q[1], q[n], target, (m <= target ? "yes" : "NO"), ka, kb
    }
    function isort(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }' "$results")")
}

echo "Grid program rows: cores $cores ($ncores), $reps rounds ($reps_large for 10^7 rows on the 1/30-degree grid); load before: $(load)"
v=(grid value)
rounds "$reps" \
  ours_tn "$data/points.txt" "$cli" "${v[@]}" "$g" --var z --lonlat :: \
  c_tn "$data/points.txt" "$bin/bw_text_baseline" nearest "$g" :: \
  gmt_tn "$data/points.txt" gmt grdtrack "-G$g?z" -nn --GMT_HISTORY=false :: \
  ours_tb "$data/points.txt" "$cli" "${v[@]}" "$g" --var z --lonlat --method bilinear :: \
  c_tb "$data/points.txt" "$bin/bw_text_baseline" bilinear "$g" :: \
  gmt_tb "$data/points.txt" gmt grdtrack "-G$g?z" -nl --GMT_HISTORY=false :: \
  ours_bin "$data/points_lonlat.f64" "$cli" "${v[@]}" "$g" --var z --lonlat --binary :: \
  c_bin /dev/null "$bin/bw_baseline" mem nearest "$g" "$data/points_latlon.f32" "$scratch/mem.bin" :: \
  gmt_bin "$data/points_lonlat.f64" gmt grdtrack "-G$g?z" -nn -bi2d -bo3d --GMT_HISTORY=false :: \
  ours_t10 "$data/points10.txt" "$cli" "${v[@]}" "$g" --var z --lonlat :: \
  dd_t10 "$data/points10.txt" sh -c "$dd_same" "$scratch/out10.txt"
# A listing takes a few milliseconds, most of it starting the process: its
# own call, with at least 51 rounds.
rounds "$((reps > 51 ? reps : 51))" \
  ours_list "$data/unlimited.nc" "$cli" list "$data/unlimited.nc" :: \
  ncdump_list "$data/unlimited.nc" ncdump -h "$data/unlimited.nc"
rounds "$reps" \
  ours_f1 "$data/fine1.txt" "$cli" "${v[@]}" "$fine" --var z --lonlat :: \
  ours_f1_tiles "$data/fine1.txt" "$cli" "${v[@]}" "$fine" --var z --lonlat --budget 64M :: \
  gmt_f1 "$data/fine1.txt" gmt grdtrack "-G$fine?z" -nn --GMT_HISTORY=false :: \
  c_f1 "$data/fine1.txt" "$bin/bw_text_baseline" nearest "$fine" :: \
  ours_one "$data/fine1.txt" "$cli" "${v[@]}" "$data/fine_one_chunk.nc" --var z --lonlat :: \
  gmt_one "$data/fine1.txt" gmt grdtrack "-G$data/fine_one_chunk.nc?z" -nn --GMT_HISTORY=false :: \
  ours_rows "$data/fine1.txt" "$cli" "${v[@]}" "$data/fine_row_chunks.nc" --var z --lonlat :: \
  ours_rows_tiles "$data/fine1.txt" "$cli" "${v[@]}" "$data/fine_row_chunks.nc" --var z --lonlat \
  --budget 64M :: \
  gmt_rows "$data/fine1.txt" gmt grdtrack "-G$data/fine_row_chunks.nc?z" -nn --GMT_HISTORY=false
rounds "$reps_large" \
  ours_f10 "$data/fine10.txt" "$cli" "${v[@]}" "$fine" --var z --lonlat :: \
  ours_f10_tiles "$data/fine10.txt" "$cli" "${v[@]}" "$fine" --var z --lonlat --budget 64M :: \
  gmt_f10 "$data/fine10.txt" gmt grdtrack "-G$fine?z" -nn --GMT_HISTORY=false :: \
  c_f10 "$data/fine10.txt" "$bin/bw_text_baseline" nearest "$fine" :: \
  ours_fbin "$data/fine_lonlat.f64" "$cli" "${v[@]}" "$fine" --var z --lonlat --binary :: \
  c_fbin /dev/null "$bin/bw_baseline" mem nearest "$fine" "$data/fine_latlon.f32" "$scratch/mem.bin" :: \
  gmt_fbin "$data/fine_lonlat.f64" gmt grdtrack "-G$fine?z" -nn -bi2d -bo3d --GMT_HISTORY=false
echo "load after: $(load)"

row "1/12 deg, 10^6 text nearest vs C (hand-written parsing, 1 thread)" ours_tn c_tn 0.25
row "1/12 deg, 10^6 text bilinear vs C (1 thread)" ours_tb c_tb 1.2
row "1/12 deg, 10^6 text nearest vs grdtrack -nn" ours_tn gmt_tn 0.25
row "1/12 deg, 10^6 text bilinear vs grdtrack -nl" ours_tb gmt_tb 0.25
row "1/12 deg, 10^6 --binary vs whole-variable C (1 thread)" ours_bin c_bin 0.5
row "1/12 deg, 10^6 --binary vs grdtrack -bi2d -bo3d" ours_bin gmt_bin 0.667
row "1/12 deg, 10^7 text nearest vs dd of the same bytes" ours_t10 dd_t10 3
row "list, unlimited dimension vs ncdump -h" ours_list ncdump_list 1
row "1/30 deg, 10^6 text (whole grid) vs grdtrack -nn" ours_f1 gmt_f1 0.25
row "1/30 deg, 10^6 text, --budget 64M (tiles) vs grdtrack -nn" ours_f1_tiles gmt_f1 0.25
row "1/30 deg, 10^6 text (whole grid) vs C (1 thread)" ours_f1 c_f1 1
row "1/30 deg one chunk, 10^6 text vs grdtrack -nn" ours_one gmt_one 0.25
row "1/30 deg one-row chunks, 10^6 text vs grdtrack -nn" ours_rows gmt_rows 0.25
row "1/30 deg one-row chunks, 10^6 text, --budget 64M vs grdtrack" ours_rows_tiles gmt_rows 0.25
row "1/30 deg, 10^7 text (whole grid) vs grdtrack -nn" ours_f10 gmt_f10 0.25
row "1/30 deg, 10^7 text, --budget 64M (tiles) vs grdtrack -nn" ours_f10_tiles gmt_f10 0.25
row "1/30 deg, 10^7 text (whole grid) vs C (1 thread)" ours_f10 c_f10 1
row "1/30 deg, 10^7 text, --budget 64M vs C (1 thread)" ours_f10_tiles c_f10 1
row "1/30 deg, 10^7 --binary vs whole-variable C (1 thread)" ours_fbin c_fbin 1
row "1/30 deg, 10^7 --binary vs grdtrack -bi2d -bo3d" ours_fbin gmt_fbin 0.667

echo "Ratios are ours / peer in the same round: median (min, max) over the rounds; seconds are medians; KiB: peak resident memory."
printf '%s\n' "row|ours (s)|peer (s)|ratio|min|max|target|met|ours KiB|peer KiB" "${rows[@]}" |
  column -t -s '|'
