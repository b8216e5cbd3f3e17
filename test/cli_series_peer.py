"""Peer side of the program's series tests (run with /usr/bin/python3).

  make DIR      writes DIR/daily/sst_YYYYMMDD.nc: daily files of one step each,
                2020-01-01 to 2020-01-10 without 2020-01-06 (a gap), written by
                xarray with its own time encoding (units differ per file), a
                2-degree global float field with holes; and DIR/depth/d*.nc:
                two files of two 12-hourly steps of (time, depth, lat, lon),
                depth positive down; DIR/odd/: files that do not fit the daily
                series (another grid, a noleap calendar)
  interp IN OUT DIR
                answers the records of IN (CSV: lat,lon,time,... with a header,
                time in ISO 8601) over DIR/*.nc (open_mfdataset) with xarray's
                vectorised .interp(), one value per line of OUT
"""
import glob
import sys

import numpy as np
import pandas as pd
import xarray as xr


def field(day, lat, lon):
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    v = np.sin(np.radians(la) * 3) * 20 + np.cos(np.radians(lo) * 2) * 10 + 0.7 * day
    hole = (np.sin(np.radians(lo) * 5 + day) + np.cos(np.radians(la) * 4)) > 1.5
    return np.where(hole, np.nan, v).astype("float32")


def make(d):
    lat = np.arange(-89.0, 90.0, 2.0)
    lon = np.arange(1.0, 360.0, 2.0)
    for k, t in enumerate(pd.date_range("2020-01-01", periods=10, freq="D")):
        if k == 5:
            continue
        ds = xr.Dataset({"sst": (("time", "lat", "lon"), field(k, lat, lon)[None])},
                        coords={"time": [t], "lat": lat, "lon": lon})
        ds.sst.attrs["units"] = "degC"
        ds.lat.attrs["units"] = "degrees_north"
        ds.lon.attrs["units"] = "degrees_east"
        ds.to_netcdf(f"{d}/daily/sst_{t:%Y%m%d}.nc")
    t = pd.Timestamp("2020-01-11")
    lat1, lon1 = np.arange(-89.5, 90.0, 1.0), np.arange(0.5, 360.0, 1.0)
    xr.Dataset({"sst": (("time", "lat", "lon"), field(10, lat1, lon1)[None])},
               coords={"time": [t], "lat": lat1, "lon": lon1}).to_netcdf(f"{d}/odd/grid.nc")
    xr.Dataset({"sst": (("time", "lat", "lon"), field(10, lat, lon)[None])},
               coords={"time": [t], "lat": lat, "lon": lon}).to_netcdf(
        f"{d}/odd/noleap.nc", encoding={"time": {"units": "days since 2020-01-01",
                                                 "calendar": "noleap"}})
    depth = np.array([0.5, 10.0, 50.0])
    for f in range(2):
        times = pd.date_range("2020-01-01", periods=4, freq="12h")[2 * f:2 * f + 2]
        v = np.stack([np.stack([field(0.5 * (2 * f + k), lat, lon) - 0.1 * z for z in depth])
                      for k in range(2)])
        ds = xr.Dataset({"temp": (("time", "depth", "lat", "lon"), v)},
                        coords={"time": times, "depth": depth, "lat": lat, "lon": lon})
        ds.depth.attrs.update(units="m", positive="down")
        ds.to_netcdf(f"{d}/depth/d{f}.nc",
                     encoding={"time": {"units": "hours since 2020-01-01"}})


def interp(infile, out, d):
    recs = pd.read_csv(infile)
    ds = xr.open_mfdataset(sorted(glob.glob(f"{d}/*.nc")), combine="by_coords").load()
    p = {"lat": xr.DataArray(recs.lat.values, dims="r"),
         "lon": xr.DataArray(recs.lon.values, dims="r"),
         "time": xr.DataArray(pd.to_datetime(recs.time.str.rstrip("Z")).values, dims="r")}
    np.savetxt(out, ds.sst.interp(**p).values, fmt="%.17g")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        import os
        for sub in ("daily", "depth", "odd"):
            os.makedirs(f"{sys.argv[2]}/{sub}", exist_ok=True)
        make(sys.argv[2])
    else:
        interp(sys.argv[2], sys.argv[3], sys.argv[4])
