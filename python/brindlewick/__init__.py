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


_TIME_METHODS = {"linear": _core.TIME_LINEAR, "nearest": _core.TIME_NEAREST}
_LEVEL_METHODS = {"linear": _core.LEVEL_LINEAR, "nearest": _core.LEVEL_NEAREST}
_DATETIME_CALENDARS = {"", "standard", "gregorian", "proleptic_gregorian"}


def _choice(table, value, what):
    try:
        return table[value]
    except (KeyError, TypeError):
        raise ArgumentError(f"{what} must be one of {sorted(table)}, not {value!r}") from None


class Grid:
    """A grid variable of one netCDF file, or of a series of files, opened
    for sampling.

    Grid(path_or_paths, var=None, index=None, time=None, raw=False,
         budget=None, level=None, time_method="linear",
         level_method="linear", max_gap=None, max_open=None)

    path_or_paths: a file (str or os.PathLike), or a list of files that
    hold the steps of one time axis (a series: same variable, same grid,
    each file one or more steps; see grid_series.h).
    var: the data variable's name, or a list of candidates (the first the
    file has wins); None: the first variable whose last two dimensions are
    latitude and longitude.
    index: leading dimensions fixed at an index, as {"depth": 3} or
    ["depth=3"]; the others are fixed at 0.
    time: one file only: an ISO 8601 date-time or a number in the time
    axis' units at which every position is sampled (linear between the two
    steps that bracket it). To give each position its own time, pass
    time= to sample() instead.
    raw: True for the stored values (fill and missing values still give NaN;
    packing and valid ranges ignored).
    budget: bytes of memory the handle keeps for data (None: the library's
    default, 64 MiB).
    level: a leading dimension sampled by coordinate value: "depth" (each
    position's level given to sample()) or "depth=10" (every position at
    depth 10, linear between the bracketing levels).
    time_method, level_method: "linear" (default) or "nearest".
    max_gap: the largest distance from a position's time to the nearest
    step, in the time axis' units (a match-up window); beyond it, no data.
    max_open: the most files open at once (None: the library's bound, 4).
    lat_var, lon_var: paths of 2-D latitude/longitude variables of a
    curvilinear grid or swath ("navigation_data/latitude"); None: found
    from the CF coordinates attribute or units (and tried when the data
    variable has no 1-D axes). radius: the radius of influence in metres on
    such a grid (None: 1.5 times the pixel's largest distance to its
    neighbours). pixel_time, window: the pixels' time variable (None: found)
    and a match-up window in seconds for report().

    Opening reads no data. Raises OpenError, NoVariableError, GeometryError,
    IndexFixingError, TimeError, CalendarError or ArgumentError.

    One Grid is used by one thread at a time; several Grids on several
    threads work at once (the GIL is released while the library works).
    A Grid is a context manager; close() releases it.
    """

    def __init__(self, path, var=None, index=None, time=None, raw=False, budget=None,
                 level=None, time_method="linear", level_method="linear", max_gap=None,
                 max_open=None, lat_var=None, lon_var=None, pixel_time=None, radius=None,
                 window=None):
        paths = [path] if isinstance(path, (str, bytes, os.PathLike)) else list(path)
        if not paths:
            raise ArgumentError("no file to open")
        self.paths = [os.fsdecode(os.fspath(p)) for p in paths]
        self.path = self.paths[0]
        if time is not None and not isinstance(time, str):
            time = repr(float(time))
        if budget is not None and int(budget) < 0:
            raise ArgumentError("budget must be a number of bytes, not negative")
        if max_gap is not None and not float(max_gap) > 0:
            raise ArgumentError("max_gap must be a positive number of the time axis' units")
        self._series_args = (_names(var, "var"), _index(index), bool(raw), int(budget or 0),
                             _choice(_TIME_METHODS, time_method, "time_method"),
                             float(max_gap or 0.0), level,
                             _choice(_LEVEL_METHODS, level_method, "level_method"),
                             int(max_open or 0))
        self._fixed_time = time
        self._g = self._s = None
        if len(self.paths) == 1 and level is None:
            if radius is not None and not float(radius) > 0:
                raise ArgumentError("radius must be a positive number of metres")
            self._g = _core.Grid(self.path, _names(var, "var"), _index(index), time, bool(raw),
                                 int(budget or 0), lat_var or "", lon_var or "", pixel_time or "",
                                 float(radius or 0.0), float(window or 0.0))
            self.var = self._g.info()["var"]
        else:
            if lat_var or lon_var or radius or window:
                raise ArgumentError("2-D positions are sampled from one file, without a series")
            if time is not None:
                raise ArgumentError("time= fixes one instant of one file; a series takes each "
                                    "position's time in sample(time=...)")
            self._open_series()
            self.var = self._s.info()["var"]

    def _open_series(self):
        if self._s is None:
            if self._fixed_time is not None:
                raise ArgumentError("this Grid was opened at one time (time=); per-position "
                                    "times need a Grid opened without it")
            self._s = _core.Series(self.paths, *self._series_args)
        return self._s

    @property
    def is_series(self):
        """True when the Grid samples through a series (several files, a
        level option, or per-position times)."""
        return self._g is None

    @property
    def info(self):
        """The grid as the library sees it, as a plain dict.

        One file: path, var, nc_type, kind ("regular" or "swath"), lat and
        lon axes (dim, coord, n, first, step, periodic, repeated, nodes,
        lo_edge, hi_edge; on 1-D axes also regular, min_step, max_step,
        bounds), swath (2-D positions only: lat, lon, time, lines, pixels,
        valid, min_spacing, max_spacing, index_bytes, ...), decoding
        (fill, missing_value, valid_min, valid_max, packed, scale_factor,
        add_offset), leading dimensions (dim, len, index) and time (dim,
        units, calendar, first, last, their ISO forms, and value/weight when
        a time was asked for; None without a time axis).
        A series: paths, var, time_dim, time_units, calendar,
        time_unit_seconds, steps (reference units), step_file, step_index,
        time_first_iso, time_last_iso, level_dim, levels, max_open,
        most_open."""
        return self._g.info() if self._g is not None else self._s.info()

    def times(self, when):
        """ISO 8601 texts (or numpy datetime64 values) as numbers in the
        series' reference units (info["time_units"]), refusing dates the
        calendar lacks (TimeError)."""
        s = self._open_series()
        w = np.asarray(when)
        shape = w.shape
        if np.issubdtype(w.dtype, np.datetime64):
            out = self._datetimes(w.reshape(-1))
        elif np.issubdtype(w.dtype, np.number):
            out = w.astype(np.float64).reshape(-1)
        else:
            out = s.times([str(x) for x in w.reshape(-1)])
        return out.reshape(shape)

    def _datetimes(self, w):
        s = self._s
        info = s.info()
        ns = w.astype("datetime64[ns]")
        if info["calendar"] in _DATETIME_CALENDARS and \
                (ns.size == 0 or np.nanmin(ns) >= np.datetime64("1582-10-15")):
            epoch = np.datetime64(s.format_time(0.0).rstrip("Z"), "ns")
            # One rounding: whole nanoseconds over the unit's nanoseconds.
            out = (ns - epoch).astype(np.int64) / (info["time_unit_seconds"] * 1e9)
            out[np.isnat(ns)] = np.nan
            return out.astype(np.float64)
        # Other calendars, and dates before the Gregorian reform: as text.
        return s.times([np.datetime_as_string(x, unit="ms") + "Z" for x in ns])

    def sample(self, lat, lon, method="nearest", time=None, level=None, status=False):
        """Values at the positions lat, lon (degrees).

        lat and lon (and time and level, when given) are any array-likes
        that broadcast together (numpy's rules); the result has their
        broadcast shape. Contiguous float64 arrays of the same shape are
        read without a copy; other input is converted. method: "nearest" or
        "bilinear". Returns the values (float64, NaN without data), or
        (values, statuses) with status=True, statuses uint8 of OK, NODATA or
        OUTSIDE.

        time: each position's time: numbers in the series' reference units
        (info["time_units"]), numpy datetime64 values, or ISO 8601 texts.
        Linear between the two steps that bracket it (time_method), outside
        before the first and after the last step. level: each position's
        vertical coordinate, for a Grid opened with level="DIM".
        """
        code = _choice(_METHODS, method, "method")
        if self._g is not None and time is None and level is None:
            return self._sample_grid(code, lat, lon, status)
        s = self._open_series()
        arrays = [np.asarray(lat, dtype=np.float64), np.asarray(lon, dtype=np.float64)]
        if time is not None:
            arrays.append(self.times(time))
        if level is not None:
            arrays.append(np.asarray(level, dtype=np.float64))
        b = np.broadcast_arrays(*arrays)
        shape = b[0].shape
        flat = [np.ascontiguousarray(x).reshape(-1) for x in b]
        t = flat[2] if time is not None else None
        lv = flat[-1] if level is not None else None
        values = np.empty(flat[0].size, dtype=np.float64)
        statuses = np.empty(flat[0].size, dtype=np.uint8) if status else None
        s.sample(flat[0], flat[1], t, lv, code, values, statuses)
        if status:
            return values.reshape(shape), statuses.reshape(shape)
        return values.reshape(shape)

    def report(self, lat, lon, method="nearest", time=None):
        """On a curvilinear grid or swath: the values with what answered
        them, as a dict of arrays in the broadcast shape of lat and lon:
        value, status, distance (metres, great circle, to the pixel that
        answered; for bilinear the nearest corner) and pixel_time (that
        pixel's time in the pixel time's units, info["swath"]["time_units"];
        NaN where outside or without a pixel time). time: each position's
        time in those units, needed with a window (see Grid). Raises
        ArgumentError on a regular grid or a series."""
        code = _choice(_METHODS, method, "method")
        if self._g is None:
            raise ArgumentError("a report is of one file's pixels, not of a series")
        arrays = [np.asarray(lat, dtype=np.float64), np.asarray(lon, dtype=np.float64)]
        if time is not None:
            arrays.append(np.asarray(time, dtype=np.float64))
        b = np.broadcast_arrays(*arrays)
        shape = b[0].shape
        flat = [np.ascontiguousarray(x).reshape(-1) for x in b]
        n = flat[0].size
        out = {"value": np.empty(n), "status": np.empty(n, dtype=np.uint8),
               "distance": np.empty(n), "pixel_time": np.empty(n)}
        self._g.report(flat[0], flat[1], flat[2] if time is not None else None, code,
                       out["value"], out["status"], out["distance"], out["pixel_time"])
        return {k: v.reshape(shape) for k, v in out.items()}

    def _sample_grid(self, code, lat, lon, status):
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
        RegionError when a bound is not a number or no centre lies inside,
        ArgumentError on a series (open one file for its region).

        On 2-D positions (a swath or curvilinear grid, info["kind"] ==
        "swath") the pixels with a position inside the box are listed one by
        one, line after line: a DataArray over dimension "pixel" with lat and
        lon coordinates (else a dict of lat, lon and data, 1-D).
        """
        if self._g is None:
            raise ArgumentError("a region is read from one file; open a Grid of that file")
        bounds = (float(west), float(east), float(south), float(north))
        if self.info["kind"] == "swath":
            return self._region_points(bounds)
        r = self._g.region(*bounds)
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

    def _region_points(self, bounds):
        p = self._g.region_points(*bounds)
        try:
            import xarray as xr
        except ImportError:
            return p
        attrs = {k: v for k, v in self._g.attributes().items() if k not in _ENCODING_ATTRS}
        return xr.DataArray(p["data"], dims=("pixel",),
                            coords={"lat": ("pixel", p["lat"], {"units": "degrees_north"}),
                                    "lon": ("pixel", p["lon"], {"units": "degrees_east"})},
                            name=self.var, attrs=attrs)

    def close(self):
        """Releases the handles; the Grid cannot sample afterwards."""
        if self._g is not None:
            self._g.close()
        if self._s is not None:
            self._s.close()
        self._closed = True

    @property
    def closed(self):
        return getattr(self, "_closed", False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        what = self.path if len(getattr(self, "paths", [])) < 2 else f"{len(self.paths)} files"
        return f"<brindlewick.Grid {what!r} var={getattr(self, 'var', None)!r} ({state})>"


def sample_table(grid, df, lat="lat", lon="lon", method="nearest", name=None, status=False,
                 time=None, level=None, **grid_options):
    """Samples a grid at the positions of a pandas DataFrame's columns.

    grid: a Grid, or a path or list of paths (then opened with
    grid_options, as Grid takes them, and closed afterwards). lat, lon: the
    column names; time, level: the columns of each record's time and level
    (see Grid.sample), or None.
    Returns a pandas Series of the values, indexed as df and named name (or
    the variable's name); with status=True a DataFrame of that column and
    "<name>_status" ("ok", "nodata", "outside").
    """
    import pandas as pd

    own = not isinstance(grid, Grid)
    g = Grid(grid, **grid_options) if own else grid
    try:
        values, st = g.sample(df[lat].to_numpy(dtype=np.float64),
                              df[lon].to_numpy(dtype=np.float64), method=method, status=True,
                              time=None if time is None else df[time].to_numpy(),
                              level=None if level is None else df[level].to_numpy())
        col = name or g.var
    finally:
        if own:
            g.close()
    out = pd.Series(values, index=df.index, name=col)
    if not status:
        return out
    words = np.array(["ok", "nodata", "outside"], dtype=object)
    return pd.DataFrame({col: out, f"{col}_status": words[st]}, index=df.index)
