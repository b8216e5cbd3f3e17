#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, leak detection), runs each
# for a bounded time on a working copy of its seeds, then replays the seeds
# and regression inputs as tests.
# Usage: fuzz/run.sh [seconds per target]   (default 60, or FUZZ_SECONDS)
# A failing input is kept under <build>/artifacts/<target>/; once fixed, copy
# it to fuzz/regressions/<target>/ so that every replay runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev
BUILD=build-fuzz  # the fuzz preset's folder
SECS=${1:-${FUZZ_SECONDS:-60}}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 6 ] && JOBS=6

cmake --preset fuzz
cmake --build --preset fuzz -j "$JOBS"

# Scratch files of the targets go to memory where the machine has it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1

# Replays one failing input and says whose fault it is: "ours" for a leak
# that the target's suppressions let through or a fault whose innermost
# frame outside the sanitizer runtime is in this project's code; "external"
# for a crash, hang or memory exhaustion inside HDF5 or netCDF, which a
# corrupted file image can cause on its own; "gone" when it no longer fails.
classify() {
  local out first
  out=$("$1" -timeout=30 -rss_limit_mb=4096 "$2" 2>&1 || true)
  if grep -q 'ERROR: LeakSanitizer' <<<"$out"; then echo ours; return; fi
  if ! grep -qE 'ERROR: (AddressSanitizer|libFuzzer)|runtime error:|deadly signal' <<<"$out"; then
    echo gone
    return
  fi
  first=$(grep -E '^ +#[0-9]+ ' <<<"$out" |
    grep -vE ' in (__asan|__ubsan|__interceptor|__sanitizer|__lsan|malloc|calloc|realloc|free|operator new|operator delete|fuzzer::|__libc|raise|abort)' |
    grep -vE '/(libc|libm|libpthread|libstdc\+\+|libgcc_s|ld-linux[^/]*)\.so' |
    head -1)
  case "$first" in
    *libhdf5* | *libnetcdf*) echo external ;;
    *) echo ours ;;
  esac
}

# Runs one target for SECS seconds into its own log.
fuzz_one() {
  local exe=$1 t=${1##*/fuzz_}
  local work="$BUILD/corpus/$t" art="$BUILD/artifacts/$t"
  mkdir -p "$work" "$art"
  # The seeds the build lists (see fuzz/CMakeLists.txt).
  while read -r seed; do
    [ -n "$seed" ] && cp -n "$seed" "$work"/
  done <"$BUILD/fuzz/seeds_$t.txt"
  local opts=() supp=
  [ -f "fuzz/$t.dict" ] && opts+=(-dict="fuzz/$t.dict")
  [ -f "fuzz/$t.lsan.supp" ] && supp="suppressions=$PWD/fuzz/$t.lsan.supp"
  # Fork mode goes on past a failing input, so that one fault of HDF5 on a
  # corrupted image does not end the run; each failure is sorted below.
  LSAN_OPTIONS="$supp" "$exe" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECS" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$art/" "${opts[@]}" "$work" >"$BUILD/fuzz_$t.log" 2>&1 || true
}

# The targets run at once, each for SECS seconds.
targets=()
for exe in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("$exe")
done
echo "== fuzzing ${targets[*]##*/fuzz_} for ${SECS}s, at once"
for exe in "${targets[@]}"; do fuzz_one "$exe" & done
wait

status=0
for exe in "${targets[@]}"; do
  t=${exe##*/fuzz_}
  log="$BUILD/fuzz_$t.log"
  art="$BUILD/artifacts/$t"
  supp=
  [ -f "fuzz/$t.lsan.supp" ] && supp="suppressions=$PWD/fuzz/$t.lsan.supp"
  grep -E '^#[0-9]+: cov' "$log" | tail -1 | sed "s/^/$t: /" || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | sed "s/^/$t: /" || true
  for a in "$art"/*; do
    [ -f "$a" ] || continue
    verdict=$(LSAN_OPTIONS="$supp" classify "$exe" "$a")
    echo "$t: $verdict: $a"
    if [ "$verdict" = ours ]; then status=1; fi
  done
done

echo "== replaying the seeds and regressions"
ctest --preset fuzz || status=1
exit $status
