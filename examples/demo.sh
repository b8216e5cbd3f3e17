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
echo "Outputs are in $out/"
