// The series match-up benchmark's files and runner (bench/series.sh).
//   bw_series make DIR NFILES NLAT NLON NREC
//     writes NFILES daily global files DIR/sst_YYYYMMDD.nc (float, shuffle +
//     deflate, one step each, "days since" the file's own day), their list
//     DIR/files.txt and NREC random records DIR/records.f64 (lat, lon, time
//     in days since 2020-01-01, doubles).
//   bw_series records OUT NFILES NREC
//     writes only the records, to OUT.
//   bw_series run LIST RECORDS OUT [MAX_OPEN]
//     samples the records over the files of LIST (bilinear, linear in time),
//     writes the values to OUT (doubles) and prints "open_s sample_s
//     peak_rss_kib most_open opened nsteps ok" on stdout.
#include <netcdf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "grid_series.h"
#include "process_stats.h"

namespace {

// Ends the process on a netCDF error, so callers need no error path of their own; what names the
// file or step in the message.
int Check(int st, const char *what) {
  if (st != NC_NOERR) {
    std::fprintf(stderr, "%s: %s\n", what, nc_strerror(st));
    std::exit(1);
  }
  return st;
}

// Writes nrec triples of doubles (latitude, longitude, time). The fixed seed and the fixed order
// of draws make repeated runs give the same records, and a smaller nrec with the same nfiles gives
// the first part of a larger set.
int WriteRecords(const std::string &path, int nfiles, size_t nrec) {
  std::mt19937_64 rng(42);
  // File k holds the step of day k, so times stop at nfiles - 1 to stay between the first and last
  // steps: 3 files give times from 0 up to 2.
  std::uniform_real_distribution<double> la(-80, 80), lo(0, 360), t(0, nfiles - 1);
  std::vector<double> rec(nrec * 3);
  for (size_t i = 0; i < nrec; i++) {
    rec[3 * i] = la(rng);
    rec[3 * i + 1] = lo(rng);
    rec[3 * i + 2] = t(rng);
  }
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(rec.data(), sizeof(double), rec.size(), f) != rec.size())
    return 1;
  // Buffered bytes may reach the disk only at the close, so its result counts as part of the
  // write.
  return std::fclose(f) == 0 ? 0 : 1;
}

int Make(const std::string &dir, int nfiles, size_t nlat, size_t nlon, size_t nrec) {
  std::ofstream list(dir + "/files.txt");
  std::vector<double> lat(nlat), lon(nlon);
  const double dy = 180.0 / static_cast<double>(nlat), dx = 360.0 / static_cast<double>(nlon);
  // Coordinates are cell centres: nlat = 180 gives dy = 1 and latitudes -89.5 to 89.5, so no row
  // lies on a pole.
  for (size_t r = 0; r < nlat; r++) lat[r] = -90 + dy / 2 + dy * static_cast<double>(r);
  for (size_t c = 0; c < nlon; c++) lon[c] = dx / 2 + dx * static_cast<double>(c);
  std::vector<float> v(nlat * nlon);
  for (int k = 0; k < nfiles; k++) {
    // Day k of 2020 as a date (2020 is a leap year).
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Takes whole months off k; m and d both count from 0, hence the + 1 when printed. k = 59
    // leaves d = 28 in month 1, which is 29 February. Real dates need k up to 365.
    int m = 0, d = k;
    while (m < 11 && d >= mdays[m]) d -= mdays[m++];
    char name[64], units[64];
    std::snprintf(name, sizeof name, "sst_2020%02d%02d.nc", m + 1, d + 1);
    std::snprintf(units, sizeof units, "days since 2020-%02d-%02d", m + 1, d + 1);
    const std::string path = dir + "/" + name;
    list << path << "\n";
    int nc = -1, dt, dy_, dx_, vt, vy, vx, vv;
    Check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), path.c_str());
    nc_def_dim(nc, "time", 1, &dt);
    nc_def_dim(nc, "lat", nlat, &dy_);
    nc_def_dim(nc, "lon", nlon, &dx_);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
    nc_put_att_text(nc, vt, "units", std::string(units).size(), units);
    nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy_, &vy);
    nc_put_att_text(nc, vy, "units", 13, "degrees_north");
    nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx_, &vx);
    nc_put_att_text(nc, vx, "units", 12, "degrees_east");
    const int dims[3] = {dt, dy_, dx_};
    nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &vv);
    // Half the grid each way makes four chunks per step when nlat and nlon are even; an odd size
    // adds a partly filled chunk. Both must be at least 2, since a chunk length of 0 is invalid.
    const size_t chunks[3] = {1, nlat / 2, nlon / 2};
    nc_def_var_chunking(nc, vv, NC_CHUNKED, chunks);
    nc_def_var_deflate(nc, vv, 1, 1, 4);
    const float fill = -999;
    // The attribute must have the variable's type and be set before any data is written.
    nc_put_att_float(nc, vv, "_FillValue", NC_FLOAT, 1, &fill);
    Check(nc_enddef(nc), path.c_str());
    // The stored time is 0 in each file and only the units carry the day: k = 31 is 0 "days since
    // 2020-02-01", which is 31 on the records' time axis.
    const double zero = 0;
    nc_put_var_double(nc, vt, &zero);
    nc_put_var_double(nc, vy, lat.data());
    nc_put_var_double(nc, vx, lon.data());
    for (size_t r = 0; r < nlat; r++)
      for (size_t c = 0; c < nlon; c++) {
        // The wave shifts 2 degrees west and the level rises 0.01 per day, so neighbouring steps
        // differ and interpolation in time affects the answers.
        const double x = 15 + 12 * std::cos(lat[r] * M_PI / 180) +
                         3 * std::sin((lon[c] + 2 * k) * M_PI / 90) + 0.01 * k;
        // Land: no data.
        const bool land = std::sin(lat[r] * M_PI / 30) * std::cos(lon[c] * M_PI / 45) > 0.8;
        // The land test does not use k, so the same cells are missing on each day. Rounding to two
        // decimals leaves fewer distinct values for deflate to pack.
        v[r * nlon + c] = land ? fill : static_cast<float>(std::round(x * 100) / 100);
      }
    Check(nc_put_var_float(nc, vv, v.data()), path.c_str());
    Check(nc_close(nc), path.c_str());
  }
  return WriteRecords(dir + "/records.f64", nfiles, nrec);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Loads the list and all records before the first clock starts, so open_s and sample_s cover only
// the library calls.
int Run(const char *listpath, const char *recpath, const char *outpath, size_t max_open) {
  std::ifstream list(listpath);
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  std::vector<double> rec;
  FILE *f = std::fopen(recpath, "rb");
  if (f == nullptr) return 1;
  // Reads whole triples; an incomplete one at the end of the file is dropped.
  double buf[3];
  while (std::fread(buf, sizeof(double), 3, f) == 3) rec.insert(rec.end(), buf, buf + 3);
  std::fclose(f);
  const size_t n = rec.size() / 3;
  std::vector<double> lat(n), lon(n), t(n), v(n);
  std::vector<unsigned char> st(n);
  for (size_t i = 0; i < n; i++) {
    lat[i] = rec[3 * i];
    lon[i] = rec[3 * i + 1];
    t[i] = rec[3 * i + 2];
  }
  // Swapping with an empty vector releases the storage, which clear() would keep. The peak already
  // reached still includes it.
  std::vector<double>().swap(rec);
  std::vector<const char *> p;
  // These pointers borrow from the strings in files, which must stay unchanged while p is in use.
  for (const std::string &x : files) p.push_back(x.c_str());
  auto t0 = std::chrono::steady_clock::now();
  bw_series_options opt{};
  opt.max_open = max_open;
  bw_series *s = nullptr;
  if (bw_series_open(p.data(), p.size(), &opt, &s) != 0) {
    // No handle exists after a failed open, so the message is asked for with a null one.
    std::fprintf(stderr, "%s\n", bw_series_last_error(nullptr));
    return 1;
  }
  const double open_s = Since(t0);
  t0 = std::chrono::steady_clock::now();
  if (bw_series_sample(s, BW_BILINEAR, n, lat.data(), lon.data(), t.data(), nullptr, v.data(),
                       st.data()) != 0) {
    std::fprintf(stderr, "%s\n", bw_series_last_error(s));
    return 1;
  }
  const double sample_s = Since(t0);
  bw_series_info info;
  bw_series_get_info(s, &info);
  size_t ok = 0;
  for (unsigned char x : st) ok += x == BW_OK;
  std::printf("%.3f %.3f %ld %zu %zu %zu %zu\n", open_s, sample_s, bwbench::PeakRssKib(),
              info.most_open, info.opened, info.nsteps, ok);
  bw_series_close(s);
  FILE *o = std::fopen(outpath, "wb");
  // Writes a value for each record whatever its status, so position i in OUT matches record i.
  if (o == nullptr || std::fwrite(v.data(), sizeof(double), n, o) != n) return 1;
  return std::fclose(o) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 7)
    return Make(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10),
                std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10));
  if (mode == "records" && argc == 5)
    return WriteRecords(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  if (mode == "run" && (argc == 5 || argc == 6))
    return Run(argv[2], argv[3], argv[4], argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0);
  std::fprintf(stderr,
               "usage: bw_series make DIR NFILES NLAT NLON NREC\n"
               "       bw_series records OUT NFILES NREC\n"
               "       bw_series run LIST RECORDS OUT [MAX_OPEN]\n");
  return 2;
}
