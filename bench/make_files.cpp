// Makes the input files of the benchmarks in one folder:
//   grid.nc          2160 x 4320 float grid of 1/12 degree, netCDF-4, deflated,
//                    540 x 540 chunks, coordinate variables, pixel registered
//   points_lonlat.f64  the positions as double pairs, longitude first
//                    (grdtrack -bi2d, brindlewick grid value --binary --lonlat)
//   points.txt       the random positions as text, "lon lat" per line
//   points_latlon.f32  the same as raw float pairs, latitude first
//   points_lonlat.f32  the same as float pairs, longitude first (grdtrack -bi2f)
//   groups.nc        50 groups holding 2000 variables with 10 attributes each
//   template.cdl     a template of 2000 variables in 10 groups (cdlCreate, ncgen -4)
// With --fine, the files of the threaded-read benchmarks instead:
//   fine.nc          5400 x 10800 float grid of 1/30 degree, as grid.nc, 540 x 540 chunks
//   fine_latlon.f32, fine_lonlat.f64  npoints random positions (default 10^7)
//   box_latlon.f32, box_lonlat.f64    10^5 positions in the box 10-15 N, 20-25 E
// With --large-chunks, the files of the large-chunk batch benchmark:
//   one_chunk.nc     4320 x 8640 float grid of noise, deflated and shuffled,
//                    stored as one chunk (142 MiB inflated)
//   four_chunks.nc   the same values in 2 x 2 chunks
//   large_latlon.f32, large_lonlat.f64  npoints random positions (default 2000)
// Usage: bw_bench_make [--fine | --large-chunks] DIR [npoints]
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void Check(int status, const char *what) {
  if (status != NC_NOERR) {
    std::fprintf(stderr, "bw_bench_make: %s: %s\n", what, nc_strerror(status));
    std::exit(1);
  }
}

FILE *OpenOut(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return f;
}

constexpr size_t kChunk = 540;
constexpr float kFill = -999.0f;

// A global pixel-registered grid of rows x cols cells.
void MakeGrid(const std::string &path, size_t rows = 2160, size_t cols = 4320) {
  const double step = 180.0 / static_cast<double>(rows);
  int ncid, dims[2], latid, lonid, zid;
  Check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "create grid");
  Check(nc_def_dim(ncid, "lat", rows, &dims[0]), "lat dim");
  Check(nc_def_dim(ncid, "lon", cols, &dims[1]), "lon dim");
  Check(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dims[0], &latid), "lat var");
  Check(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dims[1], &lonid), "lon var");
  Check(nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &zid), "z var");
  size_t chunks[2] = {kChunk, kChunk};
  Check(nc_def_var_chunking(ncid, zid, NC_CHUNKED, chunks), "chunking");
  Check(nc_def_var_deflate(ncid, zid, 1, 1, 4), "deflate");
  Check(nc_def_var_fill(ncid, zid, NC_FILL, &kFill), "fill");
  // Cell centres as coordinates, and the global node_offset = 1 with which
  // GMT reads the grid as pixel registered (cells of 1/12 degree from -180
  // to 180), as the library's readers do.
  const double latRange[2] = {-90.0, 90.0}, lonRange[2] = {-180.0, 180.0};
  Check(nc_put_att_double(ncid, latid, "actual_range", NC_DOUBLE, 2, latRange), "lat range");
  Check(nc_put_att_double(ncid, lonid, "actual_range", NC_DOUBLE, 2, lonRange), "lon range");
  Check(nc_put_att_text(ncid, latid, "units", 13, "degrees_north"), "lat units");
  Check(nc_put_att_text(ncid, lonid, "units", 12, "degrees_east"), "lon units");
  const int nodeOffset = 1;
  Check(nc_put_att_int(ncid, NC_GLOBAL, "node_offset", NC_INT, 1, &nodeOffset), "node_offset");
  const double lowerLat = -90.0 + step / 2, leftLon = -180.0 + step / 2;
  Check(nc_enddef(ncid), "enddef");

  std::vector<double> lat(rows), lon(cols);
  for (size_t i = 0; i < rows; i++) lat[i] = lowerLat + static_cast<double>(i) * step;
  for (size_t j = 0; j < cols; j++) lon[j] = leftLon + static_cast<double>(j) * step;
  Check(nc_put_var_double(ncid, latid, lat.data()), "lat values");
  Check(nc_put_var_double(ncid, lonid, lon.data()), "lon values");

  // A smooth field with some noise and a few fill areas, written a chunk row
  // at a time.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> band(kChunk * cols);
  for (size_t r0 = 0; r0 < rows; r0 += kChunk) {
    for (size_t i = 0; i < kChunk; i++) {
      const double la = lat[r0 + i] * M_PI / 180.0;
      for (size_t j = 0; j < cols; j++) {
        const double lo = lon[j] * M_PI / 180.0;
        const double v = 15.0 * std::cos(la) + 5.0 * std::sin(3.0 * lo) * std::cos(2.0 * la);
        const bool fill = std::sin(5.0 * lo) * std::cos(4.0 * la) > 0.8;
        band[i * cols + j] = fill ? kFill : static_cast<float>(v) + noise(rng);
      }
    }
    const size_t start[2] = {r0, 0}, count[2] = {kChunk, cols};
    Check(nc_put_vara_float(ncid, zid, start, count, band.data()), "z values");
  }
  Check(nc_close(ncid), "close grid");
}

// A grid of random values (normal, rounded to 0.1: the stored chunks are
// nearly as large as the inflated ones), in chunks of chunk_rows x chunk_cols.
void MakeNoiseGrid(const std::string &path, size_t rows, size_t cols, size_t chunk_rows,
                   size_t chunk_cols) {
  int ncid, dims[2], zid;
  Check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "create grid");
  Check(nc_def_dim(ncid, "lat", rows, &dims[0]), "lat dim");
  Check(nc_def_dim(ncid, "lon", cols, &dims[1]), "lon dim");
  Check(nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &zid), "z var");
  const size_t chunks[2] = {chunk_rows, chunk_cols};
  Check(nc_def_var_chunking(ncid, zid, NC_CHUNKED, chunks), "chunking");
  Check(nc_def_var_deflate(ncid, zid, 1, 1, 1), "deflate");
  const double geo[4] = {-90, 90, -180, 180};
  const char *names[4] = {"lower_lat", "upper_lat", "left_lon", "right_lon"};
  for (int i = 0; i < 4; i++)
    Check(nc_put_att_double(ncid, NC_GLOBAL, names[i], NC_DOUBLE, 1, &geo[i]), names[i]);
  Check(nc_enddef(ncid), "enddef");
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  std::vector<float> v(rows * cols);
  for (float &x : v) x = std::round(noise(rng) * 10.0f) / 10.0f;
  Check(nc_put_var_float(ncid, zid, v.data()), "z values");
  Check(nc_close(ncid), "close grid");
}

// n positions, uniform over the globe or over one box, as float pairs
// latitude first and double pairs longitude first.
void MakePositions(const std::string &stem, size_t n, float south, float north, float west,
                   float east, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ulat(south, north), ulon(west, east);
  FILE *ll = OpenOut(stem + "_latlon.f32");
  FILE *gmt64 = OpenOut(stem + "_lonlat.f64");
  for (size_t i = 0; i < n; i++) {
    const float a[2] = {ulat(rng), ulon(rng)};
    const double d[2] = {a[1], a[0]};
    std::fwrite(a, sizeof a, 1, ll);
    std::fwrite(d, sizeof d, 1, gmt64);
  }
  std::fclose(ll);
  std::fclose(gmt64);
}

void MakePoints(const std::string &dir, size_t n) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> ulat(-90.0f, 90.0f), ulon(-180.0f, 180.0f);
  FILE *txt = OpenOut(dir + "/points.txt");
  FILE *ll = OpenOut(dir + "/points_latlon.f32");
  FILE *gmt = OpenOut(dir + "/points_lonlat.f32");
  FILE *gmt64 = OpenOut(dir + "/points_lonlat.f64");
  for (size_t i = 0; i < n; i++) {
    const float la = ulat(rng), lo = ulon(rng);
    const float a[2] = {la, lo}, b[2] = {lo, la};
    std::fprintf(txt, "%.6f %.6f\n", static_cast<double>(lo), static_cast<double>(la));
    std::fwrite(a, sizeof a, 1, ll);
    std::fwrite(b, sizeof b, 1, gmt);
    const double d[2] = {lo, la};
    std::fwrite(d, sizeof d, 1, gmt64);
  }
  std::fclose(gmt64);
  std::fclose(txt);
  std::fclose(ll);
  std::fclose(gmt);
}

// 50 groups below the root, 40 variables each, every variable with 10
// attributes of mixed types; the root holds the dimensions and a few
// attributes of its own.
void MakeGroups(const std::string &path) {
  int ncid, dims[3];
  Check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "create groups");
  Check(nc_def_dim(ncid, "time", 24, &dims[0]), "dim");
  Check(nc_def_dim(ncid, "rows", 180, &dims[1]), "dim");
  Check(nc_def_dim(ncid, "columns", 360, &dims[2]), "dim");
  Check(nc_put_att_text(ncid, NC_GLOBAL, "title", 17, "Many-group sample"), "title");
  const nc_type types[] = {NC_FLOAT, NC_SHORT, NC_INT, NC_DOUBLE, NC_UBYTE};
  for (int g = 0; g < 50; g++) {
    char name[32];
    std::snprintf(name, sizeof name, "group_%02d", g);
    int gid;
    Check(nc_def_grp(ncid, name, &gid), "group");
    const int version = g;
    Check(nc_put_att_int(gid, NC_GLOBAL, "version", NC_INT, 1, &version), "group att");
    for (int v = 0; v < 40; v++) {
      char vname[32];
      std::snprintf(vname, sizeof vname, "var_%02d_%02d", g, v);
      int varid;
      const int nd = 1 + v % 3;
      Check(nc_def_var(gid, vname, types[v % 5], nd, dims + (3 - nd), &varid), "var");
      const std::string lname = std::string("Long name of ") + vname;
      Check(nc_put_att_text(gid, varid, "long_name", lname.size(), lname.c_str()), "att");
      Check(nc_put_att_text(gid, varid, "units", 1, "K"), "att");
      Check(nc_put_att_text(gid, varid, "standard_name", 19, "sea_water_potential"), "att");
      const float scale = 0.01f * static_cast<float>(v + 1), offset = 273.15f;
      Check(nc_put_att_float(gid, varid, "scale_factor", NC_FLOAT, 1, &scale), "att");
      Check(nc_put_att_float(gid, varid, "add_offset", NC_FLOAT, 1, &offset), "att");
      const short range[2] = {0, 30000};
      Check(nc_put_att_short(gid, varid, "valid_range", NC_SHORT, 2, range), "att");
      const double dmin = -1.5, dmax = 45.25;
      Check(nc_put_att_double(gid, varid, "actual_min", NC_DOUBLE, 1, &dmin), "att");
      Check(nc_put_att_double(gid, varid, "actual_max", NC_DOUBLE, 1, &dmax), "att");
      const int flags[4] = {1, 2, 4, 8};
      Check(nc_put_att_int(gid, varid, "flag_masks", NC_INT, 4, flags), "att");
      Check(nc_put_att_text(gid, varid, "comment", 26, "Benchmark sample attribute"), "att");
    }
  }
  Check(nc_close(ncid), "close groups");
}

// 10 groups of 200 declarations with the attribute lines the template
// reader recognises; the same text is valid CDL for ncgen -4.
void MakeTemplate(const std::string &path) {
  FILE *f = OpenOut(path);
  std::fprintf(f,
               "netcdf template {\ndimensions:\n\tnumber_of_lines = 2030 ;\n"
               "\tpixels_per_line = 1354 ;\n\tnumber_of_bands = 16 ;\n\n"
               "// global attributes:\n\t\t:title = \"Benchmark template\" ;\n\n");
  for (int g = 0; g < 10; g++) {
    std::fprintf(f, "group: group_%d {\n  variables:\n", g);
    for (int v = 0; v < 200; v++) {
      char name[32];
      std::snprintf(name, sizeof name, "v%d_%03d", g, v);
      if (v % 2 == 0) {
        std::fprintf(f, "\tfloat %s(number_of_lines, pixels_per_line) ;\n", name);
        std::fprintf(f, "\t\t%s:long_name = \"Geophysical quantity %d of group %d\" ;\n", name, v,
                     g);
        std::fprintf(f, "\t\t%s:units = \"m^-1\" ;\n", name);
        std::fprintf(f, "\t\t%s:_FillValue = -32767.f ;\n", name);
        std::fprintf(f, "\t\t%s:valid_min = 0.f ;\n", name);
        std::fprintf(f, "\t\t%s:valid_max = 100.f ;\n", name);
        std::fprintf(f, "\t\t%s:_ChunkSizes = 256, 1354 ;\n", name);
      } else {
        std::fprintf(f, "\tshort %s(number_of_lines, pixels_per_line) ;\n", name);
        std::fprintf(f, "\t\t%s:long_name = \"Quality flags %d of group %d\" ;\n", name, v, g);
        std::fprintf(f, "\t\t%s:units = \"1\" ;\n", name);
        std::fprintf(f, "\t\t%s:_FillValue = -1s ;\n", name);
        std::fprintf(f, "\t\t%s:valid_min = 0s ;\n", name);
        std::fprintf(f, "\t\t%s:valid_max = 1000s ;\n", name);
        std::fprintf(f, "\t\t%s:flag_values = \"0 1 2\" ;\n", name);
        std::fprintf(f, "\t\t%s:flag_meanings = \"good suspect bad\" ;\n", name);
      }
    }
    std::fprintf(f, "} // group group_%d\n", g);
  }
  std::fprintf(f, "}\n");
  std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  const bool fine = argc > 1 && std::strcmp(argv[1], "--fine") == 0;
  const bool large = argc > 1 && std::strcmp(argv[1], "--large-chunks") == 0;
  if (fine || large) {
    argv++;
    argc--;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--fine | --large-chunks] DIR [npoints]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (large) {
    MakeNoiseGrid(dir + "/one_chunk.nc", 4320, 8640, 4320, 8640);
    MakeNoiseGrid(dir + "/four_chunks.nc", 4320, 8640, 2160, 4320);
    MakePositions(dir + "/large", argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000, -89.9f,
                  89.9f, -179.9f, 179.9f, 79);
    return 0;
  }
  if (fine) {
    MakeGrid(dir + "/fine.nc", 5400, 10800);
    MakePositions(dir + "/fine", argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000000, -90.0f,
                  90.0f, -180.0f, 180.0f, 77);
    MakePositions(dir + "/box", 100000, 10.0f, 15.0f, 20.0f, 25.0f, 78);
    return 0;
  }
  const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  MakeGrid(dir + "/grid.nc");
  MakePoints(dir, n);
  MakeGroups(dir + "/groups.nc");
  MakeTemplate(dir + "/template.cdl");
  return 0;
}
