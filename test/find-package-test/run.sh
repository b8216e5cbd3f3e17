#!/usr/bin/env bash
# Installs the library from BUILD into a temporary prefix, then builds this
# consumer with find_package and a C program with pkg-config, and runs both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
# The installed program runs without a library path, and its search path
# (if it has one) names no empty entry (the current folder).
if [ -x "$work/prefix/bin/brindlewick" ]; then
  (cd "$work" && env -u LD_LIBRARY_PATH "$work/prefix/bin/brindlewick" --version > /dev/null)
  rp=$(readelf -d "$work/prefix/bin/brindlewick" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ -z "$rp" ] || case ":$rp:" in *::*) echo "installed program's RUNPATH has an empty entry: $rp" >&2; exit 1 ;; esac
fi
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror > /dev/null
cmake --build "$work/cmake" > /dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/$(gcc -dumpmachine)" "$work/cmake/consumer_c"
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/$(gcc -dumpmachine)" "$work/cmake/consumer_cxx"
# The C++ layer's example on a small grid, built both ways.
cat >"$work/grid.cdl" <<'CDL'
netcdf grid {
dimensions: lat = 2 ; lon = 3 ;
variables: double lat(lat) ; double lon(lon) ; float sst(lat, lon) ;
data: lat = -0.5, 0.5 ; lon = 0.5, 1.5, 2.5 ; sst = 1, 2, 3, 4, 5, 6 ;
}
CDL
ncgen -4 -o "$work/grid.nc" "$work/grid.cdl"
for std in 17 20; do
  got=$(LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/$(gcc -dumpmachine)" \
    "$work/cmake/sample_points$std" "$work/grid.nc" sst 0 1)
  [ "$got" = "0 1 5 3 ok" ] || { echo "sample_points (C++$std) printed: $got" >&2; exit 1; }
done
pcdir=$(dirname "$(find "$work/prefix" -name brindlewick.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
cc -std=c99 -Wall -Werror "$here/main.c" -o "$work/consumer_pc" $(pkg-config --cflags --libs brindlewick)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir brindlewick)" "$work/consumer_pc"
echo "consumer: find_package and pkg-config builds both work"
