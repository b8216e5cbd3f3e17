#!/usr/bin/env bash
# Differential fuzz of damaged chunk indexes for a bounded time: builds the
# reading tool, then fuzz.py flips bytes in the metadata of files in several
# chunk layouts and compares every damaged file read through the chunk reader
# with netCDF4-python's read (and, where the program is built, what
# `brindlewick grid region` makes of it). Prints the counts; exit status 1 on any
# difference (the failing files are kept in WORKDIR/failures).
# Usage: fuzz/index_damage/run.sh [seconds] [seed]   (default 60 s, a random
# seed that is printed). BUILD names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SECS=${1:-60}
SEED=${2:-$RANDOM}
[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bw_read_whole -j "${JOBS:-8}" >/dev/null
program=
if cmake --build "$BUILD" --target brindlewick_cli -j "${JOBS:-8}" >/dev/null 2>&1; then
  program=$BUILD/tools/brindlewick
fi
work=${WORKDIR:-$(mktemp -d)}
echo "index damage: seed $SEED, $SECS s, files in $work"
/usr/bin/python3 fuzz/index_damage/fuzz.py "$BUILD/fuzz/index_damage/bw_read_whole" "$SECS" \
  "$SEED" "$work" $program
