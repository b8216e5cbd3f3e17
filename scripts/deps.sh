#!/usr/bin/env bash
# Installs the Debian packages the build needs, by name, when any is missing.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
pkgs=(cmake make g++ pkg-config libnetcdf-dev libnetcdf-c++4-dev netcdf-bin libgtest-dev
      libcli11-dev libpng-dev libudunits2-dev libexpat1-dev libdeflate-dev libdragonbox-dev libisal-dev zlib1g-dev libhdf5-dev
      pybind11-dev python3-dev python3-numpy libnanoflann-dev nlohmann-json3-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Run as root:" >&2
  echo "  apt-get update && $cmd" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$cmd
