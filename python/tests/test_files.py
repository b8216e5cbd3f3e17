import os
import subprocess
import sys
import textwrap

import netCDF4
import pytest

import brindlewick

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
TEMPLATE = os.path.join(SOURCE, "examples", "l2_ocean_dim.cdl")


def test_create_check_list_and_stamp(program, tmp_path):
    out = tmp_path / "l2.nc"
    warnings = brindlewick.create(TEMPLATE, out, dims={"number_of_lines": 20,
                                                       "pixels_per_line": 30})
    assert isinstance(warnings, list)
    with netCDF4.Dataset(out) as nc:
        assert nc.groups["geophysical_data"].dimensions is not None
    findings = brindlewick.check_template(os.path.join(SOURCE, "examples", "l2_ocean.cdl"))
    assert findings and all(":" in f for f in findings)
    text = brindlewick.list_file(out)
    assert "geophysical_data" in text
    assert text == subprocess.run([program, "list", str(out)], capture_output=True, text=True,
                                  check=True).stdout
    tree = brindlewick.structure(out)
    assert isinstance(tree, dict) and "geophysical_data" in str(tree)
    brindlewick.stamp(out, doi="10.5067/EXAMPLE", history=True)
    with netCDF4.Dataset(out) as nc:
        assert "10.5067/EXAMPLE" in nc.getncattr("identifier_product_doi")
        assert "stamp" in nc.getncattr("history")
    with pytest.raises(brindlewick.ProgramError) as e:
        brindlewick.create(tmp_path / "missing.cdl", tmp_path / "x.nc")
    assert e.value.status == 1 and "missing.cdl" in str(e.value)
    assert not (tmp_path / "x.nc").exists()


def test_importable_from_an_installed_prefix(tmp_path, grid_path):
    build = os.environ.get("BRINDLEWICK_BUILD_DIR")
    if not build:
        pytest.skip("the build folder is not known")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = [os.path.join(d, "site-packages") for d, _, _ in os.walk(prefix)
            if os.path.isdir(os.path.join(d, "site-packages"))]
    assert len(site) == 1
    script = textwrap.dedent(f"""
        import brindlewick, os
        assert brindlewick.__file__.startswith({str(prefix)!r}), brindlewick.__file__
        libs = [l.split()[-1] for l in open('/proc/self/maps') if 'libbrindlewick' in l]
        assert libs and all(l.startswith({str(prefix)!r}) for l in libs), libs
        print(brindlewick.Grid({grid_path!r}).sample(10.0, 20.0))
        """)
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": site[0], "PYTHONDONTWRITEBYTECODE": "1"}
    p = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stderr
    assert float(p.stdout) == brindlewick.Grid(grid_path).sample(10.0, 20.0)


def test_the_module_searches_no_current_folder():
    # an empty RUNPATH entry would load a library of a needed name from the
    # current folder; HDF5's private folder is not the module's to name
    out = subprocess.run(["readelf", "-d", brindlewick._core.__file__], capture_output=True,
                         text=True, check=True).stdout
    paths = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines()
             if "RUNPATH" in line or "RPATH" in line]
    for entry in ":".join(paths).split(":") if paths else []:
        assert entry.startswith("$ORIGIN/"), paths
