"""Differential fuzz of damaged chunk indexes: random byte and bit flips in
the metadata (every byte outside the stored data of the variable and its
coordinates, the B-tree nodes of the chunk index more often) of files in several chunk layouts; each damaged
file is read whole through the library's chunk reader (bw_read_whole, in three
modes) and through netCDF4-python, each in its own process. A difference is a
failure: other values, or values where netCDF gives an error. The reader may
refuse a file netCDF reads (counted apart). Prints the counts; exits 1 on any
failure, keeping the failing files. A read the reader hands to nc_get_vara
is netCDF's own: where its values differ from netCDF4-python's (a damaged
file that leaves part of netCDF's buffer unwritten, read twice), that is
counted apart too.

  fuzz.py READER SECONDS SEED WORKDIR [PROGRAM]

With PROGRAM (the brindlewick program), each damaged file of a layout with
latitude and longitude axes is also read by `grid region -R g --raw --csv`
and every cell compared with netCDF4-python's (values and no-data cells).
"""
import os
import random
import subprocess
import sys
import time

PY = '/usr/bin/python3'
TIMEOUT = 30

MAKE = r'''
import sys, numpy as np, netCDF4
d = sys.argv[1]
def make(name, shape, dims, dtype, chunks, zlib, shuffle, written=None, endian='native',
         fill=None, unlimited=None):
    ds = netCDF4.Dataset(f'{d}/{name}.nc', 'w')
    for n, (dim, size) in enumerate(zip(dims, shape)):
        ds.createDimension(dim, None if dim == unlimited else size)
    if dims == ('lat', 'lon'):
        for dim, size, units in (('lat', shape[0], 'degrees_north'),
                                 ('lon', shape[1], 'degrees_east')):
            c = ds.createVariable(dim, 'f8', (dim,))
            c.units = units
            c[:] = (np.arange(size) + 0.5) * (180.0 / shape[0]) - 90 if dim == 'lat' else \
                (np.arange(size) + 0.5) * (360.0 / shape[1]) - 180
    v = ds.createVariable('v', dtype, dims, zlib=zlib, complevel=4, shuffle=shuffle,
                          chunksizes=chunks, endian=endian, fill_value=fill)
    rng = np.random.default_rng(len(name))
    if np.dtype(dtype).kind == 'f':
        data = rng.normal(0, 100, shape).astype(dtype)
    else:
        data = rng.integers(-30000, 30000, shape).astype(dtype)
    if written is None:
        v[:] = data
    else:
        v[written] = data[written]
    ds.close()
make('grid45x90', (180, 360), ('lat', 'lon'), 'f4', (45, 90), True, False)
make('rows', (180, 360), ('lat', 'lon'), 'f4', (1, 360), True, True)
make('cube', (4, 90, 120), ('time', 'y', 'x'), 'i2', (1, 30, 40), True, True,
     written=(slice(0, 3), slice(0, 60), slice(None)), unlimited='time')
make('plain', (60, 80), ('y', 'x'), 'f8', (20, 20), False, False)
make('holes_big_endian', (100, 130), ('lat', 'lon'), 'f4', (40, 50), True, False,
     written=(slice(0, 35), slice(None)), endian='big', fill=-999.0)
make('single', (50, 60), ('lat', 'lon'), 'f4', (50, 60), True, True)
'''

PEER = r'''
import sys, numpy as np, netCDF4
try:
    ds = netCDF4.Dataset(sys.argv[1])
    v = ds.variables['v']
    v.set_auto_maskandscale(False)
    a = np.ascontiguousarray(v[:])
    a = a.astype(a.dtype.newbyteorder('='))
    open(sys.argv[2], 'wb').write(a.tobytes())
    try:
        fill = v.getncattr('_FillValue') if '_FillValue' in v.ncattrs() else \
            netCDF4.default_fillvals[a.dtype.str[1:]]
        lat, lon = ds.variables['lat'][:], ds.variables['lon'][:]
        np.save(sys.argv[2] + '.npy', np.array([float(fill)] + list(lat) + list(lon)))
    except Exception:
        pass
    print('data')
except Exception as e:
    print('error', type(e).__name__, str(e).replace('\n', ' ')[:200])
'''

MODES = ('default', 'one', 'streamed')


def run(cmd):
    """(exit status or None on a timeout, stdout)"""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT)
        return p.returncode, p.stdout.decode(errors='replace').strip()
    except subprocess.TimeoutExpired:
        return None, ''


def data_ranges(reader, path):
    """Where the data of v and of its coordinates lie (the flips go elsewhere)."""
    ranges = []
    for var in ('v', 'lat', 'lon'):
        rc, out = run([reader, 'chunks', path, var])
        if rc != 0 and var == 'v':
            sys.exit(f'cannot list the chunks of {path}')
        ranges += [tuple(map(int, line.split())) for line in out.splitlines()] if rc == 0 else []
    return ranges


def tree_nodes(data):
    """Byte ranges of the version-1 B-tree nodes of chunk indexes."""
    ranges, at = [], data.find(b'TREE')
    while at >= 0:
        if at + 8 <= len(data) and data[at + 4] == 1:
            entries = int.from_bytes(data[at + 6:at + 8], 'little')
            ranges.append((at, min(len(data), at + 24 + 48 * (entries + 1))))
        at = data.find(b'TREE', at + 1)
    return ranges


def program_verdict(program, damaged, peer, peer_out, work):
    """What `grid region -R g --raw --csv` makes of a damaged 2-D file, against
    netCDF4-python's values and coordinates of it (None: not compared)."""
    import numpy as np
    if program is None or not os.path.exists(peer_out + '.npy'):
        return None
    meta = np.load(peer_out + '.npy')
    csv = os.path.join(work, 'program.csv')
    if os.path.exists(csv):
        os.remove(csv)
    rc, _ = run([program, 'grid', 'region', damaged, '--var', 'v', '--raw', '-R', 'g',
                 '--csv', csv])
    if rc is None or rc < 0:
        return 'program: crashed or hung'
    if rc != 0 or peer is None:
        return 'refused' if rc != 0 and peer is not None else (
            'both fail' if rc != 0 else 'program: data where netCDF fails')
    fill, coords, nlat = meta[0], meta[1:], None
    values = np.frombuffer(peer, dtype=np.float32)  # the layouts with axes hold floats
    for n in range(1, len(coords)):
        if n * (len(coords) - n) == len(values):
            nlat = n
            break
    if nlat is None:
        return None
    lat, lon = coords[:nlat], coords[nlat:] % 360
    grid = values.reshape(nlat, len(lon))
    seen = np.zeros(grid.shape, dtype=bool)
    for line in open(csv).read().splitlines()[1:]:
        la, lo, val = line.split(',')
        # The program gives centres from the axis' first value and step.
        i = np.flatnonzero(np.abs(lat - float(la)) < 1e-6)
        j = np.flatnonzero(np.abs((lon - float(lo) + 180) % 360 - 180) < 1e-6)
        if len(i) != 1 or len(j) != 1 or seen[i[0], j[0]]:
            return 'program: a cell netCDF does not have'
        seen[i[0], j[0]] = True
        want = grid[i[0], j[0]]
        # No data (empty) only for a fill value or NaN; a fill value may also
        # come as itself (the raw values keep netCDF's default fill).
        nodata = want == np.float32(fill) or want != want
        if (val == '' and not nodata) or (val != '' and np.float32(val) != want):
            return 'program: values differ from netCDF'
    return 'same' if seen.all() else 'program: cells missing'


def mutate(rng, data, in_chunk, trees):
    out = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        while True:
            if trees and rng.random() < 0.6:
                lo, hi = rng.choice(trees)
                pos = rng.randrange(lo, hi)
            else:
                pos = rng.randrange(len(out))
            if not in_chunk(pos):
                break
        if rng.random() < 0.7:
            out[pos] ^= 1 << rng.randrange(8)
        else:
            out[pos] = rng.randrange(256)
    return bytes(out)


def main():
    reader, seconds, seed, work = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    program = sys.argv[5] if len(sys.argv) > 5 and os.access(sys.argv[5], os.X_OK) else None
    os.makedirs(work, exist_ok=True)
    failures = os.path.join(work, 'failures')
    subprocess.run([PY, '-c', MAKE, work], check=True)
    layouts = []
    for name in ('grid45x90', 'rows', 'cube', 'plain', 'holes_big_endian', 'single'):
        path = os.path.join(work, name + '.nc')
        ranges = sorted(data_ranges(reader, path))
        data = open(path, 'rb').read()
        layouts.append((name, data, ranges, tree_nodes(data)))
    rng = random.Random(seed)
    counts = dict(files=0, same=0, both_fail=0, refused=0, netcdf_twice_differs=0, peer_crashed=0,
                  program_compared=0, failures=0)
    end = time.monotonic() + seconds
    damaged, peer_out, ours_out = (os.path.join(work, f) for f in ('damaged.nc', 'peer.bin',
                                                                     'ours.bin'))
    while time.monotonic() < end:
        name, data, ranges, trees = rng.choice(layouts)
        in_chunk = lambda pos: any(a <= pos < a + n for a, n in ranges)
        bad = mutate(rng, data, in_chunk, trees)
        open(damaged, 'wb').write(bad)
        counts['files'] += 1
        for f in (peer_out, peer_out + '.npy', ours_out):
            if os.path.exists(f):
                os.remove(f)
        rc, out = run([PY, '-c', PEER, damaged, peer_out])
        if rc != 0 or not out:
            counts['peer_crashed'] += 1
            continue
        peer = open(peer_out, 'rb').read() if out == 'data' else None
        verdicts = []
        for mode in MODES:
            if os.path.exists(ours_out):
                os.remove(ours_out)
            rc, status = run([reader, 'read', damaged, 'v', mode, ours_out])
            status, _, fallbacks = status.partition(' ')
            ours = open(ours_out, 'rb').read() if rc == 0 and status == '0' else None
            if rc != 0:
                verdicts.append(f'{mode}: crashed or hung ({rc})')
            elif ours is not None and peer is None:
                verdicts.append(f'{mode}: data where netCDF fails ({out})')
            elif ours is not None and ours != peer and fallbacks != '0':
                verdicts.append('netcdf twice')
            elif ours is not None and ours != peer:
                verdicts.append(f'{mode}: values differ from netCDF')
            elif ours is None and peer is not None:
                verdicts.append('refused')
            else:
                verdicts.append('same' if peer is not None else 'both fail')
        verdict = program_verdict(program, damaged, peer, peer_out, work)
        if verdict is not None:
            counts['program_compared'] += 1
            verdicts.append(verdict)
        wrong = [v for v in verdicts if v not in ('same', 'both fail', 'refused', 'netcdf twice')]
        if wrong:
            counts['failures'] += 1
            os.makedirs(failures, exist_ok=True)
            kept = os.path.join(failures, f'{name}-{counts["files"]}.nc')
            open(kept, 'wb').write(bad)
            print(f'FAIL {kept}: ' + '; '.join(wrong), flush=True)
        elif 'refused' in verdicts:
            counts['refused'] += 1
        elif 'netcdf twice' in verdicts:
            counts['netcdf_twice_differs'] += 1
        elif verdicts[0] == 'same':
            counts['same'] += 1
        else:
            counts['both_fail'] += 1
    print('index damage: ' + ', '.join(f'{k} {v}' for k, v in counts.items()))
    sys.exit(1 if counts['failures'] else 0)


if __name__ == '__main__':
    main()
