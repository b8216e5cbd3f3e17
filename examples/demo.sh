#!/usr/bin/env bash
# The end-to-end example: the library's jobs run through the brindlewick
# program and the example programs built in BUILD (default: build). Every
# output goes to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=out
# BW_WRAPPER (e.g. "valgrind -q") runs every brindlewick command through it.
read -r -a wrap <<<"${BW_WRAPPER:-}"
bw() { "${wrap[@]}" "$build/tools/brindlewick" "$@"; }
mkdir -p "$out"
rm -f "$out"/*

step() { printf '\n== %s ==\n' "$*"; }

step "1. Create a product file from the template examples/l2_ocean_dim.cdl, with caller dimensions"
bw create examples/l2_ocean_dim.cdl "$out/product.nc" \
  --dim number_of_lines=40 --dim pixels_per_line=30 --dim number_of_bands=6

step "2. Write the product's data with netCDF (examples/write_product_data.c)"
"$build/examples/write_product_data" "$out/product.nc"
echo "wrote values into every variable of $out/product.nc"

step "3. Stamp the standard global attributes, a DOI and this command in the history"
bw stamp "$out/product.nc" --doi 10.5067/EXAMPLE/L2/V1 --history
echo "stamped $out/product.nc"

step "4. List the product's structure"
bw list "$out/product.nc"

step "5. Make a small global grid file of 1-degree cells (examples/make_grid.c)"
"$build/examples/make_grid" "$out/sst_grid.nc"
bw grid info "$out/sst_grid.nc" --var sst

step "6. Look up a few positions with an ID column: nearest cell, then bilinear (NaN: no data)"
positions="lat,lon,id
0,0,equator
45.25,-30.5,atlantic
-60,179.9,southern
35,-95,land
89.9,-180,pole"
printf '%s\n' "$positions" | bw grid value "$out/sst_grid.nc" --var sst --header 1 --status
printf '%s\n' "$positions" | bw grid value "$out/sst_grid.nc" --var sst --header 1 --method bilinear

step "7. Extract a region across the 180-degree meridian: 150E to 150W, 40S to 40N"
bw grid region "$out/sst_grid.nc" -R150/-150/-40/40 --var sst \
  --csv "$out/region.csv" --png "$out/region.png"
head -n 4 "$out/region.csv"

step "8. The same library calls from C: one variable defined with createNCDF"
"$build/examples/define_variable" "$out/define_variable.nc"
ncdump -h "$out/define_variable.nc"

printf '\nOutputs are in %s/:\n' "$out"
ls -l "$out"
