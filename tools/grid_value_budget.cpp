// How grid value answers its records: the memory budget of the sampling
// handles, the worker threads, and whether records are sorted by chunk.
//
// A grid that fits is held whole: every chunk is then read and inflated once
// per run, whatever the order of the records. "Fits" by default means that
// the decoded grids of all variables together take at most a quarter of the
// machine's memory (or of the process's cgroup limit): the rest stays for
// the blocks of records in flight, the output and the other programs of a
// shared machine, so a run never drives the machine into swapping. A grid
// that does not fit is read in chunk-aligned tiles within the budget, and
// the records are answered in large blocks sorted by the chunk they fall
// in, so that each chunk is read once per block.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "grid_value.h"

namespace bwcli {
namespace {

constexpr const char *kBudgetEnv = "BRINDLEWICK_GRID_SAMPLE_BYTES";
constexpr const char *kBlockEnv = "BRINDLEWICK_GRID_VALUE_BLOCK_BYTES";
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMaxSortChunks = size_t{1} << 20;

// BRINDLEWICK_THREADS (1 to 64) as the library reads it, else the cores this
// process may run on, at most 8.
int worker_threads() {
  const char *text = std::getenv("BRINDLEWICK_THREADS");
  if (text != nullptr && *text != '\0') {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end == '\0' && v >= 1 && v <= 64) return static_cast<int>(v);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(n, 8);
}

size_t env_bytes(const char *name) {
  const char *text = std::getenv(name);
  return text == nullptr || *text == '\0' ? 0 : bytes_or_fail(name, text);
}

// The budget a handle needs to hold its whole decoded grid: the decoded
// cells (floats or doubles, as the library keeps them; two steps with a
// time), plus the part of a budget the library sets aside for chunks being
// read (a quarter, at most 32 MiB).
size_t whole_grid_budget(const bw_grid_info &in) {
  const bool small = in.nc_type == NC_FLOAT || in.nc_type == NC_BYTE || in.nc_type == NC_UBYTE ||
                     in.nc_type == NC_SHORT || in.nc_type == NC_USHORT;
  const size_t cell = small && !(in.packed && !in.raw) ? 4 : 8;
  const size_t layers = in.time_requested ? 2 : 1;
  const double need = static_cast<double>(in.lat.n) * static_cast<double>(in.lon.n) *
                          static_cast<double>(cell * layers) +
                      static_cast<double>(kMiB);
  const double total = need + std::max(32.0 * kMiB, need / 3);
  return total >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(total);
}

// The chunk shape of the grid's last two dimensions (the whole grid when
// stored contiguously), in latitude and longitude order.
void chunk_shape(const std::string &path, const bw_grid_info &in, RecordPlan *p) {
  p->chunk_rows = in.lat.n;
  p->chunk_cols = in.lon.n;
  int ncid = -1, varid = -1, ndims = 0, storage = 0;
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return;
  size_t sizes[NC_MAX_VAR_DIMS];
  if (nc_inq_varid(ncid, in.varname, &varid) == NC_NOERR &&
      nc_inq_varndims(ncid, varid, &ndims) == NC_NOERR && ndims >= 2 &&
      nc_inq_var_chunking(ncid, varid, &storage, sizes) == NC_NOERR && storage == NC_CHUNKED) {
    size_t a = sizes[ndims - 2], b = sizes[ndims - 1];
    if (in.lon_first) std::swap(a, b);
    p->chunk_rows = std::max<size_t>(1, a);
    p->chunk_cols = std::max<size_t>(1, b);
  }
  nc_close(ncid);
}

}  // namespace

size_t machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  size_t mem = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page)
                                     : size_t{1} << 30;
  std::ifstream limit("/sys/fs/cgroup/memory.max");
  std::string text;
  size_t cg = 0;
  if (limit >> text && parse_bytes(text, &cg)) mem = std::min(mem, cg);
  return mem;
}

bool parse_bytes(std::string_view text, size_t *out) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  uint64_t v = 0;
  if (!parse_count(text, SIZE_MAX >> shift, &v) || v == 0) return false;
  *out = static_cast<size_t>(v << shift);
  return true;
}

size_t bytes_or_fail(const std::string &what, const std::string &text) {
  size_t v = 0;
  if (!parse_bytes(text, &v)) {
    std::string shown(text.substr(0, 40));
    for (char &c : shown)
      if (static_cast<unsigned char>(c) < 32) c = '?';
    fail(2, what + ": \"" + shown + "\" is not a byte count (digits, then k, M or G)");
  }
  return v;
}

uint32_t RecordPlan::chunk_of(double lat, double lon) const {
  auto index = [](double x, double first, double step, size_t n, bool wrap) -> size_t {
    double k = std::nearbyint((x - first) / step);
    if (!std::isfinite(k)) return 0;
    if (wrap)
      k = std::fmod(std::fmod(k, static_cast<double>(n)) + static_cast<double>(n),
                    static_cast<double>(n));
    return static_cast<size_t>(std::clamp(k, 0.0, static_cast<double>(n - 1)));
  };
  if (std::isnan(lon) || std::isnan(lat)) return 0;
  const double deg = periodic ? std::remainder(lon - lon0, 360.0) + lon0 : lon;
  const size_t r = index(lat, lat0, dlat, rows, false) / chunk_rows;
  const size_t c = index(deg, lon0, dlon, cols, periodic) / chunk_cols;
  return static_cast<uint32_t>(r * ((cols + chunk_cols - 1) / chunk_cols) + c);
}

std::vector<std::unique_ptr<Sampler>> open_samplers(const ValueOptions &o, RecordPlan *plan,
                                                    const std::string &lat, const std::string &lon,
                                                    double radius) {
  size_t budget = !o.budget_given ? env_bytes(kBudgetEnv) : bytes_or_fail("--budget", o.budget);
  SampleOptions so;
  so.index = o.index;
  so.time = o.time;
  so.raw = o.raw;
  so.budget = budget;
  so.lat = lat;
  so.lon = lon;
  so.radius = radius;
  std::vector<std::unique_ptr<Sampler>> samplers;
  const std::vector<std::string> uses = o.vars.empty() ? std::vector<std::string>{""} : o.vars;
  for (const std::string &v : uses) {
    so.candidates = v;
    samplers.push_back(std::make_unique<Sampler>(o.file, so));
  }
  const size_t memory = machine_memory();
  std::vector<size_t> need;
  double total = 0;
  for (const auto &s : samplers) {
    need.push_back(whole_grid_budget(s->info()));
    total += static_cast<double>(need.back());
  }
  if (budget == 0 && total <= static_cast<double>(memory / 4)) {
    // The budget that holds the whole grid, on the handles already open.
    for (size_t k = 0; k < samplers.size(); k++) samplers[k]->set_budget(need[k]);
    budget = SIZE_MAX;
  }
  plan->threads = worker_threads();
  plan->whole_grid = true;
  for (size_t k = 0; k < samplers.size(); k++)
    if (budget < need[k]) plan->whole_grid = false;
  const size_t block = env_bytes(kBlockEnv);
  plan->block_bytes = block != 0 ? block : std::max(64 * kMiB, memory / 8);
  const bw_grid_info in = samplers.front()->info();
  plan->rows = in.lat.n;
  plan->cols = in.lon.n - (in.lon.repeated ? 1 : 0);
  plan->lat0 = in.lat.first;
  plan->dlat = in.lat.step;
  plan->lon0 = in.lon.first;
  plan->dlon = in.lon.step;
  plan->periodic = in.lon.periodic != 0;
  chunk_shape(o.file, in, plan);
  // The sort counts records per chunk: with very small chunks, runs of
  // chunks count as one (the library orders the positions within a run).
  auto chunks = [plan] {
    return ((plan->rows + plan->chunk_rows - 1) / plan->chunk_rows) *
           ((plan->cols + plan->chunk_cols - 1) / plan->chunk_cols);
  };
  while (chunks() > kMaxSortChunks) {
    if (plan->chunk_cols < plan->cols)
      plan->chunk_cols *= 2;
    else
      plan->chunk_rows *= 2;
  }
  plan->corner_lat[0] = in.lat.first;
  plan->corner_lat[1] = in.lat.first + static_cast<double>(in.lat.n - 1) * in.lat.step;
  plan->corner_lon[0] = in.lon.first;
  plan->corner_lon[1] = in.lon.first + static_cast<double>(plan->cols - 1) * in.lon.step;
  return samplers;
}

}  // namespace bwcli
