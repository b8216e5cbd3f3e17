"""Peer side of the series' differential tests (run with /usr/bin/python3).

  make DIR        writes the series into DIR, as xarray (and CDO) write them:
                    daily/sst_*.nc   twelve daily files, one step each (xarray's
                                     own time encoding: units differ per file)
                    monthly_6h.nc    a month of 6-hourly steps in one file
                    units/m*.nc      two months of 6-hourly steps, "hours since"
                                     the first of each month
                    noleap/n*.nc     a noleap-calendar series across 28 February
                    depth.nc         (time, depth, lat, lon), depth positive down
                    cdo/c*.nc        three daily steps per file, written by CDO
  sample IN OUT UNITS CALENDAR FILE...
                  answers the records of IN ("lat lon time [depth]" per line, time
                  in UNITS and CALENDAR) over the files (open_mfdataset) with
                  xarray's vectorised .interp() into OUT.linear and
                  .sel(method="nearest") into OUT.nearest, one value per line
"""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import xarray as xr


def field(t, lat, lon, depth=None):
    """A smooth field with holes; t in days."""
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    base = np.sin(np.radians(la) * 3) * 20 + np.cos(np.radians(lo) * 2) * 10
    out = []
    for k, d in enumerate(t):
        v = base + 0.3 * d + np.sin(d / 3.0) * 4
        hole = (np.sin(np.radians(lo) * 5 + d) + np.cos(np.radians(la) * 4)) > 1.4
        v = np.where(hole, np.nan, v)
        if depth is not None:
            v = np.stack([v - 0.05 * z for z in depth])
        out.append(v)
    return np.array(out, dtype="float32")


def grid(step):
    lat = np.arange(-90 + step / 2, 90, step)
    lon = np.arange(step / 2, 360, step)
    return lat, lon


def dataset(times, days, lat, lon, depth=None):
    dims = ("time", "lat", "lon") if depth is None else ("time", "depth", "lat", "lon")
    coords = {"time": times, "lat": lat, "lon": lon}
    if depth is not None:
        coords["depth"] = depth
    ds = xr.Dataset({"sst": (dims, field(days, lat, lon, depth))}, coords=coords)
    ds.lat.attrs["units"] = "degrees_north"
    ds.lon.attrs["units"] = "degrees_east"
    if depth is not None:
        ds.depth.attrs.update(units="m", positive="down")
    return ds


def days_of(times, origin):
    return np.array([(t - origin) / pd.Timedelta(days=1) for t in pd.DatetimeIndex(times)])


def make(d):
    enc = {"sst": {"_FillValue": np.float32(-999), "zlib": True}}
    lat, lon = grid(2.0)
    origin = pd.Timestamp("2020-01-01")
    os.makedirs(f"{d}/daily", exist_ok=True)
    for k in range(12):
        t = pd.date_range("2020-01-01", periods=1, freq="D") + pd.Timedelta(days=k)
        dataset(t, days_of(t, origin), lat, lon).to_netcdf(
            f"{d}/daily/sst_{t[0]:%Y%m%d}.nc", encoding=enc)
    lat4, lon4 = grid(4.0)
    t = pd.date_range("2020-01-01", periods=124, freq="6H")
    dataset(t, days_of(t, origin), lat4, lon4).to_netcdf(f"{d}/monthly_6h.nc", encoding=enc)
    os.makedirs(f"{d}/units", exist_ok=True)
    for m in (1, 2):
        t = pd.date_range(f"2020-{m:02d}-01", f"2020-{m + 1:02d}-01", freq="6H", inclusive="left")
        e = dict(enc, time={"units": f"hours since 2020-{m:02d}-01", "dtype": "float64"})
        dataset(t, days_of(t, origin), lat4, lon4).to_netcdf(f"{d}/units/m{m:02d}.nc", encoding=e)
    os.makedirs(f"{d}/noleap", exist_ok=True)
    t = xr.cftime_range("2001-02-20", periods=15, freq="D", calendar="noleap")
    nd = np.array([(x - t[0]).total_seconds() / 86400 for x in t])
    for k, units in enumerate(["days since 2001-01-01", "hours since 2001-02-25", "days since 2001-03-01"]):
        part = slice(5 * k, 5 * k + 5)
        e = dict(enc, time={"units": units, "calendar": "noleap", "dtype": "float64"})
        dataset(t[part], nd[part], lat4, lon4).to_netcdf(f"{d}/noleap/n{k}.nc", encoding=e)
    t = pd.date_range("2020-03-01", periods=4, freq="D")
    dataset(t, days_of(t, origin), lat4, lon4, np.array([0.5, 10.0, 50.0, 200.0])).to_netcdf(
        f"{d}/depth.nc", encoding=enc)
    # CDO: its topography, changing with time, three daily steps per file.
    os.makedirs(f"{d}/cdo", exist_ok=True)
    for k in range(3):
        subprocess.run(["cdo", "-s", "-f", "nc4", "-settaxis,2020-01-%02d,00:00:00,1day" % (3 * k + 1),
                        "-expr,sst=topo*0.01+ctimestep()*%d" % (k + 2), "-duplicate,3",
                        "-topo,r90x45", f"{d}/cdo/c{k}.nc"], check=True)


def sample(infile, out, units, calendar, files):
    rec = np.loadtxt(infile, ndmin=2)
    ds = xr.open_mfdataset(files, combine="by_coords").load()
    da = ds["sst"]
    # A time that is not a number is outside the series for us; any time does here.
    times = xr.coding.times.decode_cf_datetime(np.nan_to_num(rec[:, 2]), units, calendar or None)
    p = {"time": xr.DataArray(times, dims="p"),
         "lat": xr.DataArray(rec[:, 0], dims="p"),
         "lon": xr.DataArray(np.mod(rec[:, 1], 360.0), dims="p")}
    if "depth" in da.dims:
        p["depth"] = xr.DataArray(rec[:, 3], dims="p")
    np.savetxt(out + ".linear", da.interp(**p).values, fmt="%.17g")
    np.savetxt(out + ".nearest", da.sel(**p, method="nearest").values, fmt="%.17g")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "sample":
        sample(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        sys.exit(__doc__)
