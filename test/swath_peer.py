#!/usr/bin/python3
"""The peers' side of test/swath_test.cpp (run with /usr/bin/python3).

  swath_peer.py pyresample GRANULE POINTS RADIUS OUT
      kd_tree.resample_nearest from the granule's SwathDefinition
      (navigation_data/latitude, longitude; geophysical_data/chlor_a) to the
      points, radius of influence RADIUS metres.
  swath_peer.py grid polar|rotated OUT.nc
      a curvilinear grid file: polar stereographic (north pole) or
      rotated-pole, 2-D lat/lon named by the data's coordinates attribute.
  swath_peer.py cdo remapnn|remapbil IN.nc POINTS OUT
      CDO's remapping of IN.nc's variable "field" onto the points (an
      unstructured grid of their centres).

POINTS is a CSV of lat,lon lines (no header); OUT gets one value a line,
"nan" where the peer gives no value.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def read_points(path):
    pts = np.loadtxt(path, delimiter=",", ndmin=2)
    return pts[:, 0], pts[:, 1]


def write_values(path, values):
    with open(path, "w") as f:
        for v in np.ma.filled(np.ma.asarray(values, dtype=np.float64), np.nan):
            f.write("nan\n" if np.isnan(v) else "%.17g\n" % v)


def pyresample_nearest(granule, points, radius, out):
    import netCDF4
    from pyresample import geometry, kd_tree

    with netCDF4.Dataset(granule) as nc:
        lat = nc["navigation_data/latitude"][:]
        lon = nc["navigation_data/longitude"][:]
        data = nc["geophysical_data/chlor_a"][:]
    bad = np.ma.getmaskarray(lat) | np.ma.getmaskarray(lon)
    lat = np.where(bad, np.nan, np.ma.filled(lat, np.nan)).astype(np.float64)
    lon = np.where(bad, np.nan, np.ma.filled(lon, np.nan)).astype(np.float64)
    source = geometry.SwathDefinition(lons=lon, lats=lat)
    plat, plon = read_points(points)
    target = geometry.SwathDefinition(lons=plon, lats=plat)
    got = kd_tree.resample_nearest(source, np.ma.asarray(data, dtype=np.float64), target,
                                   radius_of_influence=float(radius), fill_value=None,
                                   epsilon=0, reduce_data=False, nprocs=1)
    write_values(out, got)


def field(lat, lon):
    """A smooth field with gradients in both directions."""
    la, lo = np.radians(lat), np.radians(lon)
    return 280.0 + 10.0 * np.cos(la) * np.cos(2 * lo) + 5.0 * np.sin(la) + 3.0 * np.cos(la) * np.sin(lo)


def polar_grid():
    # Polar stereographic on a sphere, true at the pole: 61 x 51 cells of
    # 100 km centred on the north pole; y rows, x columns.
    R = 6371008.8
    x = (np.arange(61) - 30.0) * 100e3
    y = (np.arange(51) - 25.0) * 100e3 + 50e3
    X, Y = np.meshgrid(x, y)
    rho = np.hypot(X, Y)
    lat = 90.0 - np.degrees(2 * np.arctan(rho / (2 * R)))
    lon = np.degrees(np.arctan2(X, -Y)) - 45.0
    lon = (lon + 180.0) % 360.0 - 180.0
    return {"y": y, "x": x}, lat, lon, None


def rotated_grid():
    # EURO-CORDEX-like rotated pole (north pole at 39.25N, 162W), 0.44-degree
    # cells over rlat -10..10, rlon -12..12.
    plat, plon = 39.25, -162.0
    rlat = np.arange(-10.0, 10.0 + 1e-9, 0.44)
    rlon = np.arange(-12.0, 12.0 + 1e-9, 0.44)
    RLON, RLAT = np.meshgrid(np.radians(rlon), np.radians(rlat))
    x = np.cos(RLAT) * np.cos(RLON)
    y = np.cos(RLAT) * np.sin(RLON)
    z = np.sin(RLAT)
    # Rotate about y so that the origin goes to latitude 90 - plat, then
    # about z so that it lies on longitude plon + 180 (and the pole on plon).
    t = np.radians(90.0 - plat)
    x2 = np.cos(t) * x - np.sin(t) * z
    z2 = np.sin(t) * x + np.cos(t) * z
    p = np.radians(plon + 180.0)
    x3 = np.cos(p) * x2 - np.sin(p) * y
    y3 = np.sin(p) * x2 + np.cos(p) * y
    lat = np.degrees(np.arcsin(np.clip(z2, -1, 1)))
    lon = np.degrees(np.arctan2(y3, x3))
    return {"rlat": rlat, "rlon": rlon}, lat, lon, (plat, plon)


def make_grid(kind, out):
    import netCDF4

    axes, lat, lon, pole = polar_grid() if kind == "polar" else rotated_grid()
    (ydim, yv), (xdim, xv) = list(axes.items())
    data = field(lat, lon)
    data[7, 5] = np.nan  # one cell without data
    with netCDF4.Dataset(out, "w", format="NETCDF4") as nc:
        nc.createDimension(ydim, len(yv))
        nc.createDimension(xdim, len(xv))
        for name, v in ((ydim, yv), (xdim, xv)):
            var = nc.createVariable(name, "f8", (name,))
            var[:] = v
            if pole:
                var.units = "degrees"
                var.standard_name = "grid_latitude" if name == "rlat" else "grid_longitude"
            else:
                var.units = "m"
                var.standard_name = "projection_y_coordinate" if name == "y" else "projection_x_coordinate"
        la = nc.createVariable("lat", "f8", (ydim, xdim))
        la.units = "degrees_north"
        la.standard_name = "latitude"
        la[:] = lat
        lo = nc.createVariable("lon", "f8", (ydim, xdim))
        lo.units = "degrees_east"
        lo.standard_name = "longitude"
        lo[:] = lon
        # No grid_mapping: CDO then remaps from the 2-D positions, as the
        # engine does, rather than from its own projection formulas.
        f = nc.createVariable("field", "f8", (ydim, xdim), fill_value=-9999.0)
        f.coordinates = "lon lat"
        f[:] = np.ma.masked_invalid(data)


def cdo_remap(method, src, points, out):
    plat, plon = read_points(points)
    with tempfile.TemporaryDirectory() as tmp:
        desc = os.path.join(tmp, "points.txt")
        with open(desc, "w") as f:
            f.write("gridtype = unstructured\ngridsize = %d\n" % len(plat))
            f.write("xvals = %s\n" % " ".join("%.17g" % v for v in plon))
            f.write("yvals = %s\n" % " ".join("%.17g" % v for v in plat))
        res = os.path.join(tmp, "out.nc")
        subprocess.run(["cdo", "-s", "-f", "nc4", "%s,%s" % (method, desc), src, res], check=True,
                       env=dict(os.environ, REMAP_EXTRAPOLATE="off"))
        import netCDF4

        with netCDF4.Dataset(res) as nc:
            write_values(out, nc["field"][:].reshape(-1))


def main(argv):
    if argv[1] == "pyresample":
        pyresample_nearest(argv[2], argv[3], argv[4], argv[5])
    elif argv[1] == "grid":
        make_grid(argv[2], argv[3])
    elif argv[1] == "cdo":
        cdo_remap(argv[2], argv[3], argv[4], argv[5])
    else:
        raise SystemExit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
