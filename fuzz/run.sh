#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, leak detection), runs each
# for a bounded time on a working copy of its committed corpus, then replays
# the committed corpora and regression inputs as tests.
# Usage: fuzz/run.sh [seconds per target]   (default 60, or FUZZ_SECONDS)
# A failing input is kept under <build>/artifacts/<target>/; once fixed, copy
# it to fuzz/regressions/<target>/ so that every replay runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev
BUILD=${FUZZ_BUILD:-build-fuzz}
SECS=${1:-${FUZZ_SECONDS:-60}}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 6 ] && JOBS=6

CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS"

# Scratch files of the targets go to memory where the machine has it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1

status=0
for exe in "$BUILD"/fuzz_*; do
  [ -x "$exe" ] || continue
  t=${exe##*/fuzz_}
  work="$BUILD/corpus/$t"
  art="$BUILD/artifacts/$t"
  mkdir -p "$work" "$art"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzzing $t for ${SECS}s"
  log="$BUILD/fuzz_$t.log"
  if "$exe" -max_total_time="$SECS" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$art/" "${dict[@]}" "$work" >"$log" 2>&1; then
    grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
    grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | sed "s/^/$t final: /"
  else
    status=1
    echo "-- $t failed; the last lines of $log:"
    tail -60 "$log"
    ls -l "$art"
  fi
done

echo "== replaying the committed corpora"
(cd "$BUILD" && ctest --output-on-failure) || status=1
exit $status
