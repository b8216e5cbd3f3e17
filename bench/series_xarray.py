"""The series match-up as a new user writes it in xarray (bench/series.sh):
open_mfdataset over the files of LIST, then one vectorised .interp() of the
records (lat, lon, time in days since 2020-01-01, doubles) of RECORDS.
Writes the values to OUT (doubles) and prints the seconds of the work.

  /usr/bin/python3 bench/series_xarray.py LIST RECORDS OUT
"""
import sys
import time

import numpy as np
import pandas as pd
import xarray as xr


def main(listfile, records, out):
    files = [line.strip() for line in open(listfile) if line.strip()]
    rec = np.fromfile(records, dtype="<f8").reshape(-1, 3)
    t0 = time.perf_counter()
    ds = xr.open_mfdataset(files, combine="by_coords")
    when = pd.Timestamp("2020-01-01") + pd.to_timedelta(rec[:, 2], unit="D")
    v = ds.sst.interp(time=xr.DataArray(when, dims="p"), lat=xr.DataArray(rec[:, 0], dims="p"),
                      lon=xr.DataArray(rec[:, 1], dims="p")).values
    print(f"{time.perf_counter() - t0:.3f}")
    v.astype("<f8").tofile(out)


if __name__ == "__main__":
    main(*sys.argv[1:4])
