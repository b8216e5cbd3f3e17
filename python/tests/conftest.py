import os

import netCDF4
import numpy as np
import pytest

import brindlewick


def write_grid(path, nlat=36, nlon=72, dtype="f4", fill=-999.0, time=None, calendar=None,
               lats=None):
    """A global cell-centred grid: sst(lat, lon) (or (time, lat, lon)) with
    smooth values and a patch of fill; returns path."""
    lat = np.asarray(lats if lats is not None else -90 + (np.arange(nlat) + 0.5) * 180 / nlat)
    lon = -180 + (np.arange(nlon) + 0.5) * 360 / nlon
    with netCDF4.Dataset(path, "w", format="NETCDF4") as nc:
        dims = []
        if time is not None:
            nc.createDimension("time", len(time))
            t = nc.createVariable("time", "f8", ("time",))
            t.units = "days since 2020-01-01"
            if calendar:
                t.calendar = calendar
            t[:] = time
            dims.append("time")
        nc.createDimension("lat", lat.size)
        nc.createDimension("lon", lon.size)
        la = nc.createVariable("lat", "f8", ("lat",))
        la.units = "degrees_north"
        la[:] = lat
        lo = nc.createVariable("lon", "f8", ("lon",))
        lo.units = "degrees_east"
        lo[:] = lon
        v = nc.createVariable("sst", dtype, tuple(dims) + ("lat", "lon"), fill_value=fill,
                              zlib=True)
        v.units = "degree_C"
        v.long_name = "sea surface temperature"
        v.set_auto_mask(False)
        g = np.cos(np.radians(lat))[:, None] * 30 + np.sin(np.radians(lon))[None, :] * 3
        g[2:5, 10:14] = fill
        if time is not None:
            g = np.stack([g + k for k in range(len(time))])
        v[:] = g.astype(dtype)
    return str(path)


@pytest.fixture
def grid_path(tmp_path):
    return write_grid(tmp_path / "sst.nc")


@pytest.fixture
def program():
    path = os.environ.get("BRINDLEWICK_CLI")
    if not path:
        pytest.skip("the brindlewick program is not built")
    return path


@pytest.fixture
def positions():
    rng = np.random.default_rng(7)
    n = 5000
    lat = rng.uniform(-95, 95, n)
    lon = rng.uniform(-400, 400, n)
    lat[:4] = [np.nan, 0.0, 90.0, -90.0]
    return lat, lon
