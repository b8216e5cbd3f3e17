#!/usr/bin/env bash
# The series match-up side by side with xarray: records with random times
# against a year of daily 0.25-degree global files (float, shuffle + deflate,
# one step each), bilinear in space and linear in time, with
# bw_series_sample and with xarray's open_mfdataset + vectorised interp.
# Prints the medians, the ratio, peak resident memory, the most files open at
# once, the agreement of the answers, the thread scaling and a run of the
# larger record count (ours only).
# Usage: bench/series.sh [repetitions]   (default 3)
# Settings (environment): BW_BENCH_BUILD (build folder, default build-bench),
# BW_SERIES_DATA (input files, default $BW_BENCH_BUILD/series),
# BW_SERIES_FILES (default 365), BW_SERIES_RECORDS (default 1000000),
# BW_SERIES_BIG (default 10000000; 0 skips it), BW_SERIES_XARRAY (0 skips
# xarray, which needs about 4 GB for the default case), BW_SERIES_BASE
# (another build's bw_series, compared with this one in interleaved rounds).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
cd "$(dirname "$0")/.."
reps=${1:-3}
build=${BW_BENCH_BUILD:-build-bench}
data=${BW_SERIES_DATA:-$build/series}
nfiles=${BW_SERIES_FILES:-365}
nrec=${BW_SERIES_RECORDS:-1000000}
big=${BW_SERIES_BIG:-10000000}
py=/usr/bin/python3

bash scripts/deps.sh libbenchmark-dev
mkdir -p "$build"
cmake --preset bench -B "$build" >"$build/bench-cmake.log" 2>&1 ||
  { cat "$build/bench-cmake.log"; exit 1; }
cmake --build "$build" -j "${BW_BENCH_JOBS:-6}" --target bw_series bw_timeit brindlewick_cli \
  >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
bin=$build/bench
mkdir -p "$data"
if [ ! -s "$data/files.txt" ] || [ "$(wc -l <"$data/files.txt")" -ne "$nfiles" ] ||
   [ "$(stat -c %s "$data/records.f64")" -ne $((nrec * 24)) ]; then
  echo "Making $nfiles daily files and $nrec records in $data ..."
  "$bin/bw_series" make "$data" "$nfiles" 720 1440 "$nrec"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run of ours for its own report line: open and sample seconds, peak
# KiB, most files open at once, files opened, steps, records with a value.
"$bin/bw_series" run "$data/files.txt" "$data/records.f64" "$scratch/ours.f64" >"$scratch/line"
read -r open_s sample_s _ most opened steps ok <"$scratch/line"
read -r ours_s ours_kib < <("$bin/bw_timeit" "$reps" -- \
  "$bin/bw_series" run "$data/files.txt" "$data/records.f64" "$scratch/ours.f64")

echo "Series match-up: $nrec records, $steps daily 0.25-degree files ($(du -sh "$data" | cut -f1) on disk)"
if [ -n "${BW_SERIES_BASE:-}" ]; then
  # Another build's bw_series against this one, in interleaved rounds (the
  # machine may be shared): medians of the whole process, of open and of
  # sample, and the most peak memory.
  for ((i = 0; i < reps; i++)); do
    for who in base ours; do
      b=$bin/bw_series
      [ "$who" = base ] && b=$BW_SERIES_BASE
      read -r s kib < <("$bin/bw_timeit" 1 -- "$b" run "$data/files.txt" "$data/records.f64" \
        "$scratch/$who.f64")
      "$b" run "$data/files.txt" "$data/records.f64" "$scratch/$who.f64" >"$scratch/l"
      read -r o sm _ <"$scratch/l"
      echo "$who $s $kib $o $sm" >>"$scratch/rounds"
    done
  done
  same=$(cmp -s "$scratch/base.f64" "$scratch/ours.f64" && echo "same answers" || echo "DIFFERENT")
  for who in base ours; do
    awk -v w="$who" '$1 == w { s[n] = $2; o[n] = $4; m[n] = $5; if ($3 > k) k = $3; n++ }
      function med(a, n,   i, j, t) {
        for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2 }
      END { printf "  %-5s whole %.3f s (open %.3f, sample %.3f), peak %d KiB, %d rounds\n",
            w, med(s, n), med(o, n), med(m, n), k, n }' "$scratch/rounds"
  done
  echo "  base against ours: $same"
fi
printf '%-44s %10s %12s\n' "run" "seconds" "peak KiB"
printf '%-44s %10s %12s\n' "bw_series_sample (whole process)" "$ours_s" "$ours_kib"
echo "  open ${open_s} s, sample ${sample_s} s; most files open at once: $most;" \
  "files opened: $opened; records with a value: $ok"
if [ "${BW_SERIES_XARRAY:-1}" != 0 ]; then
  read -r xr_s xr_kib < <("$bin/bw_timeit" 1 -- \
    "$py" bench/series_xarray.py "$data/files.txt" "$data/records.f64" "$scratch/xr.f64" 2>/dev/null)
  printf '%-44s %10s %12s\n' "xarray open_mfdataset + interp (whole process)" "$xr_s" "$xr_kib"
  awk -v a="$ours_s" -v b="$xr_s" 'BEGIN { printf "ratio xarray / ours: %.1fx (target >= 20x)\n", b / a }'
  "$py" - "$scratch/ours.f64" "$scratch/xr.f64" <<'EOF'
import sys
import numpy as np
a, b = np.fromfile(sys.argv[1]), np.fromfile(sys.argv[2])
both = np.isfinite(a) & np.isfinite(b)
print(f"agreement: {both.sum()} values in both, largest difference {np.abs(a[both] - b[both]).max():.3g};"
      f" xarray only: {(np.isfinite(b) & ~np.isfinite(a)).sum()},"
      f" ours only (next to missing corners): {(np.isfinite(a) & ~np.isfinite(b)).sum()}")
EOF
fi
echo "Thread scaling (BRINDLEWICK_THREADS; answers compared with the default run):"
for t in 1 2 4 8; do
  read -r s kib < <(BRINDLEWICK_THREADS=$t "$bin/bw_timeit" "$reps" -- \
    "$bin/bw_series" run "$data/files.txt" "$data/records.f64" "$scratch/t$t.f64")
  same=$(cmp -s "$scratch/ours.f64" "$scratch/t$t.f64" && echo "same answers" || echo "DIFFERENT")
  printf '  %2d threads: %8s s %10s KiB  %s\n' "$t" "$s" "$kib" "$same"
done
if [ "$big" != 0 ]; then
  "$bin/bw_series" records "$scratch/big.f64" "$nfiles" "$big"
  "$bin/bw_series" run "$data/files.txt" "$scratch/big.f64" "$scratch/big_out.f64" >"$scratch/line"
  read -r open_s sample_s kib most _ <"$scratch/line"
  echo "$big records: open $open_s s, sample $sample_s s, peak $kib KiB, most files open $most"
  # The same records through the program, binary in and out: one block
  # (BRINDLEWICK_GRID_VALUE_BLOCK_BYTES, an eighth of memory by default)
  # holds them all, so each file is read once.
  read -r s kib < <("$bin/bw_timeit" 1 -- sh -c "$build/tools/brindlewick grid value \
    --files $data/files.txt --bilinear --binary --time-field 3 <$scratch/big.f64 >$scratch/big_cli.f64")
  echo "$big records through grid value --binary: $s s, peak $kib KiB"
fi
