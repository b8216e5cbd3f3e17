import subprocess

import netCDF4
import numpy as np

import brindlewick
from conftest import write_grid


def curvilinear(path):
    """A small rotated grid: lat(y, x), lon(y, x) named by the coordinates
    attribute of t(y, x)."""
    y, x = np.meshgrid(np.arange(30), np.arange(40), indexing="ij")
    lat = 40 + 0.5 * y + 0.1 * x
    lon = -20 + 0.5 * x - 0.1 * y
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("y", 30)
        nc.createDimension("x", 40)
        la = nc.createVariable("lat", "f8", ("y", "x"))
        la.units = "degrees_north"
        la[:] = lat
        lo = nc.createVariable("lon", "f8", ("y", "x"))
        lo.units = "degrees_east"
        lo[:] = lon
        t = nc.createVariable("t", "f4", ("y", "x"))
        t.coordinates = "lat lon"
        t[:] = (lat * 10 + lon).astype("f4")
    return str(path)


def test_a_curvilinear_grid_answers_as_the_program(program, tmp_path):
    path = curvilinear(tmp_path / "c.nc")
    g = brindlewick.Grid(path, var="t", radius=60000)
    assert g.info["kind"] == "swath" and g.info["swath"]["lines"] == 30
    rng = np.random.default_rng(2)
    lat, lon = rng.uniform(38, 60, 500), rng.uniform(-25, 2, 500)
    rec = np.stack([lat, lon], axis=1).astype("<f8").tobytes()
    for method in ("nearest", "bilinear"):
        out = subprocess.run([program, "grid", "value", path, "--var", "t", "--radius", "60km",
                              "--method", method, "--binary"], input=rec, capture_output=True,
                             check=True).stdout
        want = np.frombuffer(out, dtype="<f8").reshape(-1, 3)[:, 2]
        assert g.sample(lat, lon, method=method).tobytes() == want.tobytes()
    r = g.report(lat, lon)
    assert r["value"].tobytes() == g.sample(lat, lon).tobytes()
    inside = r["status"] == brindlewick.OK
    assert inside.any() and (r["distance"][inside] < 60000).all()
    assert np.isnan(r["distance"][r["status"] == brindlewick.OUTSIDE]).all()


def test_irregular_axes_are_described(tmp_path):
    lats = np.array([-80.0, -50.0, -20.0, -5.0, 5.0, 20.0, 50.0, 80.0])
    g = brindlewick.Grid(write_grid(tmp_path / "irr.nc", nlat=8, lats=lats), var="sst")
    info = g.info
    assert info["kind"] == "regular" and not info["lat"]["regular"] and info["lon"]["regular"]
    assert info["lat"]["min_step"] == 10.0 and info["lat"]["max_step"] == 30.0
    assert g.sample(-20.0, 2.5) == g.sample(-21.0, 2.5)  # nearest centre along the axis


def test_a_region_of_2d_positions_lists_the_pixels_inside(tmp_path):
    path = curvilinear(tmp_path / "c.nc")
    with netCDF4.Dataset(path) as nc:
        lat, lon, t = (nc[k][:].filled(np.nan) for k in ("lat", "lon", "t"))
    box = (-15.0, -5.0, 45.0, 50.0)
    r = brindlewick.Grid(path, var="t").region(*box)
    inside = (lon >= box[0]) & (lon <= box[1]) & (lat >= box[2]) & (lat <= box[3])
    assert r.dims == ("pixel",) and r.size == inside.sum() > 0
    # line after line, as the file stores them (positions as the index holds
    # them: unit vectors, a few units in the last place off)
    np.testing.assert_allclose(r["lat"].values, lat[inside], rtol=0, atol=1e-9)
    np.testing.assert_allclose(r["lon"].values, lon[inside], rtol=0, atol=1e-9)
    assert r.values.tobytes() == t[inside].astype("f8").tobytes()
