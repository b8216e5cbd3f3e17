#!/usr/bin/env bash
# Runs every unit test program under valgrind memcheck, in the default build
# (without sanitizers). A program passes when its tests pass and its own
# process shows no memory error and nothing definitely, indirectly or
# possibly lost.
# Forked children (the tests of process-ending paths) must show no memory
# error; the blocks they leave behind are not counted, since a fatal path
# ends the process without clean-up by design. Still-reachable blocks
# (netCDF's and HDF5's global state) are not reported.
# The program itself runs under valgrind too: the end-to-end example with
# every brindlewick command wrapped, then a few commands the example does not
# run (binary records, the classic look-ups, create --check, a failure); each
# must show no memory error and nothing lost.
# Usage: scripts/valgrind.sh [test program name ...]   (default: all, and the program)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh valgrind
# The default build (make test's), reused: configured and built only where
# it is missing or out of date.
BUILD=${VALGRIND_BUILD:-build}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 6 ] && JOBS=6

[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset default -B "$BUILD"
cmake --build "$BUILD" -j "$JOBS"

LOGS="$BUILD/valgrind"
rm -rf "$LOGS"
mkdir -p "$LOGS"
SUPP=scripts/valgrind.supp

if [ $# -gt 0 ]; then
  progs=("$@")
else
  progs=()
  for p in "$BUILD"/test/*_test; do [ -x "$p" ] && progs+=("${p##*/}"); done
fi

# Runs one program; writes its verdict to $LOGS/<name>.result.
run_one() {
  local name=$1 dir="$LOGS/$1"
  mkdir -p "$dir"
  (
    cd "$BUILD/test"
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=none --num-callers=30 --suppressions="$PWD/../../$SUPP" \
      --log-file="../valgrind/$name/vg.%p.log" "./$name" >"../valgrind/$name/stdout.txt" 2>&1 &
    pid=$!
    rc=0
    wait $pid || rc=$?
    echo "$pid $rc" >"../valgrind/$name/main"
  )
  read -r pid rc <"$dir/main"
  local verdict=ok why=()
  [ "$rc" -eq 0 ] || why+=("tests exited $rc")
  local main="$dir/vg.$pid.log"
  if [ ! -f "$main" ]; then
    why+=("no valgrind log")
  else
    grep -q 'ERROR SUMMARY: 0 errors' "$main" || why+=("memory errors")
    if grep -q 'LEAK SUMMARY' "$main"; then
      for kind in definitely indirectly possibly; do
        grep -Eq "$kind lost: 0 bytes" "$main" || why+=("$kind lost")
      done
    fi
  fi
  # A child that went on to exec another program (popen of ncdump, ncgen)
  # leaves a log with the header alone.
  for log in "$dir"/vg.*.log; do
    [ "$log" = "$main" ] && continue
    if grep -q 'ERROR SUMMARY' "$log"; then
      grep -q 'ERROR SUMMARY: 0 errors' "$log" || why+=("memory errors in child ${log##*/}")
    elif grep -Ev '^==[0-9]+== *$' "$log" |
      grep -Evq '== (Memcheck,|Copyright|Using Valgrind|Command:|Parent PID:)'; then
      why+=("child ${log##*/} ended without a summary")
    fi
  done
  [ ${#why[@]} -eq 0 ] || verdict="FAILED: ${why[*]}"
  echo "$verdict" >"$LOGS/$name.result"
}

running=0
for name in "${progs[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

# The program's commands under valgrind; the verdict goes to
# $LOGS/brindlewick.result like a test program's.
run_program() {
  local dir="$LOGS/brindlewick" why=()
  mkdir -p "$dir"
  local vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible"
  vg+=" --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --num-callers=30"
  vg+=" --suppressions=$PWD/$SUPP --log-file=$PWD/$dir/vg.%p.log"
  local bw="$BUILD/tools/brindlewick" rc
  BW_WRAPPER="$vg" bash examples/demo.sh "$BUILD" >"$dir/demo.txt" 2>&1 || why+=("the example failed")
  read -r -a v <<<"$vg"
  {
    printf '10 20\n-30 150\n' | "${v[@]}" "$bw" grid value out/sst_grid.nc --var sst --classic
    printf '10 20\n-30 150\n' | "${v[@]}" "$bw" grid value out/sst_grid.nc --var sst --bilinear --status
    printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' |
      "${v[@]}" "$bw" grid value out/sst_grid.nc --var sst --binary | od -A n -t f8
    "${v[@]}" "$bw" create --check examples/l2_ocean.cdl || true
  } >"$dir/commands.txt" 2>&1 || why+=("a command failed")
  rc=0
  "${v[@]}" "$bw" grid value out/missing.nc 0 0 >>"$dir/commands.txt" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || why+=("a missing file gave status $rc, not 1")
  for log in "$dir"/vg.*.log; do
    grep -q 'ERROR SUMMARY: 0 errors' "$log" || why+=("memory errors or leaks in ${log##*/}")
  done
  if [ ${#why[@]} -eq 0 ]; then echo ok; else echo "FAILED: ${why[*]}"; fi >"$LOGS/brindlewick.result"
}
if [ $# -eq 0 ] && [ -x "$BUILD/tools/brindlewick" ]; then
  run_program
  progs+=(brindlewick)
fi

passed=0
failed=0
for name in "${progs[@]}"; do
  verdict=$(cat "$LOGS/$name.result" 2>/dev/null || echo "FAILED: no result")
  echo "valgrind $name: $verdict"
  if [ "$verdict" = ok ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "   logs: $LOGS/$name/"
  fi
done
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
