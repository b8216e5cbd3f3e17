#!/usr/bin/env bash
# Irregular axes side by side with the regular case: 10^6 random positions
# against a global 0.25-degree float grid stored regular, with Gaussian
# latitudes, and with Gaussian latitudes plus longitudes refined over a band;
# bw_grid_sample nearest and bilinear, the first call (blocks read) and a
# repeated one (the look-ups alone), each with its ratio to the regular grid.
# Usage: bench/irregular.sh [repetitions]   (default 5)
# Settings (environment): BW_BENCH_BUILD (build folder, default build-bench),
# BW_IRREGULAR_RECORDS (default 1000000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pin.sh"
cd "$(dirname "$0")/.."
reps=${1:-5}
build=${BW_BENCH_BUILD:-build-bench}
nrec=${BW_IRREGULAR_RECORDS:-1000000}

bash scripts/deps.sh libbenchmark-dev
mkdir -p "$build"
cmake --preset bench -B "$build" >"$build/bench-cmake.log" 2>&1 ||
  { cat "$build/bench-cmake.log"; exit 1; }
cmake --build "$build" -j "${BW_BENCH_JOBS:-6}" --target bw_irregular \
  >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/bench/bw_irregular" "$scratch" 720 1440 "$nrec" "$reps"
echo "target: irregular within 1.5x of regular"
