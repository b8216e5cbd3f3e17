"""Side by side: the Python package against xarray and against the C
interface called directly (ctypes, one call), on one global 0.25-degree float
grid (deflated, 180 x 360 chunks) and 10^6 random positions; then Dask: 10^7
records over 4 worker processes against the same work in one process.

Usage: PYTHONPATH=BUILD/python python3 bench/python_bench.py [rounds] [work dir]
Prints one row per case: median seconds over the rounds (each round opens
the file anew, so reads are in every time), and the ratio to brindlewick.
"""
import ctypes
import os
import statistics
import sys
import tempfile
import time

import netCDF4
import numpy as np

import brindlewick


def make_grid(path):
    nlat, nlon = 720, 1440
    lat = -90 + (np.arange(nlat) + 0.5) * 0.25
    lon = -180 + (np.arange(nlon) + 0.5) * 0.25
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("lat", nlat)
        nc.createDimension("lon", nlon)
        nc.createVariable("lat", "f8", ("lat",))[:] = lat
        nc.createVariable("lon", "f8", ("lon",))[:] = lon
        v = nc.createVariable("sst", "f4", ("lat", "lon"), zlib=True, chunksizes=(180, 360),
                              fill_value=-999.0)
        v[:] = (np.cos(np.radians(lat))[:, None] * 30 + np.sin(np.radians(lon))[None, :] * 3)


def timed(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def gil_rows(path, rounds):
    """Prints the seconds of 5 calls on one thread, then of 5 calls on each
    of two threads with a Grid each."""
    import threading

    rng = np.random.default_rng(2)
    lat, lon = rng.uniform(-89.9, 89.9, 1_000_000), rng.uniform(-179.9, 179.9, 1_000_000)
    grids = [brindlewick.Grid(path), brindlewick.Grid(path)]
    for g in grids:
        g.sample(lat, lon, method="bilinear")

    def calls(g):
        for _ in range(5):
            g.sample(lat, lon, method="bilinear")

    def two():
        ts = [threading.Thread(target=calls, args=(g,)) for g in grids]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    print(timed(lambda: calls(grids[0]), rounds), timed(two, rounds))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--gil":
        gil_rows(sys.argv[2], int(sys.argv[3]))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    path = os.path.join(work, "grid_025.nc")
    if not os.path.exists(path):
        make_grid(path)
    rng = np.random.default_rng(1)
    n = 1_000_000
    lat, lon = rng.uniform(-89.9, 89.9, n), rng.uniform(-179.9, 179.9, n)

    lib = ctypes.CDLL(os.environ.get("BW_LIBRARY", "libbrindlewick.so"))
    lib.bw_grid_open.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.bw_grid_sample.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t] + \
        [ctypes.c_void_p] * 4
    lib.bw_grid_close.argtypes = [ctypes.c_void_p]

    def c_call(method):
        h = ctypes.c_void_p()
        assert lib.bw_grid_open(path.encode(), None, ctypes.byref(h)) == 0
        out = np.empty(n)
        lib.bw_grid_sample(h, method, n, lat.ctypes.data, lon.ctypes.data, out.ctypes.data, None)
        lib.bw_grid_close(h)
        return out

    def bw_call(method):
        with brindlewick.Grid(path) as g:
            return g.sample(lat, lon, method=method)

    import xarray as xr

    xlat, xlon = xr.DataArray(lat, dims="p"), xr.DataArray(lon, dims="p")

    def xr_interp():
        with xr.open_dataset(path) as ds:
            return ds.sst.interp(lat=xlat, lon=xlon).values

    def xr_nearest():
        with xr.open_dataset(path) as ds:
            return ds.sst.sel(lat=xlat, lon=xlon, method="nearest").values

    rows = []
    for name, method, peer in (("nearest", "nearest", xr_nearest),
                               ("bilinear", "bilinear", xr_interp)):
        code = 0 if method == "nearest" else 1
        bw_call(method)  # warm: the file in the page cache, the library loaded
        bt, ct = [], []
        for _ in range(rounds):  # the two sides interleaved round by round
            bt.append(timed(lambda: bw_call(method), 1))
            ct.append(timed(lambda: c_call(code), 1))
        b, c = statistics.median(bt), statistics.median(ct)
        x = timed(peer, max(1, rounds // 2))
        rows.append((f"10^6 {name}: brindlewick.Grid.sample", b, 1.0))
        rows.append((f"10^6 {name}: C interface (ctypes, one call)", c, c / b))
        rows.append((f"10^6 {name}: xarray {'interp' if code else 'sel nearest'}", x, x / b))

    # The GIL released: two threads on two Grids against one thread, with
    # the library's own worker threads off (BRINDLEWICK_THREADS=1), in a
    # process of its own.
    import subprocess

    out = subprocess.run([sys.executable, __file__, "--gil", path, str(rounds)], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, BRINDLEWICK_THREADS="1")).stdout.split()
    t1, t2 = float(out[0]), float(out[1])
    rows.append(("5 x 10^6 bilinear, one thread on one Grid (1 worker)", t1, 1.0))
    rows.append(("the same on each of two threads, two Grids", t2, t2 / t1))

    try:
        import dask.dataframe as dd
        import pandas as pd
        from dask.distributed import Client, LocalCluster

        from brindlewick import dask as bwdask

        m = 10_000_000
        df = pd.DataFrame({"lat": rng.uniform(-90, 90, m), "lon": rng.uniform(-180, 180, m)})
        one = timed(lambda: brindlewick.sample_table(path, df, method="bilinear"), 1)
        with LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            ddf = dd.from_pandas(df, npartitions=16).persist()
            d = timed(lambda: bwdask.sample(path, ddf, method="bilinear").compute(), 2)
        rows.append(("10^7 bilinear: sample_table, one process", one, 1.0))
        rows.append(("10^7 bilinear: brindlewick.dask, 4 worker processes", d, d / one))
    except ImportError as e:
        print(f"dask rows skipped: {e}", file=sys.stderr)

    print(f"{'case':<58} {'seconds':>9} {'ratio':>7}")
    for name, s, r in rows:
        print(f"{name:<58} {s:9.3f} {r:7.2f}")


if __name__ == "__main__":
    main()
