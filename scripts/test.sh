#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs the Debian
# packages the build needs (make included), builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The peers the differential tests compare against come with it.
bash scripts/deps.sh gmt gmt-gshhg-low cdo python3-xarray python3-netcdf4 python3-scipy parallel strace \
  python3-pytest python3-pandas python3-dask python3-distributed python3-pyresample nco
make test
