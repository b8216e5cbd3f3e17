#!/usr/bin/env bash
# list against ncdump -h (and list -s against ncdump -hs) on one file of 50
# groups x 40 variables x 10 attributes sharing an unlimited time dimension
# (and the same file with time fixed), then on the small files of the
# differential test (test/data/list, 20 listings each); best of ROUNDS runs.
# Usage: bench/list.sh BRINDLEWICK [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
bw=${1:?usage: bench/list.sh BRINDLEWICK [ROUNDS]}
rounds=${2:-5}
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

secs() {  # wall time of one run of "$@", in seconds
  local s e
  s=$(date +%s.%N)
  "$@" > /dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}

# Runs A and B in turn rounds times (so that a busy machine weighs on both
# alike) and prints the best time of each and their ratio.
row() {  # row LABEL -- A ... -- B ...
  local label=$1 a=() b=() ba= bb= t
  shift 2
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  for _ in $(seq 1 "$rounds"); do
    t=$(secs "${a[@]}"); ba=$(awk -v x="$t" -v b="$ba" 'BEGIN { print (b == "" || x < b) ? x : b }')
    t=$(secs "${b[@]}"); bb=$(awk -v x="$t" -v b="$bb" 'BEGIN { print (b == "" || x < b) ? x : b }')
  done
  printf '%-34s %10.3f %10.3f %8.2f\n' "$label" "$ba" "$bb" "$(echo "$ba / $bb" | bc -l)"
}

printf '%-34s %10s %10s %8s\n' file list ncdump ratio
for kind in UNLIMITED 3; do
  make_cdl "$kind" > "$work/many.cdl"
  ncgen -4 -o "$work/many.nc" "$work/many.cdl"
  row "50x40x10, time $kind, -h" -- "$bw" list "$work/many.nc" -- ncdump -h "$work/many.nc"
  row "50x40x10, time $kind, -hs" -- "$bw" list -s "$work/many.nc" -- ncdump -hs "$work/many.nc"
done

# The small files: what counts there is starting the program and opening.
here=$(cd "$(dirname "$0")/.." && pwd)
small=()
for cdl in "$here"/test/data/list/*.cdl; do
  nc="$work/$(basename "$cdl" .cdl).nc"
  ncgen -4 -o "$nc" "$cdl"
  small+=("$nc")
done
each() {  # each PROGRAM ARGS...: lists every small file 20 times
  for _ in $(seq 1 20); do for f in "${small[@]}"; do "$@" "$f"; done; done
}
row "test/data/list x 20, -h" -- each "$bw" list -- each ncdump -h
