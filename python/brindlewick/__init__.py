"""brindlewick: netCDF-4 grids sampled by position, from numpy, pandas and Dask.

The sampling is the library's own (the C interface of grid_sample.h, through
its C++ layer): cell-centred geometry, periodic longitudes, true bilinear
interpolation, CF decoding (fill, missing and valid values, packing), leading
dimensions and time axes; every answer is the one the C interface and the
``brindlewick`` program give, bit for bit.

    >>> import brindlewick
    >>> g = brindlewick.Grid("sst.nc", var="sst")
    >>> g.sample([10.5, 35.0], [-30.25, -95.0], method="bilinear")
    array([26.62885666,         nan])

Values are float64, NaN where there is no data. Statuses (on request) are
``OK`` (a value), ``NODATA`` (inside the grid, no data there) and ``OUTSIDE``
(no place in the grid). Failures raise a subclass of :class:`Error`, one per
return code of the library, carrying its message.

The file-side jobs (:func:`create`, :func:`check_template`, :func:`list_file`,
:func:`stamp`) run the ``brindlewick`` program installed with the package, so
they behave exactly as it does (crash-safe stamping included).

:mod:`brindlewick.dask` spreads the same sampling over a Dask cluster.
"""

import os

import numpy as np

from . import _core
from ._errors import (ArgumentError, CalendarError, Error, GeometryError, IndexFixingError,
                      InternalError, NetCDFError, NoVariableError, OpenError, OutOfMemoryError,
                      ProgramError, RegionError, TimeError)
from ._files import check_template, create, list_file, stamp, structure

__all__ = [
    "Grid", "sample_table", "create", "check_template", "list_file", "structure", "stamp",
    "Error", "ArgumentError", "OpenError", "NoVariableError", "GeometryError",
    "IndexFixingError", "TimeError", "CalendarError", "NetCDFError", "OutOfMemoryError",
    "RegionError", "InternalError", "ProgramError", "OK", "NODATA", "OUTSIDE", "__version__",
]

__version__ = _core.version()

OK = _core.OK
NODATA = _core.NODATA
OUTSIDE = _core.OUTSIDE

_METHODS = {"nearest": _core.NEAREST, "bilinear": _core.BILINEAR}

# Attributes that describe the stored encoding: the values a Grid returns are
# already decoded, so a DataArray of them does not carry these.
_ENCODING_ATTRS = {"_FillValue", "missing_value", "scale_factor", "add_offset", "valid_min",
                   "valid_max", "valid_range", "_Unsigned"}


def _names(value, what):
    if value is None:
        return None
    if isinstance(value, str):
        return [value]
    out = list(value)
    if not all(isinstance(v, str) for v in out):
        raise ArgumentError(f"{what}: names must be text")
    return out


def _index(index):
    if index is None:
        return None
    if isinstance(index, dict):
        return [f"{k}={int(v)}" for k, v in index.items()]
    return _names(index, "index")


class Grid:
    """A grid variable of a netCDF file, opened for sampling.

    Grid(path, var=None, index=None, time=None, raw=False, budget=None)

    path: the file (a str or os.PathLike; a list of one path is accepted).
    var: the data variable's name, or a list of candidates (the first the
    file has wins); None: the first variable whose last two dimensions are
    latitude and longitude.
    index: leading dimensions fixed at an index, as {"depth": 3} or
    ["depth=3"]; the others are fixed at 0.
    time: an ISO 8601 date-time or a number in the time axis' units: the
    handle interpolates linearly between the two steps that bracket it.
    raw: True for the stored values (fill and missing values still give NaN;
    packing and valid ranges ignored).
    budget: bytes of memory the handle keeps for data (None: the library's
    default, 64 MiB).

    Opening reads no data. Raises OpenError, NoVariableError, GeometryError,
    IndexFixingError, TimeError, CalendarError or ArgumentError.

    One Grid is used by one thread at a time; several Grids on several
    threads work at once (the GIL is released while the library works).
    A Grid is a context manager; close() releases it.
    """

    def __init__(self, path, var=None, index=None, time=None, raw=False, budget=None):
        if isinstance(path, (list, tuple)):
            if len(path) != 1:
                raise ArgumentError("a Grid opens one file; a list must hold exactly one path")
            path = path[0]
        self.path = os.fspath(path)
        if time is not None and not isinstance(time, str):
            time = repr(float(time))
        if budget is not None and int(budget) < 0:
            raise ArgumentError("budget must be a number of bytes, not negative")
        self._g = _core.Grid(self.path, _names(var, "var"), _index(index), time, bool(raw),
                             int(budget or 0))
        self.var = self.info["var"]

    @property
    def info(self):
        """The grid as the library sees it, as a plain dict: path, var,
        nc_type, lat and lon axes (dim, coord, n, first, step, periodic,
        repeated, nodes, lo_edge, hi_edge), decoding (fill, missing_value,
        valid_min, valid_max, packed, scale_factor, add_offset), leading
        dimensions (dim, len, index) and time (dim, units, calendar, first,
        last, their ISO forms, and value/weight when a time was asked for;
        None without a time axis)."""
        return self._g.info()

    def sample(self, lat, lon, method="nearest", time=None, level=None, status=False):
        """Values at the positions lat, lon (degrees).

        lat and lon are any array-likes that broadcast together (numpy's
        rules); the result has their broadcast shape. Contiguous float64
        arrays of the same shape are read without a copy; other input is
        converted. method: "nearest" or "bilinear". Returns the values
        (float64, NaN without data), or (values, statuses) with status=True,
        statuses uint8 of OK, NODATA or OUTSIDE.

        time and level per position need a series of files, which this
        version does not sample: passing them raises ArgumentError (fix one
        time with Grid(time=...) and levels with Grid(index=...)).
        """
        if time is not None or level is not None:
            raise ArgumentError("per-position time and level are not supported by this version; "
                                "open the Grid with time= or index= instead")
        try:
            code = _METHODS[method]
        except (KeyError, TypeError):
            raise ArgumentError(f"method must be 'nearest' or 'bilinear', not {method!r}") from None
        la, lo = np.broadcast_arrays(np.asarray(lat, dtype=np.float64),
                                     np.asarray(lon, dtype=np.float64))
        shape = la.shape
        la = np.ascontiguousarray(la).reshape(-1)
        lo = np.ascontiguousarray(lo).reshape(-1)
        values = np.empty(la.size, dtype=np.float64)
        statuses = np.empty(la.size, dtype=np.uint8) if status else None
        self._g.sample(la, lo, code, values, statuses)
        if status:
            return values.reshape(shape), statuses.reshape(shape)
        return values.reshape(shape)

    def region(self, west, east, south, north):
        """The cells whose centres lie inside [west, east] x [south, north].

        Rows run north to south, columns eastward from west (across the
        180-degree meridian when west > east). Returns an xarray.DataArray
        with lat and lon coordinates and the variable's attributes (those of
        the stored encoding left out: the values are decoded) when xarray is
        importable, else a dict of numpy arrays: lat, lon, data (2-D) and
        bounds (west, east, south, north of the outer edges). Raises
        RegionError when a bound is not a number or no centre lies inside.
        """
        r = self._g.region(float(west), float(east), float(south), float(north))
        try:
            import xarray as xr
        except ImportError:
            return r
        attrs = {k: v for k, v in self._g.attributes().items() if k not in _ENCODING_ATTRS}
        w, e, s, n = r["bounds"]
        da = xr.DataArray(r["data"], dims=("lat", "lon"),
                          coords={"lat": ("lat", r["lat"], {"units": "degrees_north"}),
                                  "lon": ("lon", r["lon"], {"units": "degrees_east"})},
                          name=self.var, attrs=attrs)
        da.attrs["brindlewick_bounds"] = (w, e, s, n)
        return da

    def close(self):
        """Releases the handle; the Grid cannot sample afterwards."""
        self._g.close()

    @property
    def closed(self):
        return self._g.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if getattr(self, "_g", None) is None or self.closed else "open"
        return f"<brindlewick.Grid {self.path!r} var={getattr(self, 'var', None)!r} ({state})>"


def sample_table(grid, df, lat="lat", lon="lon", method="nearest", name=None, status=False,
                 **grid_options):
    """Samples a grid at the positions of a pandas DataFrame's columns.

    grid: a Grid, or a path (then opened with grid_options: var, index,
    time, raw, budget, and closed afterwards). lat, lon: the column names.
    Returns a pandas Series of the values, indexed as df and named name (or
    the variable's name); with status=True a DataFrame of that column and
    "<name>_status" ("ok", "nodata", "outside").
    """
    import pandas as pd

    own = not isinstance(grid, Grid)
    g = Grid(grid, **grid_options) if own else grid
    try:
        values, st = g.sample(df[lat].to_numpy(dtype=np.float64),
                              df[lon].to_numpy(dtype=np.float64), method=method, status=True)
        col = name or g.var
    finally:
        if own:
            g.close()
    out = pd.Series(values, index=df.index, name=col)
    if not status:
        return out
    words = np.array(["ok", "nodata", "outside"], dtype=object)
    return pd.DataFrame({col: out, f"{col}_status": words[st]}, index=df.index)
