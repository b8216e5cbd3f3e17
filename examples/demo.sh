#!/usr/bin/env bash
# The end-to-end example: runs the example programs against the library built
# in BUILD (default: build) and shows what they wrote. Outputs go to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=out
mkdir -p "$out"

echo "== Defining one variable with createNCDF =="
"$build/examples/define_variable" "$out/define_variable.nc"
ncdump -h "$out/define_variable.nc"

echo
echo "== Creating a file from a CDL template with cdlCreate =="
"$build/examples/create_from_template" "$out/l2_ocean.nc" examples/l2_ocean.cdl
ncdump -h "$out/l2_ocean.nc"

echo
echo "== The same with caller dimensions and global attributes (cdlCreateDim) =="
"$build/examples/create_from_template" "$out/l2_ocean_dim.nc" examples/l2_ocean_dim.cdl \
  number_of_lines=2030 pixels_per_line=1354 number_of_bands=6
ncdump -h "$out/l2_ocean_dim.nc"

echo
echo "Outputs are in $out/"
