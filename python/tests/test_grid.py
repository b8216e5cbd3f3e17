import subprocess
import threading

import numpy as np
import pytest

import brindlewick
from conftest import write_grid


def program_answers(program, path, lat, lon, method):
    """The program's answers (its binary records: lat lon value) and
    statuses, for the same positions."""
    rec = np.stack([lat, lon], axis=1).astype("<f8").tobytes()
    out = subprocess.run([program, "grid", "value", path, "--var", "sst", "--method", method,
                          "--binary"], input=rec, capture_output=True, check=True).stdout
    values = np.frombuffer(out, dtype="<f8").reshape(-1, 3)[:, 2]
    text = "".join(f"{a!r} {b!r}\n" for a, b in zip(lat, lon))
    lines = subprocess.run([program, "grid", "value", path, "--var", "sst", "--method", method,
                            "--status"], input=text, capture_output=True, text=True,
                           check=True).stdout.splitlines()
    words = {"ok": brindlewick.OK, "fill": brindlewick.NODATA, "outside": brindlewick.OUTSIDE}
    return values, np.array([words[l.split()[-1]] for l in lines], dtype=np.uint8)


@pytest.mark.parametrize("method", ["nearest", "bilinear"])
def test_answers_are_the_programs_bit_for_bit(program, grid_path, positions, method):
    lat, lon = positions
    want, want_status = program_answers(program, grid_path, lat, lon, method)
    got, status = brindlewick.Grid(grid_path).sample(lat, lon, method=method, status=True)
    assert got.dtype == np.float64 and status.dtype == np.uint8
    assert got.tobytes() == want.tobytes()
    np.testing.assert_array_equal(status, want_status)
    assert set(np.unique(status)) == {brindlewick.OK, brindlewick.NODATA, brindlewick.OUTSIDE}


def test_shapes_broadcast_and_any_layout_of_input(grid_path, positions):
    g = brindlewick.Grid(grid_path)
    lat, lon = positions
    flat = g.sample(lat[:12], lon[:12], method="bilinear")
    grid2 = g.sample(lat[:12].reshape(3, 4), lon[:12].reshape(3, 4), method="bilinear")
    assert grid2.shape == (3, 4)
    assert grid2.ravel().tobytes() == flat.tobytes()
    # A column of latitudes against a row of longitudes: numpy's broadcasting.
    col, row = np.array([[10.0], [20.0], [30.0]]), np.array([0.0, 45.0])
    b = g.sample(col, row)
    assert b.shape == (3, 2)
    assert b[2, 1] == g.sample(30.0, 45.0)
    assert np.ndim(g.sample(30.0, 45.0)) == 0
    # Non-contiguous views, float32 and lists give the same answers.
    wide = np.empty((12, 2))
    wide[:, 0], wide[:, 1] = lat[:12], lon[:12]
    assert g.sample(wide[:, 0], wide[:, 1], method="bilinear").tobytes() == flat.tobytes()
    f32 = g.sample(lat[:12].astype(np.float32), lon[:12].astype(np.float32))
    want = g.sample(lat[:12].astype(np.float32).astype(np.float64),
                    lon[:12].astype(np.float32).astype(np.float64))
    assert f32.tobytes() == want.tobytes()
    assert g.sample(list(lat[:3]), tuple(lon[:3])).shape == (3,)
    with pytest.raises(ValueError):
        g.sample(np.zeros(3), np.zeros(4))


def test_threads_on_their_own_handles_give_the_same_answers(grid_path, positions):
    lat, lon = positions
    want = brindlewick.Grid(grid_path).sample(lat, lon, method="bilinear")
    got = [None] * 4

    def work(k):
        g = brindlewick.Grid(grid_path)
        for _ in range(5):
            got[k] = g.sample(lat, lon, method="bilinear")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(v.tobytes() == want.tobytes() for v in got)


def test_every_failure_is_its_error_class(tmp_path, grid_path):
    cases = [
        (brindlewick.OpenError, lambda: brindlewick.Grid(tmp_path / "missing.nc")),
        (brindlewick.NoVariableError, lambda: brindlewick.Grid(grid_path, var="nope")),
        (brindlewick.IndexFixingError, lambda: brindlewick.Grid(grid_path, index={"depth": 1})),
        (brindlewick.TimeError, lambda: brindlewick.Grid(grid_path, time="2020-01-01")),
        (brindlewick.ArgumentError, lambda: brindlewick.Grid(grid_path).sample(0, 0, "cubic")),
        (brindlewick.RegionError, lambda: brindlewick.Grid(grid_path).region(np.nan, 1, 0, 1)),
        (brindlewick.CalendarError, lambda: brindlewick.Grid(
            write_grid(tmp_path / "cal.nc", time=[0, 1], calendar="mars"), time="2020-01-01")),
        (brindlewick.GeometryError, lambda: brindlewick.Grid(
            write_grid(tmp_path / "bad.nc", nlat=4, lats=[-80, 10, 0, 70]), var="sst")),
    ]
    for cls, call in cases:
        with pytest.raises(cls) as e:
            call()
        assert isinstance(e.value, brindlewick.Error)
        assert e.value.code == cls.code and str(e.value), cls
    with pytest.raises(brindlewick.OpenError, match="missing.nc"):
        brindlewick.Grid(tmp_path / "missing.nc")


def test_info_is_a_plain_dict(tmp_path):
    g = brindlewick.Grid(write_grid(tmp_path / "t.nc", time=[0, 1]), time="2020-01-01T12:00")
    info = g.info
    assert info["var"] == "sst" and info["lat"]["n"] == 36 and info["lon"]["periodic"]
    assert info["fill"] == -999.0
    assert info["time"]["units"] == "days since 2020-01-01"
    assert info["time"]["weight"] == 0.5
    assert [l["dim"] for l in info["leading"]] == ["time"]


def test_region_is_the_data_array_xarray_selects(grid_path):
    import xarray as xr

    da = brindlewick.Grid(grid_path).region(-30, 30, -20, 40)
    ref = xr.open_dataset(grid_path).sst.sel(lat=slice(-20, 40), lon=slice(-30, 30))
    ref = ref.isel(lat=slice(None, None, -1))  # the region runs north first
    np.testing.assert_array_equal(da.lat.values, ref.lat.values)
    np.testing.assert_array_equal(da.lon.values, ref.lon.values)
    np.testing.assert_array_equal(da.values, ref.values.astype(np.float64))
    assert da.name == "sst"
    assert da.attrs["units"] == "degree_C"
    assert da.attrs["long_name"] == "sea surface temperature"
    assert "_FillValue" not in da.attrs  # the values are decoded


def test_region_across_the_antimeridian(grid_path):
    da = brindlewick.Grid(grid_path).region(170, -170, -5, 5)
    assert list(da.lon.values) == [172.5, 177.5, 182.5, 187.5]


def test_sample_table_adds_columns(grid_path):
    import pandas as pd

    df = pd.DataFrame({"lat": [0.0, 10.5, 95.0], "lon": [0.0, -30.25, 0.0], "id": list("abc")},
                      index=[5, 6, 7])
    s = brindlewick.sample_table(grid_path, df)
    assert s.name == "sst" and list(s.index) == [5, 6, 7]
    g = brindlewick.Grid(grid_path)
    assert s.to_numpy().tobytes() == g.sample(df.lat, df.lon).tobytes()
    both = brindlewick.sample_table(g, df, method="bilinear", name="t", status=True)
    assert list(both.columns) == ["t", "t_status"]
    assert list(both.t_status) == ["ok", "ok", "outside"]
