"""Peer side of the sampling path's differential tests (run with /usr/bin/python3).

  make DIR                      writes the xarray / netCDF4-python grid files into DIR
  make_irregular DIR            writes grids with irregular axes into DIR
  sample FILE VAR IN OUT [TIME]
                                answers the positions of IN ("lat lon" per line) with
                                xarray: .sel(method="nearest") into OUT.nearest and
                                .interp() into OUT.linear, one value per line; a
                                longitude axis stored wrapped across 180 is unwrapped
                                and sorted first, positions taken in its turn
  region FILE VAR W E S N OUT   the cells whose centres lie in the box, north first,
                                as "lat lon value" lines (xarray .where on the centres)
"""
import sys

import numpy as np
import xarray as xr


def field(lat, lon):
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    return (np.sin(np.radians(la) * 3) * 40 + np.cos(np.radians(lo) * 2) * 25 + la * 0.1)


def make(d):
    # Rows north to south, longitudes 0..360, float32 with NaN on "land".
    lat = np.arange(89.5, -90, -1.0)
    lon = np.arange(0.5, 360, 1.0)
    v = field(lat, lon).astype("float32")
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    land = (np.sin(np.radians(lo) * 5) + np.cos(np.radians(la) * 4)) > 1.2
    v[land] = np.nan
    ds = xr.Dataset({"sst": (("lat", "lon"), v)}, coords={"lat": lat, "lon": lon})
    ds.lat.attrs["units"] = "degrees_north"
    ds.lon.attrs["units"] = "degrees_east"
    ds.to_netcdf(f"{d}/xr_n2s_0360.nc", encoding={"sst": {"_FillValue": np.float32(np.nan)}})
    # The same as packed shorts with a _FillValue (xarray's CF encoding).
    ds.to_netcdf(f"{d}/xr_packed.nc", encoding={"sst": {
        "dtype": "int16", "scale_factor": 0.01, "add_offset": 10.0, "_FillValue": -32767}})
    # A land mask: 1 on land, _FillValue over the sea (netCDF4-python).
    import netCDF4
    with netCDF4.Dataset(f"{d}/nc4_mask.nc", "w") as nc:
        nc.createDimension("latitude", 90)
        nc.createDimension("longitude", 180)
        a = nc.createVariable("latitude", "f8", ("latitude",))
        a.units = "degrees_north"
        a[:] = np.arange(-89, 90, 2.0)
        o = nc.createVariable("longitude", "f8", ("longitude",))
        o.units = "degrees_east"
        o[:] = np.arange(-179, 180, 2.0)
        m = nc.createVariable("mask", "i1", ("latitude", "longitude"), fill_value=-1)
        la, lo = np.meshgrid(a[:], o[:], indexing="ij")
        m[:] = np.where((np.sin(np.radians(lo) * 3) + np.cos(np.radians(la) * 2)) > 0.5, 1, -1)
    # A regional grid across the 180-degree meridian, coordinates wrapped.
    lat = np.arange(-9.75, 10, 0.5)
    lon = np.concatenate([np.arange(160.25, 180, 0.5), np.arange(-179.75, -160, 0.5)])
    v = field(lat, lon)
    ds = xr.Dataset({"t": (("lat", "lon"), v)}, coords={"lat": lat, "lon": lon})
    ds.lat.attrs["units"] = "degrees_north"
    ds.lon.attrs["units"] = "degrees_east"
    ds.to_netcdf(f"{d}/xr_across180.nc")
    # A (time, lat, lon) cube, daily steps.
    time = np.array(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-05"], dtype="datetime64[ns]")
    lat = np.arange(-88.75, 90, 2.5)
    lon = np.arange(-178.75, 180, 2.5)
    cube = np.stack([field(lat, lon) * (1 + 0.1 * k) + k for k in range(len(time))])
    ds = xr.Dataset({"air": (("time", "lat", "lon"), cube.astype("float32"))},
                    coords={"time": time, "lat": lat, "lon": lon})
    ds.lat.attrs["units"] = "degrees_north"
    ds.lon.attrs["units"] = "degrees_east"
    ds.to_netcdf(f"{d}/xr_cube.nc", encoding={"time": {"units": "hours since 2019-12-31 00:00:00",
                                                       "calendar": "standard"}})


def sample(path, var, inp, out, when=None):
    ds = xr.open_dataset(path)
    da = ds[var]
    pos = np.loadtxt(inp, ndmin=2)
    latn, lonn = da.dims[-2], da.dims[-1]
    lon = da[lonn].values
    lons = pos[:, 1]
    if np.any(np.diff(lon) < 0) and np.any(np.diff(lon) > 0):
        u = lon + 360.0 * np.cumsum(np.concatenate([[0], np.diff(lon) < -180]))
        da = da.assign_coords({lonn: u}).sortby(lonn)
        lons = np.mod(lons - u.min(), 360.0) + u.min()
    sel = {latn: xr.DataArray(pos[:, 0], dims="p"), lonn: xr.DataArray(lons, dims="p")}
    if when is not None:
        da = da.interp(time=np.datetime64(when), method="linear")
    np.savetxt(out + ".nearest", np.asarray(da.sel(sel, method="nearest").values, dtype="float64"),
               fmt="%.17g")
    np.savetxt(out + ".linear", np.asarray(da.interp(sel, method="linear").values, dtype="float64"),
               fmt="%.17g")


def region(path, var, w, e, s, n, out):
    ds = xr.open_dataset(path)
    da = ds[var]
    latn, lonn = da.dims[-2], da.dims[-1]
    lat = da[latn].values
    lon = da[lonn].values
    rows = np.where((lat >= s) & (lat <= n))[0]
    rows = rows[np.argsort(-lat[rows])]
    lw = np.mod(lon - w, 360.0)
    cols = np.where(lw <= np.mod(e - w, 360.0) if e - w < 360 else lw >= 0)[0]
    cols = cols[np.argsort(lw[cols])]
    with open(out, "w") as f:
        for i in rows:
            for j in cols:
                f.write("%.17g %.17g %.17g\n" % (lat[i], lon[j], float(da.values[i, j])))


def make_irregular(d):
    # Stretched axes (spacing growing by 4% a row, 9% a column), stored
    # ascending and descending, and a global grid whose longitudes are
    # refined over a band (2 degrees, half a degree over 90..150).
    lat = -60 + np.concatenate([[0], np.cumsum(0.8 * 1.04 ** np.arange(44))])
    lon = 100 + np.concatenate([[0], np.cumsum(0.3 * 1.09 ** np.arange(40))])
    band = np.concatenate([np.arange(1, 90, 2.0), np.arange(90, 150, 0.5), np.arange(151, 360, 2.0)])
    gauss = np.degrees(np.arcsin(np.polynomial.legendre.leggauss(48)[0]))
    for name, la, lo in (("xr_stretched.nc", lat, lon),
                         ("xr_stretched_desc.nc", lat[::-1], lon[::-1]),
                         ("xr_refined_global.nc", gauss[::-1], band)):
        v = field(la, lo)
        ds = xr.Dataset({"v": (("lat", "lon"), v)}, coords={"lat": la, "lon": lo})
        ds.lat.attrs["units"] = "degrees_north"
        ds.lon.attrs["units"] = "degrees_east"
        ds.to_netcdf(f"{d}/{name}", encoding={"lat": {"_FillValue": None},
                                              "lon": {"_FillValue": None}})


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "make":
        make(a[2])
    elif a[1] == "make_irregular":
        make_irregular(a[2])
    elif a[1] == "sample":
        sample(a[2], a[3], a[4], a[5], a[6] if len(a) > 6 else None)
    elif a[1] == "region":
        region(a[2], a[3], *map(float, a[4:8]), a[8])

