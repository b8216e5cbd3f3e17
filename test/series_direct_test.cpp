// A series of deflated files is sampled from the stored chunks directly, with
// no second netCDF open, and gives what reading through netCDF gives; a file
// changed since the series was opened is read through netCDF again, and a
// damaged chunk is an error.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_series.h"
#include "ncbuild.h"
#include "series_internal.h"
#include "tempdir.h"

namespace {

constexpr size_t kLat = 18, kLon = 36;

// One daily step of a 10-degree global grid, float, shuffled and deflated in
// chunks of 7 x 10 (edge chunks are partial). With part set, only the
// first 7 rows are written: the other chunks are never written and read as
// the fill value.
void WriteDay(const std::string &path, double day, double bias, bool part = false) {
  const int nc = bwtest::CreateNc4(path);
  int dt, dy, dx, vt, vy, vx, v;
  nc_def_dim(nc, "time", 1, &dt);
  nc_def_dim(nc, "lat", kLat, &dy);
  nc_def_dim(nc, "lon", kLon, &dx);
  nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
  nc_put_att_text(nc, vt, "units", 21, "days since 2020-01-01");
  nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy);
  nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx);
  const int dims[3] = {dt, dy, dx};
  nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &v);
  const size_t chunks[3] = {1, 7, 10};
  nc_def_var_chunking(nc, v, NC_CHUNKED, chunks);
  nc_def_var_deflate(nc, v, 1, 1, 4);
  const float fill = -999;
  nc_put_att_float(nc, v, "_FillValue", NC_FLOAT, 1, &fill);
  nc_enddef(nc);
  std::vector<double> lat(kLat), lon(kLon);
  for (size_t r = 0; r < kLat; r++) lat[r] = -85 + 10.0 * static_cast<double>(r);
  for (size_t c = 0; c < kLon; c++) lon[c] = 5 + 10.0 * static_cast<double>(c);
  nc_put_var_double(nc, vt, &day);
  nc_put_var_double(nc, vy, lat.data());
  nc_put_var_double(nc, vx, lon.data());
  std::vector<float> cells(kLat * kLon);
  for (size_t r = 0; r < kLat; r++)
    for (size_t c = 0; c < kLon; c++)
      cells[r * kLon + c] =
          (r * 5 + c * 3) % 13 == 0
              ? fill
              : static_cast<float>(bias + day + std::sin(lat[r] / 17) * std::cos(lon[c] / 23));
  const size_t start[3] = {0, 0, 0}, count[3] = {1, part ? 7 : kLat, kLon};
  nc_put_vara_float(nc, v, start, count, cells.data());
  nc_close(nc);
}

struct Records {
  std::vector<double> lat, lon, time;
};

Records MakeRecords(size_t n, double last_day) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> la(-89, 89), lo(-180, 360), t(0, last_day);
  Records r;
  for (size_t k = 0; k < n; k++) {
    r.lat.push_back(la(rng));
    r.lon.push_back(lo(rng));
    // Every fourth record at a step's own time.
    r.time.push_back(k % 4 == 0 ? std::floor(t(rng)) : t(rng));
  }
  return r;
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

class SeriesDirectTest : public ::testing::Test {
 protected:
  bwtest::TempDir dir;
  std::vector<std::string> files;
  void SetUp() override {
    for (int k = 0; k < 4; k++) {
      files.push_back(dir.file("d" + std::to_string(k) + ".nc"));
      WriteDay(files.back(), k, 10, k == 2);
    }
  }
  bw_series *Open(size_t max_open = 0) {
    std::vector<const char *> p;
    for (const std::string &f : files) p.push_back(f.c_str());
    bw_series_options opt{};
    opt.max_open = max_open;
    bw_series *s = nullptr;
    EXPECT_EQ(0, bw_series_open(p.data(), p.size(), &opt, &s)) << bw_series_last_error(nullptr);
    return s;
  }
  int Sample(bw_series *s, const Records &r, int method, std::vector<double> *v,
             std::vector<unsigned char> *st) {
    v->assign(r.lat.size(), 0);
    st->assign(r.lat.size(), 0);
    return bw_series_sample(s, method, r.lat.size(), r.lat.data(), r.lon.data(), r.time.data(),
                            nullptr, v->data(), st->data());
  }
};

// A file's status changed (its inode's change time moves) without changing
// what it holds.
void Touch(const std::string &path) { ASSERT_EQ(0, chmod(path.c_str(), 0600)); }

TEST_F(SeriesDirectTest, StoredChunksGiveWhatNetcdfGives) {
  const Records r = MakeRecords(5000, 3);
  for (int method : {BW_NEAREST, BW_BILINEAR}) {
    bw_series *direct = Open(2), *netcdf = Open(2);
    const size_t fds = OpenDescriptors();
    std::vector<double> a, b;
    std::vector<unsigned char> sa, sb;
    ASSERT_EQ(0, Sample(direct, r, method, &a, &sa)) << bw_series_last_error(direct);
    // Every handle read the stored chunks, and kept one descriptor.
    EXPECT_EQ(direct->cache.opened, direct->cache.opened_direct);
    EXPECT_EQ(4u, direct->cache.opened);
    EXPECT_LE(OpenDescriptors(), fds + 2);
    for (const std::string &f : files) Touch(f);
    ASSERT_EQ(0, Sample(netcdf, r, method, &b, &sb)) << bw_series_last_error(netcdf);
    EXPECT_EQ(0u, netcdf->cache.opened_direct);
    EXPECT_EQ(4u, netcdf->cache.opened);
    size_t ok = 0, nodata = 0;
    for (size_t k = 0; k < a.size(); k++) {
      ASSERT_EQ(sb[k], sa[k]) << k;
      ASSERT_EQ(0, std::memcmp(&a[k], &b[k], sizeof(double))) << k << ": " << a[k] << " " << b[k];
      ok += sa[k] == BW_OK;
      nodata += sa[k] == BW_NODATA;
    }
    // Holes, and the chunks of day 2 never written, give no data.
    EXPECT_GT(ok, a.size() / 2);
    EXPECT_GT(nodata, a.size() / 10);
    bw_series_close(direct);
    bw_series_close(netcdf);
  }
}

TEST_F(SeriesDirectTest, FileReplacedAfterOpenIsReadThroughNetcdf) {
  bw_series *s = Open();
  // Another file of the same shape under the name of day 1, other values.
  const std::string other = dir.file("other.nc");
  WriteDay(other, 1, 50);
  ASSERT_EQ(0, std::rename(other.c_str(), files[1].c_str()));
  Records r = MakeRecords(200, 3);
  for (double &t : r.time) t = 1;
  std::vector<double> v;
  std::vector<unsigned char> st;
  ASSERT_EQ(0, Sample(s, r, BW_BILINEAR, &v, &st)) << bw_series_last_error(s);
  EXPECT_EQ(1u, s->cache.opened);
  EXPECT_EQ(0u, s->cache.opened_direct);
  // The values of the file now at that name, as a handle of it gives them.
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(files[1].c_str(), nullptr, &g));
  std::vector<double> want(r.lat.size());
  std::vector<unsigned char> wst(r.lat.size());
  ASSERT_EQ(0, bw_grid_sample(g, BW_BILINEAR, r.lat.size(), r.lat.data(), r.lon.data(), want.data(),
                              wst.data()));
  bw_grid_close(g);
  size_t ok = 0;
  for (size_t k = 0; k < v.size(); k++) {
    ASSERT_EQ(wst[k], st[k]) << k;
    ASSERT_EQ(0, std::memcmp(&want[k], &v[k], sizeof(double))) << k;
    if (st[k] == BW_OK) {
      EXPECT_GT(v[k], 45);
      ok++;
    }
  }
  EXPECT_GT(ok, 100u);
  bw_series_close(s);
}

TEST_F(SeriesDirectTest, DamagedChunkIsAnErrorNamingIt) {
  // The middle of the stored stream of chunk (0, 7, 10) of day 3 turned over.
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  {
    const hid_t file = H5Fopen(files[3].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dset = H5Dopen2(file, "/sst", H5P_DEFAULT);
    const hsize_t origin[3] = {0, 7, 10};
    unsigned mask = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(dset, origin, &mask, &addr, &size), 0);
    H5Dclose(dset);
    H5Fclose(file);
  }
  ASSERT_GT(size, 8u);
  const int fd = open(files[3].c_str(), O_RDWR);
  unsigned char bytes[4];
  const off_t at = static_cast<off_t>(addr + size / 2);
  ASSERT_EQ(4, pread(fd, bytes, 4, at));
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(~b);
  ASSERT_EQ(4, pwrite(fd, bytes, 4, at));
  close(fd);
  bw_series *s = Open();
  Records r = MakeRecords(300, 3);
  for (double &t : r.time) t = 3;
  std::vector<double> v;
  std::vector<unsigned char> st;
  EXPECT_EQ(BW_ENETCDF, Sample(s, r, BW_NEAREST, &v, &st));
  const std::string why = bw_series_last_error(s);
  EXPECT_NE(std::string::npos, why.find(files[3] + ": variable sst, chunk at (0, 7, 10)")) << why;
  EXPECT_EQ(1u, s->cache.opened_direct);
  bw_series_close(s);
}

}  // namespace
