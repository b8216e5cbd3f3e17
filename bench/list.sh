#!/usr/bin/env bash
# list against ncdump -h (and list -s against ncdump -hs): on a file with an
# unlimited dimension (bench/program.sh's unlimited.nc), on one file of 50
# groups x 40 variables x 10 attributes sharing an unlimited time dimension
# (and the same file with time fixed), then on every file of the listing's
# differential test: the CDL files of test/data/list through ncgen, the files
# of test/list_peers.py (scipy, xarray, netCDF4-python) and GMT's and CDO's
# files where those are installed. Every row is one bw_rounds call (built
# from bench/rounds.c when BW_ROUNDS does not name it): its sides run in
# turn, one run each per round, the order reversed every other round, all
# pinned to the cores of BW_BENCH_CORES (bench/pin.sh prints them and the
# load). A row prints the median time of one run of each side and the
# median, lowest and highest of the rounds' ratios; with BEFORE (another
# build of the program) a third side, and its median ratio to ncdump. With
# BW_LIST_COUNTS=1 every row gives instead the instructions of one run of
# each side (valgrind's callgrind) with their ratio, and the system calls
# (strace -c).
# Usage: BW_BENCH_CORES=6 bench/list.sh BRINDLEWICK [ROUNDS] [BEFORE]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
bw=${1:?usage: bench/list.sh BRINDLEWICK [ROUNDS] [BEFORE]}
rounds=${2:-101}
before=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runner=${BW_ROUNDS:-}
if [ -z "$runner" ]; then
  runner=$work/bw_rounds
  cc -O2 -o "$runner" "$here/bench/rounds.c"
fi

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

# counts CMD...: "INSTRUCTIONS SYSCALLS" of one run of CMD (valgrind's
# callgrind, strace -c), which the machine's load does not change.
counts() {
  local ir sc
  ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
  strace -f -c -o "$work/strace.txt" "$@" >/dev/null
  sc=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  echo "$ir $sc"
}

row() {  # row LABEL LIST_OPTION NCDUMP_OPTION FILE
  local label=$1 lo=$2 no=$3 f=$4 sides
  if [ -n "${BW_LIST_COUNTS:-}" ]; then
    local a c b=""
    a=$(counts "$bw" list $lo "$f")
    c=$(counts ncdump "$no" "$f")
    [ -z "$before" ] || b=$(counts "$before" list $lo "$f")
    echo "$a $c $b" | awk -v label="$label" '{
      printf "%-34s %13.0f %13.0f %7.3f %6d %6d", label, $1, $3, $1 / $3, $2, $4
      if (NF > 4) printf " %7.3f %6d", $5 / $3, $6
      printf "\n" }'
    return
  fi
  sides=(list /dev/null "$bw" list $lo "$f" :: ncdump /dev/null ncdump "$no" "$f")
  [ -z "$before" ] || sides+=(:: before /dev/null "$before" list $lo "$f")
  "$runner" "$rounds" "${sides[@]}" | awk -v label="$label" -v b="$before" '
    { t[$1, $2] = $3; n = $1 > n ? $1 : n }
    function median(x, n,   i, j, t, y) {
      for (i = 1; i <= n; i++) y[i] = x[i]
      for (i = 2; i <= n; i++) { t = y[i]; for (j = i - 1; j >= 1 && y[j] > t; j--) y[j + 1] = y[j]; y[j + 1] = t }
      lo = y[1]; hi = y[n]
      return n % 2 ? y[(n + 1) / 2] : (y[n / 2] + y[n / 2 + 1]) / 2
    }
    END {
      for (r = 1; r <= n; r++) {
        a[r] = t[r, "list"]; c[r] = t[r, "ncdump"]; q[r] = a[r] / c[r]
        if (b != "") p[r] = t[r, "before"] / c[r]
      }
      mb = b != "" ? sprintf("%7.3f", median(p, n)) : ""
      ma = median(a, n); mc = median(c, n); mq = median(q, n)
      printf "%-34s %8.2f %8.2f %7.3f %7.3f %7.3f %s\n", label, ma * 1000, mc * 1000, mq, lo, hi, mb
    }'
}

if [ -n "${BW_LIST_COUNTS:-}" ]; then
  printf '%-34s %13s %13s %7s %6s %6s %s\n' file "list instr" ncdump ratio calls ncdump \
    "${before:+before calls}"
else
  printf '%-34s %8s %8s %7s %7s %7s %s\n' file "list ms" ncdump ratio min max \
    "${before:+before}"
fi
ncgen -4 -o "$work/unlimited.nc" "$here/bench/unlimited.cdl"
row "unlimited.nc, -h" "" -h "$work/unlimited.nc"
for kind in UNLIMITED 3; do
  make_cdl "$kind" >"$work/many.cdl"
  ncgen -4 -o "$work/many_$kind.nc" "$work/many.cdl"
  f=$work/many_$kind.nc
  # (a listing of this file takes most of a second: a fifth of the rounds)
  rounds_all=$rounds
  rounds=$(((rounds + 4) / 5))
  row "50x40x10, time $kind, -h" "" -h "$f"
  row "50x40x10, time $kind, -hs" -s -hs "$f"
  rounds=$rounds_all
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
if command -v gmt >/dev/null; then
  (cd "$work/peers" && gmt grdmath -R0/10/0/5 -I1 X Y MUL = gmt.nc)
  files+=("$work/peers/gmt.nc")
fi
if command -v cdo >/dev/null; then
  cdo -s -f nc4 topo,r36x18 "$work/peers/cdo.nc"
  files+=("$work/peers/cdo.nc")
fi
for f in "${files[@]}"; do
  row "$(basename "$f"), -h" "" -h "$f"
done
for f in "${files[@]}"; do
  row "$(basename "$f"), -hs" -s -hs "$f"
done
