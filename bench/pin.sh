# Sourced first by the side-by-side scripts: the rest of the script runs
# pinned to the cores BW_BENCH_CORES names (taskset's list; default the
# first four, or all of them on a smaller machine), and the cores and the
# load average before and after are printed beside the rows.
if [ -z "${BW_BENCH_PINNED:-}" ]; then
  bw_n=$(nproc)
  bw_cores=${BW_BENCH_CORES:-0-$(((bw_n < 4 ? bw_n : 4) - 1))}
  echo "pinned to cores $bw_cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  bw_rc=0
  BW_BENCH_PINNED=1 taskset -c "$bw_cores" bash "$0" "$@" || bw_rc=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit "$bw_rc"
fi
