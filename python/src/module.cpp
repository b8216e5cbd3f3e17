// brindlewick._core: the sampling path for Python, over the C++ layer
// (grid.hpp). The package's own modules (brindlewick/__init__.py) shape the
// arrays and raise the error classes; this module works on contiguous
// one-dimensional float64 arrays and releases the GIL while the library
// works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "bw_version.h"
#include "grid.hpp"
#include "grid_series.h"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style>;
using Bytes = py::array_t<unsigned char, py::array::c_style>;

// A handle with the GIL released around every call that reads or samples.
class PyGrid {
 public:
  // Options given as None leave the matching GridOptions field at its default, while the remaining
  // arguments are always written. Every value is copied into plain C++ structs, so opening the
  // grid needs no Python object.
  PyGrid(const std::string &path, const std::optional<std::vector<std::string>> &varnames,
         const std::optional<std::vector<std::string>> &index,
         const std::optional<std::string> &time, bool raw, size_t budget,
         const std::string &lat_var, const std::string &lon_var, const std::string &pixel_time,
         double radius, double window) {
    bw::GridOptions o;
    if (varnames) o.varnames = *varnames;
    if (index) o.index = *index;
    if (time) o.time = *time;
    o.raw = raw;
    o.budget = budget;
    bw::SwathOptions sw;
    sw.lat = lat_var;
    sw.lon = lon_var;
    sw.time = pixel_time;
    sw.radius = radius;
    sw.max_gap = window;
    // The lock is dropped only once the options are complete. The guard takes it back when the
    // constructor ends, also when emplace throws, so the exception translator can build its Python
    // error.
    py::gil_scoped_release unlocked;
    grid_.emplace(path, o, sw);
  }

  // bw_grid_sample_report: values, statuses, distances and pixel times.
  void report(const Doubles &lat, const Doubles &lon, const std::optional<Doubles> &time,
              int method, Doubles &value, Bytes &status, Doubles &distance, Doubles &pixel_time) {
    const size_t n = static_cast<size_t>(lat.size());
    // Without times the pointer is null and nt is 0, so the library gets an empty span instead of
    // n elements behind a null pointer.
    const double *t = time ? time->data() : nullptr;
    const size_t nt = time ? n : 0;
    // Every span below is built with the length n of lat, so this test is what keeps a shorter
    // array from being overrun. With 3 latitudes and a value array of 2, the call throws before
    // anything is sampled.
    if (static_cast<size_t>(lon.size()) != n || static_cast<size_t>(value.size()) != n ||
        static_cast<size_t>(status.size()) != n || static_cast<size_t>(distance.size()) != n ||
        static_cast<size_t>(pixel_time.size()) != n ||
        (time && static_cast<size_t>(time->size()) != n))
      throw bw::Error(BW_EARG, "lat, lon, time and the outputs differ in length");
    // The raw pointers are fetched while the GIL is still held, because these calls look into
    // Python objects; mutable_data also throws if an output array is read-only. After the release
    // only the pointers are used.
    const double *la = lat.data(), *lo = lon.data();
    double *v = value.mutable_data(), *d = distance.mutable_data(), *pt = pixel_time.mutable_data();
    unsigned char *st = status.mutable_data();
    bw::Grid &g = open();
    py::gil_scoped_release unlocked;
    g.report(static_cast<bw::Method>(method), bw::span<const double>(la, n),
             bw::span<const double>(lo, n), bw::span<const double>(t, nt), bw::span<double>(v, n),
             bw::span<unsigned char>(st, n), bw::span<double>(d, n), bw::span<double>(pt, n));
  }

  // Fills value (and status, when given) for the positions lat, lon; all of
  // one length, contiguous, the outputs writable.
  void sample(const Doubles &lat, const Doubles &lon, int method, Doubles &value,
              std::optional<Bytes> &status) {
    // As in report, the length of lat sets the size of every span, so the other arrays must match
    // it before their pointers are used.
    const size_t n = static_cast<size_t>(lat.size());
    if (static_cast<size_t>(lon.size()) != n || static_cast<size_t>(value.size()) != n ||
        (status && static_cast<size_t>(status->size()) != n))
      throw bw::Error(BW_EARG, "lat, lon and the outputs differ in length");
    const double *la = lat.data(), *lo = lon.data();
    double *v = value.mutable_data();
    // A caller that passes None for status gets a null pointer here and a span of length 0 below.
    unsigned char *st = status ? status->mutable_data() : nullptr;
    bw::Grid &g = open();
    py::gil_scoped_release unlocked;
    g.sample(static_cast<bw::Method>(method), bw::span<const double>(la, n),
             bw::span<const double>(lo, n), bw::span<double>(v, n),
             bw::span<unsigned char>(st, st != nullptr ? n : 0));
  }

  // Copies the library's result into new NumPy arrays: two axes, a two-dimensional data array and
  // the bounds as a tuple in the order west, east, south, north.
  py::dict region(double west, double east, double south, double north) {
    bw::Region r;
    {
      // The inner block ends the GIL release before the dict is made. Building Python objects
      // after the block but without the lock would be invalid, so r is declared outside to carry
      // the result across.
      bw::Grid &g = open();
      py::gil_scoped_release unlocked;
      r = g.region(west, east, south, north);
    }
    py::dict out;
    // Given a pointer and no base object, the array constructor copies the values, so the arrays
    // stay valid after r is destroyed.
    out["lat"] = Doubles(static_cast<py::ssize_t>(r.lat.size()), r.lat.data());
    out["lon"] = Doubles(static_cast<py::ssize_t>(r.lon.size()), r.lon.data());
    // Rows are latitudes and columns longitudes, stored row by row. With 2 latitudes and 3
    // longitudes the array holds 6 values, and r.data[3] lands at row 1, column 0. r.data must not
    // hold more than that product.
    Doubles data({static_cast<py::ssize_t>(r.lat.size()), static_cast<py::ssize_t>(r.lon.size())});
    std::copy(r.data.begin(), r.data.end(), data.mutable_data());
    out["data"] = data;
    out["bounds"] = py::make_tuple(r.west, r.east, r.south, r.north);
    return out;
  }

  // Returns a flat list of points instead of a matrix: entry k of lat, lon and data belong
  // together. The GIL is handled as in region.
  py::dict region_points(double west, double east, double south, double north) {
    bw::Points p;
    {
      bw::Grid &g = open();
      py::gil_scoped_release unlocked;
      p = g.region_points(west, east, south, north);
    }
    // The length of p.lat is used for all three copies, so p.lon and p.data must be at least as
    // long.
    const auto n = static_cast<py::ssize_t>(p.lat.size());
    py::dict out;
    out["lat"] = Doubles(n, p.lat.data());
    out["lon"] = Doubles(n, p.lon.data());
    out["data"] = Doubles(n, p.data.data());
    return out;
  }

  // Translates the library's C structs into nested dicts. Which keys appear depends on the grid:
  // "swath" exists only for a swath, the spacing keys only for a regular grid, and "time" is None
  // without a time dimension.
  py::dict info() {
    const bw_grid_info i = open().info();
    py::dict d;
    d["path"] = i.path;
    d["var"] = i.varname;
    d["nc_type"] = i.nc_type;
    bw::Grid &g = open();
    const bw_grid_swath_info sw = g.swath_info();
    d["kind"] = sw.kind == BW_GRID_SWATH ? "swath" : "regular";
    d["lat"] = axis(i.lat);
    d["lon"] = axis(i.lon);
    if (sw.kind == BW_GRID_SWATH) {
      py::dict w;
      w["lat"] = sw.lat;
      w["lon"] = sw.lon;
      w["time"] = sw.time;
      w["time_per_pixel"] = sw.time_per_pixel != 0;
      w["lines"] = sw.lines;
      w["pixels"] = sw.pixels;
      w["valid"] = sw.valid;
      w["min_spacing"] = sw.min_spacing;
      w["max_spacing"] = sw.max_spacing;
      w["index_bytes"] = sw.index_bytes;
      w["time_units"] = sw.time_units;
      w["time_first_iso"] = sw.time_first_iso;
      w["time_last_iso"] = sw.time_last_iso;
      d["swath"] = w;
    } else {
      // For a regular grid the spacing figures are added to the axis dicts already stored in d.
      // The local a refers to the same dict object and not to a copy, so the new keys show up
      // under d["lat"] and d["lon"].
      for (int k : {BW_AXIS_LAT, BW_AXIS_LON}) {
        const bw_grid_spacing sp = g.spacing(k);
        py::dict a = d[k == BW_AXIS_LAT ? "lat" : "lon"];
        a["regular"] = sp.regular != 0;
        a["min_step"] = sp.min_step;
        a["max_step"] = sp.max_step;
        a["bounds"] = sp.bounds;
      }
    }
    d["node_offset"] = i.node_offset;
    d["lon_first"] = i.lon_first != 0;
    d["raw"] = i.raw != 0;
    // Both branches are cast to py::object because the conditional operator needs one common type.
    // None tells the caller that there is no such value, which a number could not do; valid_min
    // and valid_max work the same way.
    d["fill"] = i.has_fill ? py::object(py::float_(i.fill)) : py::object(py::none());
    d["missing_value"] = std::vector<double>(i.missing, i.missing + i.n_missing);
    d["valid_min"] = i.has_valid_min ? py::object(py::float_(i.valid_min)) : py::object(py::none());
    d["valid_max"] = i.has_valid_max ? py::object(py::float_(i.valid_max)) : py::object(py::none());
    d["packed"] = i.packed != 0;
    d["scale_factor"] = i.scale_factor;
    d["add_offset"] = i.add_offset;
    py::list lead;
    // One dict per leading dimension, in the library's order; lead_dim, lead_len and lead_index
    // are parallel arrays of n_lead entries.
    for (size_t k = 0; k < i.n_lead; ++k) {
      py::dict l;
      l["dim"] = i.lead_dim[k];
      l["len"] = i.lead_len[k];
      l["index"] = i.lead_index[k];
      lead.append(l);
    }
    d["leading"] = lead;
    // time_dim is a position in the leading dimensions, so 0 is a valid answer and only a negative
    // number means that there is none. The sign must be tested before it is used as an index.
    if (i.time_dim >= 0) {
      py::dict t;
      t["dim"] = i.lead_dim[i.time_dim];
      t["units"] = i.time_units;
      t["calendar"] = i.calendar;
      t["first"] = i.time_first;
      t["last"] = i.time_last;
      t["first_iso"] = i.time_first_iso;
      t["last_iso"] = i.time_last_iso;
      // The value, its ISO text and the weight are present only if a time was requested, so Python
      // code must test for the keys.
      if (i.time_requested) {
        t["value"] = i.time_value;
        t["value_iso"] = i.time_value_iso;
        t["weight"] = i.time_weight;
      }
      d["time"] = t;
    } else {
      d["time"] = py::none();
    }
    return d;
  }

  // The data variable's attributes: text as str, several strings as a
  // list, numbers as a float (one value) or a list; others left out.
  py::dict attributes() {
    py::dict d;
    // The kind of an attribute is told by which pointer is set, tried in the order text, strings,
    // values; one with all three null adds no key.
    for (const bw_grid_attribute &a : open().attributes()) {
      if (a.text != nullptr) {
        // The text is built from its stored length, so a NUL in the middle is kept and only those
        // at the end are dropped: a length of 3 holding "m", NUL, NUL becomes "m".
        std::string text(a.text, a.len);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        d[a.name] = text;
      } else if (a.strings != nullptr) {
        std::vector<std::string> v(a.strings, a.strings + a.len);
        // Only a count of exactly one is unwrapped to a plain str; an empty set of strings still
        // gives a list. Numbers below follow the same rule.
        if (v.size() == 1)
          d[a.name] = v[0];
        else
          d[a.name] = v;
      } else if (a.values != nullptr) {
        if (a.len == 1)
          d[a.name] = a.values[0];
        else
          d[a.name] = std::vector<double>(a.values, a.values + a.len);
      }
    }
    return d;
  }

  // Destroys the grid at once instead of waiting for Python to collect the object. A second call
  // does nothing, and later calls that need the grid fail in open().
  void close() { grid_.reset(); }
  bool closed() const { return !grid_; }

 private:
  // Shared by both axes in info(); the integer flags of the C struct become Python bools.
  static py::dict axis(const bw_grid_axis &a) {
    py::dict d;
    d["dim"] = a.dim;
    d["coord"] = a.coord;
    d["n"] = a.n;
    d["first"] = a.first;
    d["step"] = a.step;
    d["periodic"] = a.periodic != 0;
    d["repeated"] = a.repeated != 0;
    d["nodes"] = a.nodes != 0;
    d["lo_edge"] = a.lo_edge;
    d["hi_edge"] = a.hi_edge;
    return d;
  }
  // Every method that uses the grid goes through here, so a closed handle raises an error instead
  // of dereferencing an empty optional.
  bw::Grid &open() {
    if (!grid_) throw bw::Error(BW_EARG, "the grid is closed");
    return *grid_;
  }

  // Optional because the grid can be built only after the options are filled in, and because empty
  // is the state that marks a closed handle.
  std::optional<bw::Grid> grid_;
};

// A series handle (grid_series.h), with the GIL released while it samples.
class PySeries {
 public:
  // Turns the C++ strings into the pointer arrays that the C interface takes. The pointers refer
  // to the caller's strings and to the local vectors, which all outlive the open call below.
  PySeries(const std::vector<std::string> &paths,
           const std::optional<std::vector<std::string>> &varnames,
           const std::optional<std::vector<std::string>> &index, bool raw, size_t budget,
           int time_method, double max_gap, const std::optional<std::string> &level,
           int level_method, size_t max_open) {
    std::vector<const char *> p, names, idx;
    for (const std::string &s : paths) p.push_back(s.c_str());
    if (varnames) {
      for (const std::string &s : *varnames) names.push_back(s.c_str());
      // The list of names is ended by a null entry, while paths is passed with its count instead.
      // Two variable names therefore give three entries here.
      names.push_back(nullptr);
    }
    if (index) {
      for (const std::string &s : *index) idx.push_back(s.c_str());
      idx.push_back(nullptr);
    }
    // Value-initialisation zeroes the struct first, so a field that is not set below holds zero
    // instead of garbage.
    bw_series_options o = bw_series_options();
    o.varnames = varnames ? names.data() : nullptr;
    o.index = index ? idx.data() : nullptr;
    o.raw = raw ? 1 : 0;
    o.budget = budget;
    o.time_method = time_method;
    o.max_gap = max_gap;
    o.level = level ? level->c_str() : nullptr;
    o.level_method = level_method;
    o.max_open = max_open;
    int rc;
    {
      // The block ends the release before the result is checked, so the GIL is held again when the
      // error is thrown.
      py::gil_scoped_release unlocked;
      rc = bw_series_open(p.data(), p.size(), &o, &s_);
    }
    // A failed open has no handle to ask, so the message is fetched with a null one.
    if (rc != 0) throw bw::Error(rc, bw_series_last_error(nullptr));
  }
  ~PySeries() { bw_series_close(s_); }
  // The object owns s_ and closes it in its destructor; a copy would close the same handle a
  // second time.
  PySeries(const PySeries &) = delete;
  PySeries &operator=(const PySeries &) = delete;

  void sample(const Doubles &lat, const Doubles &lon, const std::optional<Doubles> &time,
              const std::optional<Doubles> &level, int method, Doubles &value,
              std::optional<Bytes> &status) {
    const size_t n = static_cast<size_t>(lat.size());
    // The C call receives one count for all arrays, so each one that is given must have exactly n
    // elements. Absent optional arrays pass this test and become null pointers below.
    if (static_cast<size_t>(lon.size()) != n || static_cast<size_t>(value.size()) != n ||
        (time && static_cast<size_t>(time->size()) != n) ||
        (level && static_cast<size_t>(level->size()) != n) ||
        (status && static_cast<size_t>(status->size()) != n))
      throw bw::Error(BW_EARG, "lat, lon, time, level and the outputs differ in length");
    const double *la = lat.data(), *lo = lon.data();
    const double *t = time ? time->data() : nullptr, *lv = level ? level->data() : nullptr;
    double *v = value.mutable_data();
    unsigned char *st = status ? status->mutable_data() : nullptr;
    bw_series *s = open();
    int rc;
    {
      py::gil_scoped_release unlocked;
      rc = bw_series_sample(s, method, n, la, lo, t, lv, v, st);
    }
    // The message is read from the series handle after the GIL is back, then thrown for the
    // translator to turn into a Python exception.
    if (rc != 0) throw bw::Error(rc, bw_series_last_error(s));
  }

  // ISO 8601 texts (or numbers as text) to the series' reference units.
  Doubles times(const std::vector<std::string> &texts) {
    Doubles out(static_cast<py::ssize_t>(texts.size()));
    double *o = out.mutable_data();
    bw_series *s = open();
    // Converts one text at a time into the matching element of out. The first text that fails ends
    // the call with an exception, so no partly filled array reaches the caller.
    for (size_t i = 0; i < texts.size(); i++) {
      const int rc = bw_series_time(s, texts[i].c_str(), &o[i]);
      if (rc != 0) throw bw::Error(rc, bw_series_last_error(s));
    }
    return out;
  }

  std::string format_time(double t) {
    // The C function writes into this buffer and is told its size; returning it builds a
    // std::string, so nothing refers to the buffer afterwards.
    char buf[64];
    const int rc = bw_series_format_time(open(), t, buf, sizeof buf);
    if (rc != 0) throw bw::Error(rc, bw_series_last_error(s_));
    return buf;
  }

  // Copies the library's arrays into Python lists, so the result does not depend on the series
  // staying open.
  py::dict info() {
    bw_series_info i = bw_series_info();
    const int rc = bw_series_get_info(open(), &i);
    if (rc != 0) throw bw::Error(rc, bw_series_last_error(s_));
    py::dict d;
    d["paths"] = std::vector<std::string>(i.paths, i.paths + i.nfiles);
    d["var"] = i.varname;
    d["time_dim"] = i.time_dim;
    d["time_units"] = i.time_units;
    d["calendar"] = i.calendar;
    d["time_unit_seconds"] = i.time_unit_seconds;
    // steps, step_file and step_index are parallel: entry k of each describes the same time step,
    // and all three have nsteps entries.
    d["steps"] = std::vector<double>(i.step_time, i.step_time + i.nsteps);
    d["step_file"] = std::vector<size_t>(i.step_file, i.step_file + i.nsteps);
    d["step_index"] = std::vector<size_t>(i.step_index, i.step_index + i.nsteps);
    d["time_first_iso"] = i.time_first_iso;
    d["time_last_iso"] = i.time_last_iso;
    d["level_dim"] = i.level_dim;
    d["levels"] = std::vector<double>(i.levels, i.levels + i.nlevels);
    d["max_open"] = i.max_open;
    d["most_open"] = i.most_open;
    return d;
  }

  void close() {
    // The pointer must be cleared after the handle is closed: closed() and open() test it, and the
    // destructor would otherwise close the same handle again.
    bw_series_close(s_);
    s_ = nullptr;
  }
  bool closed() const { return s_ == nullptr; }

 private:
  bw_series *open() {
    if (s_ == nullptr) throw bw::Error(BW_EARG, "the series is closed");
    return s_;
  }
  // Owned handle; null means closed. It is set by the constructor's open call and cleared by
  // close().
  bw_series *s_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The library's sampling path (internal; use the brindlewick package).";
  // A library failure becomes the package's error class for its code.
  py::register_exception_translator([](std::exception_ptr p) {
    // Only bw::Error is caught here. Anything else leaves the translator again, which lets
    // pybind11 try its other translators.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const bw::Error &e) {
      // Looked up when an error occurs and not when the module loads, so importing this module
      // does not itself import the package's error module.
      py::object make = py::module_::import("brindlewick._errors").attr("from_code");
      py::object err = make(e.code(), e.what());
      // from_code returns a finished exception object, so its own type is passed along with it;
      // Python code can then catch the specific class.
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    }
  });
  // Outputs are marked noconvert because pybind11 would otherwise convert an array of another type
  // or layout into a temporary copy, and the results written there would be lost. Such an array is
  // refused with a TypeError instead. Inputs may be converted, as they are only read.
  py::class_<PyGrid>(m, "Grid")
      .def(py::init<const std::string &, const std::optional<std::vector<std::string>> &,
                    const std::optional<std::vector<std::string>> &,
                    const std::optional<std::string> &, bool, size_t, const std::string &,
                    const std::string &, const std::string &, double, double>(),
           py::arg("path"), py::arg("varnames"), py::arg("index"), py::arg("time"), py::arg("raw"),
           py::arg("budget"), py::arg("lat_var"), py::arg("lon_var"), py::arg("pixel_time"),
           py::arg("radius"), py::arg("window"))
      .def("report", &PyGrid::report, py::arg("lat"), py::arg("lon"), py::arg("time"),
           py::arg("method"), py::arg("value").noconvert(), py::arg("status").noconvert(),
           py::arg("distance").noconvert(), py::arg("pixel_time").noconvert())
      .def("sample", &PyGrid::sample, py::arg("lat"), py::arg("lon"), py::arg("method"),
           py::arg("value").noconvert(), py::arg("status").noconvert())
      .def("region", &PyGrid::region)
      .def("region_points", &PyGrid::region_points)
      .def("info", &PyGrid::info)
      .def("attributes", &PyGrid::attributes)
      .def("close", &PyGrid::close)
      .def_property_readonly("closed", &PyGrid::closed);
  // The outputs of sample are noconvert for the same reason as in Grid.
  py::class_<PySeries>(m, "Series")
      .def(py::init<const std::vector<std::string> &,
                    const std::optional<std::vector<std::string>> &,
                    const std::optional<std::vector<std::string>> &, bool, size_t, int, double,
                    const std::optional<std::string> &, int, size_t>(),
           py::arg("paths"), py::arg("varnames"), py::arg("index"), py::arg("raw"),
           py::arg("budget"), py::arg("time_method"), py::arg("max_gap"), py::arg("level"),
           py::arg("level_method"), py::arg("max_open"))
      .def("sample", &PySeries::sample, py::arg("lat"), py::arg("lon"), py::arg("time"),
           py::arg("level"), py::arg("method"), py::arg("value").noconvert(),
           py::arg("status").noconvert())
      .def("times", &PySeries::times)
      .def("format_time", &PySeries::format_time)
      .def("info", &PySeries::info)
      .def("close", &PySeries::close)
      .def_property_readonly("closed", &PySeries::closed);
  // Python passes these numbers back as plain integers for the method arguments and compares them
  // with the status bytes, so both sides share the header's values.
  m.attr("TIME_LINEAR") = BW_TIME_LINEAR;
  m.attr("TIME_NEAREST") = BW_TIME_NEAREST;
  m.attr("LEVEL_LINEAR") = BW_LEVEL_LINEAR;
  m.attr("LEVEL_NEAREST") = BW_LEVEL_NEAREST;
  m.attr("NEAREST") = BW_NEAREST;
  m.attr("BILINEAR") = BW_BILINEAR;
  m.attr("OK") = BW_OK;
  m.attr("NODATA") = BW_NODATA;
  m.attr("OUTSIDE") = BW_OUTSIDE;
  m.def("version", [] { return std::string(bw_version()); });
  m.def("strerror", [](int code) { return std::string(bw_strerror(code)); });
}
