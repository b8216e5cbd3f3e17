"""Writes netCDF files as the Python tools of the field write them, into the
folder given: scipy (classic), xarray (netCDF-4 and 64-bit offset) and
netCDF4-python (groups, strings, 64-bit integers, filters)."""
import sys

import netCDF4
import numpy as np
import scipy.io
import xarray as xr

out = sys.argv[1]

f = scipy.io.netcdf_file(out + "/scipy.nc", "w")
f.createDimension("t", None)
f.createDimension("x", 3)
v = f.createVariable("v", "f8", ("t", "x"))
v.units = "m"
v[0:2, :] = np.ones((2, 3))
f.history = "first\nsecond"
f.close()

ds = xr.Dataset(
    {"sst": (("time", "lat", "lon"), np.arange(24, dtype="f4").reshape(2, 3, 4),
             {"units": "K", "long_name": 'sea "surface"\ntemperature'})},
    coords={"time": np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[ns]"),
            "lat": [1.0, 2.0, 3.0], "lon": [0.1, 0.2, 0.3, 0.4]})
ds.attrs["history"] = "a\nb"
ds.to_netcdf(out + "/xarray.nc", encoding={"sst": {"zlib": True, "complevel": 4}},
             unlimited_dims=["time"])
ds.to_netcdf(out + "/xarray3.nc", format="NETCDF3_64BIT")

n = netCDF4.Dataset(out + "/netcdf4.nc", "w")
n.createDimension("t", None)
n.createDimension("x", 5)
g = n.createGroup("grp")
s = g.createVariable("s", str, ("x",))
s.setncattr_string("names", ["a", 'b"c'])
i8 = g.createVariable("i8", "i8", ("x",), zlib=True, shuffle=True, fletcher32=True,
                      chunksizes=(2,))
i8.valid = np.int64(-5)
t = g.createVariable("temp", "f4", ("t", "x"), fill_value=np.float32(-999.0))
t.long_name = "temperature"
t.units = "K"
n.setncattr("u8", np.uint64(18446744073709551615))
n.setncattr("pi", np.float64(np.pi))
n.close()
