#!/usr/bin/python3
"""pyresample's side of bench/swath.sh: kd_tree.resample_nearest from the
granule's SwathDefinition to the positions (pairs of doubles, latitude
first) within RADIUS metres, with NPROCS processes; writes the values as
doubles (NaN for none) and prints the seconds of the resampling call alone
(its kd-tree build and look-ups) and of reading the positions.

usage: swath_pyresample.py GRANULE POINTS RADIUS NPROCS OUT
"""
import sys
import time

import netCDF4
import numpy as np
from pyresample import geometry, kd_tree


def main(granule, points, radius, nprocs, out):
    t0 = time.perf_counter()
    with netCDF4.Dataset(granule) as nc:
        lat = nc["navigation_data/latitude"][:]
        lon = nc["navigation_data/longitude"][:]
        data = nc["geophysical_data/chlor_a"][:]
    bad = np.ma.getmaskarray(lat) | np.ma.getmaskarray(lon)
    lat = np.where(bad, np.nan, np.ma.filled(lat, np.nan)).astype(np.float64)
    lon = np.where(bad, np.nan, np.ma.filled(lon, np.nan)).astype(np.float64)
    data = np.ma.asarray(data, dtype=np.float64)
    pts = np.fromfile(points, dtype=np.float64).reshape(-1, 2)
    t1 = time.perf_counter()
    source = geometry.SwathDefinition(lons=lon, lats=lat)
    target = geometry.SwathDefinition(lons=pts[:, 1].copy(), lats=pts[:, 0].copy())
    got = kd_tree.resample_nearest(source, data, target, radius_of_influence=float(radius),
                                   fill_value=None, epsilon=0, nprocs=int(nprocs))
    t2 = time.perf_counter()
    np.ma.filled(np.ma.asarray(got, dtype=np.float64), np.nan).tofile(out)
    print("%.3f %.3f" % (t1 - t0, t2 - t1))


if __name__ == "__main__":
    main(*sys.argv[1:6])
