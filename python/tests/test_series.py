import numpy as np
import pytest

import brindlewick
from conftest import write_grid


@pytest.fixture
def daily(tmp_path):
    """Five daily files of one step each (days 0..4 since 2020-01-01)."""
    paths = []
    for d in range(5):
        p = tmp_path / f"sst_{d}.nc"
        write_grid(p, time=[d])
        paths.append(str(p))
    return paths


def records(n=2000, seed=5):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-80, 80, n), rng.uniform(-180, 180, n), rng.uniform(-0.5, 4.5, n))


def test_each_record_at_its_own_time_as_xarray_interpolates(daily):
    xr = pytest.importorskip("xarray")
    lat, lon, t = records()
    g = brindlewick.Grid(daily)
    assert g.is_series and g.info["time_units"] == "days since 2020-01-01"
    got, st = g.sample(lat, lon, method="bilinear", time=t, status=True)
    inside = (t >= 0) & (t <= 4)
    assert (st[~inside] == brindlewick.OUTSIDE).all()
    ds = xr.open_mfdataset(daily, combine="by_coords", decode_times=False)
    ref = ds.sst.interp(time=xr.DataArray(t, dims="p"), lat=xr.DataArray(lat, dims="p"),
                        lon=xr.DataArray(lon, dims="p")).values
    both = inside & np.isfinite(ref) & np.isfinite(got)
    assert both.sum() > 1000
    np.testing.assert_allclose(got[both], ref[both], rtol=0, atol=1e-9)


def test_times_as_numbers_datetimes_or_text_give_the_same_bits(daily):
    lat, lon, t = records(300)
    g = brindlewick.Grid(daily)
    by_number = g.sample(lat, lon, time=t)
    stamps = np.datetime64("2020-01-01T00:00:00", "ms") + (t * 86400e3).astype("timedelta64[ms]")
    days = (stamps - np.datetime64("2020-01-01")) / np.timedelta64(1, "D")
    text = [str(x) for x in stamps]
    # Each form lands on the same instant (to far below a millisecond).
    for form in (stamps, text):
        np.testing.assert_allclose(g.times(form), days, rtol=0, atol=1e-11)
        got, want = g.sample(lat, lon, time=form), g.sample(lat, lon, time=days)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
        assert (np.isnan(got) == np.isnan(want)).all()
    # Shuffled records answer as sorted ones, each in its place.
    order = np.random.default_rng(1).permutation(t.size)
    assert g.sample(lat[order], lon[order], time=t[order]).tobytes() == by_number[order].tobytes()
    with pytest.raises(brindlewick.TimeError):
        g.times(["2021-02-29"])


def test_one_file_takes_per_record_times_too(tmp_path):
    path = write_grid(tmp_path / "two.nc", time=[0, 1])
    lat, lon = np.array([10.0, 20.0]), np.array([30.0, 40.0])
    g = brindlewick.Grid(path)
    at = g.sample(lat, lon, time=[0.25, 0.25])
    fixed = brindlewick.Grid(path, time="2020-01-01T06:00").sample(lat, lon)
    assert at.tobytes() == fixed.tobytes()
    assert not brindlewick.Grid(path).is_series
    with pytest.raises(brindlewick.ArgumentError):
        brindlewick.Grid(path, time="2020-01-01").sample(lat, lon, time=[0.5, 0.5])
    with pytest.raises(brindlewick.ArgumentError):
        brindlewick.Grid([path, path], time="2020-01-01")


def test_a_table_with_times_on_dask_workers(daily):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    import brindlewick.dask

    lat, lon, t = records(20000)
    df = pd.DataFrame({"lat": lat, "lon": lon, "t": t})
    local = brindlewick.sample_table(daily, df, time="t", method="bilinear")
    out = brindlewick.dask.sample(daily, dd.from_pandas(df, npartitions=7), time="t",
                                  method="bilinear").compute(scheduler="processes")
    assert out.sst.to_numpy().tobytes() == local.to_numpy().tobytes()
