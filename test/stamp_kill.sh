#!/usr/bin/env bash
# Kills "brindlewick stamp --history" with SIGKILL at random moments and
# checks after each kill that the file is still readable and is either the
# old file or the new one (its history has the old number of entries or one
# more), and that the next stamp removes the temporary file a kill left.
# Prints the counts; exits 1 if any kill left a damaged file or a temporary
# file that the next stamp did not remove.
# Usage: stamp_kill.sh BRINDLEWICK TRIALS SIZE_MB [STAMP_FLAGS...]
# With --in-place as a flag it shows what the in-place mode risks (and then
# exits 0 whatever it finds).
set -uo pipefail
bw=$1 trials=$2 size_mb=$3
shift 3
flags=("$@")
dir=$(mktemp -d "${TMPDIR:-/tmp}/bw-kill-XXXXXX")
trap 'rm -rf "$dir"' EXIT
f=$dir/f.nc
values=$((size_mb * 1024 * 1024 / 4))
printf 'netcdf f {\ndimensions:\n\tx = %d ;\nvariables:\n\tfloat v(x) ;\n\t\tv:_Storage = "contiguous" ;\n\n// global attributes:\n\t\t:history = "made." ;\ndata:\n v = 1, 2, 3 ;\n}\n' \
  "$values" > "$dir/f.cdl"
ncgen -4 -o "$f" "$dir/f.cdl" || exit 2

entries() { ncdump -h "$f" 2>/dev/null | grep -o 'stamp --history' | wc -l; }
now_ns() { date +%s%N; }

# The longest of three whole runs sets the range of the kill delays, which
# reaches a quarter beyond it so that some runs finish before their kill.
span_us=0
for _ in 1 2 3; do
  t0=$(now_ns)
  "$bw" stamp --history "${flags[@]}" "$f" 2> /dev/null || exit 2
  t=$((($(now_ns) - t0) / 1000))
  [ "$t" -gt "$span_us" ] && span_us=$t
done
range_us=$((span_us * 5 / 4))

temp_count() { find "$dir" -maxdepth 1 -name '.f.nc.*.tmp' | wc -l; }
unreadable=0 neither=0 old=0 new=0 temps=0 stale=0
for ((i = 1; i <= trials; i++)); do
  before=$(entries)
  "$bw" stamp --history "${flags[@]}" "$f" 2> /dev/null &
  pid=$!
  delay_us=$(((RANDOM * 32768 + RANDOM) % (range_us + 1)))
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  left=$(temp_count)
  # A run that lives long enough removes what the kills before it left.
  [ "$left" -gt 1 ] && stale=$((stale + 1))
  temps=$((temps + left))
  if ! "$bw" list "$f" > /dev/null 2>&1; then
    unreadable=$((unreadable + 1))
    ncgen -4 -o "$f" "$dir/f.cdl" || exit 2
    continue
  fi
  after=$(entries)
  if [ "$after" -eq "$before" ]; then
    old=$((old + 1))
  elif [ "$after" -eq $((before + 1)) ]; then
    new=$((new + 1))
  else
    neither=$((neither + 1))
  fi
done
# Then, where strace is there, a kill at each write-family call in turn:
# at the K-th pwrite64, at each fsync, at the copy and at the rename.
kth=0 kth_bad=0
if command -v strace > /dev/null; then
  calls=$(strace -f -qq -c -o "$dir/count" "$bw" stamp --history "${flags[@]}" "$f" > /dev/null 2>&1
    awk '$NF ~ /^(pwrite64|write|copy_file_range|fsync|rename)$/ { print $NF ":" $4 }' "$dir/count")
  for sc in $calls; do
    name=${sc%%:*} count=${sc##*:}
    [ "$count" -gt 64 ] && count=64
    for ((k = 1; k <= count; k++)); do
      before=$(entries)
      (strace -f -qq -o /dev/null -e trace="$name" -e inject="$name":signal=KILL:when="$k" \
        "$bw" stamp --history "${flags[@]}" "$f" > /dev/null 2>&1; true) 2> /dev/null
      kth=$((kth + 1))
      after=$(entries)
      if ! "$bw" list "$f" > /dev/null 2>&1 || [ "$after" -lt "$before" ] ||
        [ "$after" -gt $((before + 1)) ]; then
        kth_bad=$((kth_bad + 1))
        ncgen -4 -o "$f" "$dir/f.cdl" || exit 2
      fi
    done
  done
  echo "stamp ${flags[*]} kills at the K-th call: $kth, damaged files $kth_bad"
fi
"$bw" stamp "${flags[@]}" "$f" 2> /dev/null || exit 2
after_last=$(temp_count)
echo "stamp ${flags[*]} kills: $trials on a $size_mb MB file (one stamp: $((span_us / 1000)) ms):" \
  "old $old, new $new, unreadable $unreadable, neither $neither, temporary files left by" \
  "kills $temps, times more than one was there $stale, left after the last stamp $after_last"
[ "$after_last" -eq 0 ] && [ "$stale" -eq 0 ] || exit 1
[[ " ${flags[*]} " == *" --in-place "* ]] && exit 0
[ "$unreadable" -eq 0 ] && [ "$neither" -eq 0 ] && [ "$kth_bad" -eq 0 ]
