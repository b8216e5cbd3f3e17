"""Sampling on a Dask cluster.

Each worker process opens its own handles, once, and keeps them for every
partition it gets: handles are never pickled, only the paths and options
travel. The answers are those of one local call, whatever the partitioning.

    import dask.dataframe as dd
    from dask.distributed import Client
    import brindlewick.dask

    client = Client("tcp://scheduler:8786")      # or LocalCluster()
    ddf = dd.read_csv("buoys-*.csv")
    out = brindlewick.dask.sample("sst.nc", ddf, var="sst", method="bilinear")
    out.to_parquet("matched/")
"""

import threading

import numpy as np

from . import Grid

_cache = {}
_lock = threading.Lock()


def _key(path, options):
    paths = (path,) if isinstance(path, str) else tuple(str(p) for p in path)
    return (paths, tuple(sorted((k, repr(v)) for k, v in options.items())))


def _grid(path, options):
    """This process's Grid for (path, options), opened on first use. One per
    thread, since a Grid is used by one thread at a time."""
    key = _key(path, options) + (threading.get_ident(),)
    with _lock:
        g = _cache.get(key)
        if g is None:
            g = _cache[key] = Grid(path, **options)
    return g


def _sample_frame(df, path, options, lat, lon, method, name, status, time=None, level=None):
    g = _grid(path, options)
    values, st = g.sample(df[lat].to_numpy(dtype=np.float64), df[lon].to_numpy(dtype=np.float64),
                          method=method, status=True,
                          time=None if time is None else df[time].to_numpy(),
                          level=None if level is None else df[level].to_numpy())
    out = df.assign(**{name: values})
    if status:
        words = np.array(["ok", "nodata", "outside"], dtype=object)
        out[f"{name}_status"] = words[st]
    return out


def sample(grid_path, ddf, lat="lat", lon="lon", method="nearest", name=None, status=False,
           time=None, level=None, **grid_options):
    """A dask.dataframe of ddf with the sampled values added as column name
    (default: the variable's name) and, with status=True, "<name>_status".
    grid_path: a file or a list of files (a series). time, level: the
    columns of each record's time and level (see Grid.sample). grid_options
    are Grid's. The grid is opened once here to check it and learn the
    variable's name."""
    with Grid(grid_path, **grid_options) as g:
        name = name or g.var
    meta = ddf._meta.assign(**{name: np.float64()})
    if status:
        meta[f"{name}_status"] = meta[name].astype(object)
    return ddf.map_partitions(_sample_frame, grid_path, grid_options, lat, lon, method, name,
                              status, time, level, meta=meta)


def _sample_block(la, lo, path, options, method):
    return _grid(path, options).sample(la, lo, method=method)


def sample_array(grid_path, lat, lon, method="nearest", **grid_options):
    """A dask.array of the values at the positions of the dask arrays lat and
    lon (same shape and chunks, or broadcastable by dask's rules)."""
    import dask.array as da

    with Grid(grid_path, **grid_options):
        pass
    lat, lon = da.broadcast_arrays(da.asarray(lat, dtype=np.float64),
                                   da.asarray(lon, dtype=np.float64))
    lon = lon.rechunk(lat.chunks)
    return da.map_blocks(_sample_block, lat, lon, grid_path, grid_options, method,
                         dtype=np.float64)
