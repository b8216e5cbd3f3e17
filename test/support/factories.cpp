#include "factories.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cdl_utils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace bwtest {

ChildResult Child(const std::function<void()> &fn) {
  return RunInChild([&] {
    alarm(120);
    try {
      fn();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
}

ChildResult Create(const std::string &nc, const std::string &cdl, int third) {
  return Child([&] {
    ncdfFile file;
    std::string n = nc, c = cdl;
    file.cdlCreate(n.data(), c.data(), third);
    file.close();
  });
}

ChildResult CreateDim(const std::string &nc, const std::string &cdl, const Dims &dims,
                      size_t sixth) {
  return Child([&] {
    std::vector<const char *> names;
    std::vector<size_t> sizes;
    for (const CallerDim &d : dims) {
      names.push_back(d.name.c_str());
      sizes.push_back(d.len);
    }
    ncdfFile file;
    std::string n = nc, c = cdl;
    file.cdlCreateDim(n.data(), c.data(), names.data(), sizes.data(), dims.size(), sixth);
    file.close();
  });
}

ProgramRun RunProgram(const TempDir &tmp, const std::string &program, const std::string &args,
                      const std::string &input, const std::string &wrap) {
  const std::string in = WriteFile(tmp.file("stdin.txt"), input);
  const std::string err = tmp.file("stderr.txt");
  ProgramRun r;
  r.status =
      RunCommand(wrap + "'" + program + "' " + args + " < '" + in + "' 2> '" + err + "'", &r.out);
  r.err = ReadFile(err);
  return r;
}

double V(size_t row, size_t col) { return 1000.0 * static_cast<double>(row) + col; }

std::vector<double> Range(double first, double step, size_t n) {
  std::vector<double> v(n);
  for (size_t k = 0; k < n; k++) v[k] = first + step * static_cast<double>(k);
  return v;
}

namespace {

void PutGlobalDouble(int ncid, const char *name, const std::optional<double> &v) {
  if (v) {
    NC_OK(nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &*v));
  }
}

void PutCoord(int ncid, const std::string &name, int dim, const std::vector<double> &values) {
  if (name.empty()) return;
  int varid = -1;
  NC_OK(nc_def_var(ncid, name.c_str(), NC_DOUBLE, 1, &dim, &varid));
  NC_OK(nc_put_var_double(ncid, varid, values.data()));
}

void DefFill(int ncid, int varid, nc_type type, double fill) {
  if (type == NC_INT) {
    int f = static_cast<int>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else if (type == NC_SHORT) {
    short f = static_cast<short>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else if (type == NC_FLOAT) {
    float f = static_cast<float>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else {
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &fill));
  }
}

}  // namespace

void MakeGrid(const std::string &path, const GridLayout &s) {
  int ncid = CreateNc4(path);
  int dims[3] = {-1, -1, -1};
  if (s.time_dim || s.three_dims) {
    NC_OK(nc_def_dim(ncid, "time", 2, &dims[0]));
  }
  NC_OK(nc_def_dim(ncid, s.row_dim.c_str(), s.rows, &dims[1]));
  NC_OK(nc_def_dim(ncid, s.col_dim.c_str(), s.cols, &dims[2]));
  // Coordinate variables may have their own length, to provoke a mismatch.
  int lat_dim = dims[1], lon_dim = dims[2];
  if (!s.lat_name.empty() && s.lat_values.size() != s.rows) {
    NC_OK(nc_def_dim(ncid, "lat_len", s.lat_values.size(), &lat_dim));
  }
  if (!s.lon_name.empty() && s.lon_values.size() != s.cols) {
    NC_OK(nc_def_dim(ncid, "lon_len", s.lon_values.size(), &lon_dim));
  }
  int varid = -1;
  const int ndims = s.three_dims ? 3 : 2;
  NC_OK(nc_def_var(ncid, s.varname.c_str(), s.type, ndims, s.three_dims ? dims : dims + 1, &varid));
  if (s.chunk_rows != 0) {
    const size_t chunks[3] = {1, s.chunk_rows, s.chunk_cols};
    NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, s.three_dims ? chunks : chunks + 1));
    NC_OK(nc_def_var_deflate(ncid, varid, 1, 1, 1));
  }
  if (s.fill) DefFill(ncid, varid, s.type, *s.fill);
  PutGlobalDouble(ncid, "lower_lat", s.lower_lat);
  PutGlobalDouble(ncid, "upper_lat", s.upper_lat);
  PutGlobalDouble(ncid, "left_lon", s.left_lon);
  PutGlobalDouble(ncid, "right_lon", s.right_lon);
  if (s.node_offset) {
    NC_OK(nc_put_att_int(ncid, NC_GLOBAL, "node_offset", NC_INT, 1, &*s.node_offset));
  }
  PutCoord(ncid, s.lat_name, lat_dim, s.lat_values);
  PutCoord(ncid, s.lon_name, lon_dim, s.lon_values);
  std::vector<double> other(s.rows);
  for (size_t i = 0; i < s.rows; i++) other[i] = 1000.0 + static_cast<double>(i);
  PutCoord(ncid, s.lat_extra_name, dims[1], other);
  if (s.define) s.define(ncid, varid);

  std::vector<double> values(s.rows * s.cols);
  for (size_t i = 0; i < s.rows; i++)
    for (size_t j = 0; j < s.cols; j++) values[i * s.cols + j] = s.value(i, j);
  for (const auto &[i, j, v] : s.cells) values[i * s.cols + j] = v;
  const size_t layers = s.three_dims ? 2 : 1;
  for (size_t t = 0; t < layers; t++) {
    size_t start[3] = {t, 0, 0}, count[3] = {1, s.rows, s.cols};
    NC_OK(nc_put_vara_double(ncid, varid, s.three_dims ? start : start + 1,
                             s.three_dims ? count : count + 1, values.data()));
  }
  NC_OK(nc_close(ncid));
}

GridLayout FourByEight() {
  GridLayout s;
  s.rows = 4;
  s.cols = 8;
  s.row_dim = "lat";
  s.col_dim = "lon";
  s.time_dim = false;
  s.type = NC_FLOAT;
  s.fill.reset();
  s.value = [](size_t r, size_t c) { return static_cast<double>(r * 8 + c); };
  return s;
}

void ExpectGolden(const std::string &name, const std::string &actual) {
  const std::string path = DataDir() + "/" + name;
  if (std::getenv("BW_UPDATE_GOLDEN") != nullptr) WriteFile(path, actual);
  EXPECT_EQ(ReadFile(path), actual) << "golden file " << path;
}

}  // namespace bwtest
