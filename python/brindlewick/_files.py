"""The file-side jobs, as thin calls of the brindlewick program (so that they
behave exactly as it does): create, check a template, list, stamp."""

import os
import shutil
import subprocess

from ._errors import ProgramError


def _program():
    """The brindlewick program: $BRINDLEWICK_CLI, else the one installed
    with this package (PREFIX/bin beside PREFIX/lib/pythonX.Y/site-packages),
    else the first on PATH."""
    env = os.environ.get("BRINDLEWICK_CLI")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.normpath(os.path.join(here, "..", "..", "..", "..", "bin", "brindlewick"))
    if os.access(beside, os.X_OK):
        return beside
    found = shutil.which("brindlewick")
    if found:
        return found
    raise ProgramError("the brindlewick program is not installed (set BRINDLEWICK_CLI)", 127)


def _run(args, ok=(0,)):
    p = subprocess.run([_program()] + [os.fspath(a) for a in args], capture_output=True,
                       text=True, check=False)
    if p.returncode not in ok:
        raise ProgramError(p.stderr.strip() or f"brindlewick exited {p.returncode}",
                           p.returncode)
    return p


def _dims(dims):
    out = []
    for name, length in (dims or {}).items():
        out += ["--dim", f"{name}={int(length)}"]
    return out


def create(template, output, dims=None, strict=False):
    """Creates output from a CDL template; dims ({"name": length}) gives the
    caller's dimensions (and writes the template's global attributes). An
    existing output is replaced only on success. Returns the warnings the
    program wrote about template lines the file does not reflect (a list of
    lines; strict=True makes any of them a failure that writes no file).
    Raises ProgramError on failure."""
    args = ["create", template, output] + _dims(dims) + (["--strict"] if strict else [])
    return [l for l in _run(args).stderr.splitlines() if l]


def check_template(template, dims=None):
    """The findings of `brindlewick create --check`: one "FILE:LINE: what"
    line per template line the file would not reflect; [] for none. Writes
    nothing. Raises ProgramError when the template cannot be read."""
    p = _run(["create", "--check", template] + _dims(dims), ok=(0, 1))
    lines = [l for l in (p.stdout + p.stderr).splitlines() if l]
    if p.returncode == 1 and not lines:
        raise ProgramError("create --check failed without findings", 1)
    return lines


def list_file(path, group=None):
    """The listing of a file (or of one group's subtree), as text."""
    return _run(["list", path] + (["--group", group] if group else [])).stdout


def structure(path):
    """The structure of a file as dicts (the program's `list --json`)."""
    import json

    return json.loads(_run(["list", "--json", path]).stdout)


def stamp(path, doi=None, history=False, in_place=False):
    """Stamps the standard global attributes into path (crash-safe: a copy
    renamed over the file unless in_place), with doi and, with history=True,
    a history entry. Returns what the program wrote on standard error."""
    args = ["stamp", path] + (["--doi", doi] if doi else []) + (["--history"] if history else [])
    args += ["--in-place"] if in_place else []
    return _run(args).stderr
