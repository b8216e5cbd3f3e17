#!/usr/bin/env bash
# list against ncdump -h (and list -s against ncdump -hs): on one file of 50
# groups x 40 variables x 10 attributes sharing an unlimited time dimension
# (and the same file with time fixed), then on every file of the listing's
# differential test: the CDL files of test/data/list through ncgen, the files
# of test/list_peers.py (scipy, xarray, netCDF4-python) and GMT's and CDO's
# files where those are installed. Every row runs its two sides in turn,
# ROUNDS rounds, the order swapped every other round, pinned to the cores of
# BW_BENCH_CORES (bench/pin.sh prints them and the load); one sample is REPS
# runs in a row (a small file lists in a few milliseconds, most of it
# starting the program). A row prints the median time of one run of each
# side and the median, lowest and highest of the rounds' ratios.
# Usage: BW_BENCH_CORES=14 bench/list.sh BRINDLEWICK [ROUNDS] [REPS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
bw=${1:?usage: bench/list.sh BRINDLEWICK [ROUNDS] [REPS]}
rounds=${2:-21}
reps=${3:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_cdl() {  # $1: the time dimension's declaration
  echo "netcdf many {"
  echo "dimensions:"
  echo "  time = $1 ;"
  echo "  x = 4 ;"
  for g in $(seq 1 50); do
    echo "group: g$g {"
    echo "  variables:"
    for v in $(seq 1 40); do
      echo "    float v$v(time, x) ;"
      for a in $(seq 1 10); do echo "      v$v:a$a = $a.5f ;"; done
    done
    echo "  } // group g$g"
  done
  echo "}"
}

sample() {  # sample N CMD...: seconds per run of N runs of CMD in a row
  local n=$1 s e i
  shift
  s=$EPOCHREALTIME
  for ((i = 0; i < n; i++)); do "$@" > /dev/null; done
  e=$EPOCHREALTIME
  awk -v s="$s" -v e="$e" -v n="$n" 'BEGIN { printf "%.6f\n", (e - s) / n }'
}

row() {  # row LABEL N -- A ... -- B ...
  local label=$1 n=$2 a=() b=() ta tb r
  shift 3
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  "${a[@]}" > /dev/null && "${b[@]}" > /dev/null  # page cache, and both must run
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      ta=$(sample "$n" "${a[@]}"); tb=$(sample "$n" "${b[@]}")
    else
      tb=$(sample "$n" "${b[@]}"); ta=$(sample "$n" "${a[@]}")
    fi
    echo "$ta $tb"
  done | awk -v label="$label" '
    { a[NR] = $1; b[NR] = $2; q[NR] = $1 / $2 }
    function median(x, n,   i, j, t, y) {
      for (i = 1; i <= n; i++) y[i] = x[i]
      for (i = 2; i <= n; i++) { t = y[i]; for (j = i - 1; j >= 1 && y[j] > t; j--) y[j + 1] = y[j]; y[j + 1] = t }
      lo = y[1]; hi = y[n]
      return n % 2 ? y[(n + 1) / 2] : (y[n / 2] + y[n / 2 + 1]) / 2
    }
    END {
      ma = median(a, NR); mb = median(b, NR); mq = median(q, NR)
      printf "%-40s %9.2f %9.2f %7.3f %7.3f %7.3f\n", label, ma * 1000, mb * 1000, mq, lo, hi
    }'
}

printf '%-40s %9s %9s %7s %7s %7s\n' file "list ms" "ncdump" ratio min max
for kind in UNLIMITED 3; do
  make_cdl "$kind" > "$work/many.cdl"
  ncgen -4 -o "$work/many_$kind.nc" "$work/many.cdl"
  f=$work/many_$kind.nc
  row "50x40x10, time $kind, -h" 1 -- "$bw" list "$f" -- ncdump -h "$f"
  row "50x40x10, time $kind, -hs" 1 -- "$bw" list -s "$f" -- ncdump -hs "$f"
done

# The files of the differential test.
files=()
for cdl in "$here"/test/data/list/*.cdl; do
  nc="$work/$(basename "$cdl" .cdl).nc"
  ncgen -4 -o "$nc" "$cdl"
  files+=("$nc")
done
mkdir "$work/peers"
/usr/bin/python3 "$here/test/list_peers.py" "$work/peers"
files+=("$work"/peers/*.nc)
if command -v gmt > /dev/null; then
  (cd "$work/peers" && gmt grdmath -R0/10/0/5 -I1 X Y MUL = gmt.nc)
  files+=("$work/peers/gmt.nc")
fi
if command -v cdo > /dev/null; then
  cdo -s -f nc4 topo,r36x18 "$work/peers/cdo.nc"
  files+=("$work/peers/cdo.nc")
fi
for f in "${files[@]}"; do
  row "$(basename "$f"), -h" "$reps" -- "$bw" list "$f" -- ncdump -h "$f"
done
for f in "${files[@]}"; do
  row "$(basename "$f"), -hs" "$reps" -- "$bw" list -s "$f" -- ncdump -hs "$f"
done
