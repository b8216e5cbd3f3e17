#!/usr/bin/env bash
# list against ncdump -h on one file of 50 groups x 40 variables x 10
# attributes sharing an unlimited time dimension (and the same file with time
# fixed), best of ROUNDS runs each. Usage: bench/list.sh BRINDLEWICK [ROUNDS]
set -euo pipefail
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

best() {  # prints the best wall time of rounds runs of "$@", in seconds
  local b=
  for _ in $(seq 1 "$rounds"); do
    local s e
    s=$(date +%s.%N)
    "$@" > /dev/null
    e=$(date +%s.%N)
    b=$(echo "$e - $s" | bc -l | awk -v b="$b" '{ if (b == "" || $1 < b) print $1; else print b }')
  done
  printf '%.3f' "$b"
}

printf '%-28s %10s %10s %8s\n' file list "ncdump -h" ratio
for kind in UNLIMITED 3; do
  make_cdl "$kind" > "$work/many.cdl"
  ncgen -4 -o "$work/many.nc" "$work/many.cdl"
  ours=$(best "$bw" list "$work/many.nc")
  theirs=$(best ncdump -h "$work/many.nc")
  printf '%-28s %10s %10s %8.2f\n' "50x40x10, time $kind" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
done
