"""The package's errors: one class per return code of the library."""


class Error(Exception):
    """A failure of the library: ``code`` is its return code (the BW_E*
    value of grid_sample.h), ``str(error)`` its message, which names the file
    and the variable."""

    code = 0

    def __init__(self, message, code=None):
        super().__init__(message)
        if code is not None:
            self.code = code


class ArgumentError(Error, ValueError):
    """A bad argument or option (BW_EARG)."""
    code = 1


class OpenError(Error, OSError):
    """The file cannot be opened (BW_EOPEN)."""
    code = 2


class NoVariableError(Error, KeyError):
    """No candidate variable, or not a numeric grid variable (BW_ENOVAR)."""
    code = 3

    def __str__(self):
        return Exception.__str__(self)


class GeometryError(Error):
    """No latitude/longitude axes, or they are not regular (BW_EGEOMETRY)."""
    code = 4


class IndexFixingError(Error, IndexError):
    """An index fixing names no leading dimension or is out of range
    (BW_EINDEX)."""
    code = 5


class TimeError(Error):
    """No time axis, a time that cannot be read, or time fixed twice
    (BW_ETIME)."""
    code = 6


class CalendarError(Error):
    """A calendar or time unit the library cannot convert (BW_ECALENDAR)."""
    code = 7


class NetCDFError(Error, OSError):
    """A netCDF read failed (BW_ENETCDF)."""
    code = 8


class OutOfMemoryError(Error, MemoryError):
    """Out of memory (BW_ENOMEM)."""
    code = 9


class RegionError(Error, ValueError):
    """A region bound is not a number, or no cell centre lies inside
    (BW_EREGION)."""
    code = 10


class InternalError(Error):
    """An unexpected failure inside the library (BW_EINTERNAL)."""
    code = 11


class ProgramError(Error):
    """A file-side job (create, check, list, stamp) failed: ``status`` is the
    program's exit status, ``str(error)`` what it wrote on standard error."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


_BY_CODE = {c.code: c for c in (ArgumentError, OpenError, NoVariableError, GeometryError,
                                IndexFixingError, TimeError, CalendarError, NetCDFError,
                                OutOfMemoryError, RegionError, InternalError)}


def from_code(code, message):
    """The error for a library return code (an unknown code gives Error)."""
    cls = _BY_CODE.get(code, Error)
    return cls(message, code)
