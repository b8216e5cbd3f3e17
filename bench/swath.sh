#!/usr/bin/env bash
# The swath engine against pyresample on a MODIS-like granule of 2030 x 1354
# pixels (made from examples/l2_ocean_dim.cdl, over the north pole and the
# 180-degree meridian) and 10^6 positions near its pixels: nearest values
# within 5 km. Engine: building the index from the positions plus the
# look-ups (on the worker threads, and on one thread); pyresample:
# kd_tree.resample_nearest (its kd-tree build and look-ups) with one
# process, its default (8 processes took twice as long here). A bilinear
# row of the engine follows for scale. File reading is timed apart and left
# out of the ratio. Medians of the repetitions; the nearest answers of all
# three must be the same.
# Usage: bench/swath.sh BUILD DATA [repetitions]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
build=$1
data=$2
reps=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/bw_swath
py=/usr/bin/python3
mkdir -p "$data"
g=$data/swath_granule.nc
p=$data/swath_points.f64
[ -s "$g" ] && [ -s "$p" ] || "$bin" make "$g" "$p" 1000000 > /dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for r in $(seq "$reps"); do
  "$bin" run "$g" "$p" 5000 0 "$scratch/bw.f64" >> "$scratch/bw_all.txt"
  "$bin" run "$g" "$p" 5000 1 "$scratch/bw1.f64" >> "$scratch/bw1_all.txt"
  "$bin" run "$g" "$p" 5000 0 "$scratch/bil.f64" bilinear >> "$scratch/bil_all.txt"
  "$py" "$here/swath_pyresample.py" "$g" "$p" 5000 1 "$scratch/py.f64" >> "$scratch/py_all.txt"
done
"$py" - "$scratch/bw.f64" "$scratch/bw1.f64" "$scratch/py.f64" <<'PY'
import sys
import numpy as np
a, b, c = (np.fromfile(f) for f in sys.argv[1:4])
same = lambda x, y: np.array_equal(x, y, equal_nan=True)
if not (same(a, b) and same(a, c)):
    sys.exit("answers differ: %d of %d" % (np.sum(~((a == c) | (np.isnan(a) & np.isnan(c)))), a.size))
PY
col() { awk -v k="$2" '{ print $k }' "$1" | median; }
bi=$(col "$scratch/bw_all.txt" 2); bl=$(col "$scratch/bw_all.txt" 3)
b1i=$(col "$scratch/bw1_all.txt" 2); b1l=$(col "$scratch/bw1_all.txt" 3)
pr=$(col "$scratch/py_all.txt" 1); pt=$(col "$scratch/py_all.txt" 2)
bytes=$(col "$scratch/bw_all.txt" 4); rss=$(col "$scratch/bw_all.txt" 6)
echo "Swath: 10^6 nearest look-ups within 5 km, 2030 x 1354 granule (median of $reps; seconds):"
printf '%-34s %8s %8s %8s %s\n' "" index look-ups total "vs pyresample"
awk -v i="$bi" -v l="$bl" -v p="$pt" 'BEGIN { printf "%-34s %8.3f %8.3f %8.3f %.1fx\n", "engine, worker threads", i, l, i + l, p / (i + l) }'
awk -v i="$b1i" -v l="$b1l" -v p="$pt" 'BEGIN { printf "%-34s %8.3f %8.3f %8.3f %.1fx\n", "engine, one thread", i, l, i + l, p / (i + l) }'
awk -v p="$pt" 'BEGIN { printf "%-34s %8s %8s %8.3f\n", "pyresample resample_nearest", "", "", p }'
bli=$(col "$scratch/bil_all.txt" 2); bll=$(col "$scratch/bil_all.txt" 3)
awk -v i="$bli" -v l="$bll" 'BEGIN { printf "%-34s %8.3f %8.3f %8.3f\n", "engine bilinear, worker threads", i, l, i + l }'
awk -v b="$bytes" -v r="$rss" -v pr="$pr" 'BEGIN { printf "index %.1f MB (%.1f bytes a pixel); engine peak RSS %.0f MB; reading the file: pyresample %.3f s\n", b / 1e6, b / 2748620, r / 1024, pr }'
