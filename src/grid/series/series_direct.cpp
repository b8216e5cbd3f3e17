#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "chunk_map.h"
#include "grid_sample_handle.h"
#include "series_internal.h"

namespace bw {
namespace series {

// A file's handle as the scan opened it, its netCDF file closed and its
// axes held aside (shared with the file before when they are the same: a
// year of daily files holds one copy), and the map of its data variable's
// chunks.
struct FileDirect {
  std::shared_ptr<const bw::ChunkMap> map;
  bw_grid *proto = nullptr;
  std::shared_ptr<const bw::sample::Axis> lat, lon;
  ~FileDirect() { bw_grid_close(proto); }
};

namespace {

// Every member alike, the derived ones too.
bool same(const bw::sample::Axis &a, const bw::sample::Axis &b) {
  return a.dim == b.dim && a.coord == b.coord && a.n == b.n && a.m == b.m && a.first == b.first &&
         a.step == b.step && a.lo == b.lo && a.astep == b.astep && a.descending == b.descending &&
         a.is_lon == b.is_lon && a.periodic == b.periodic && a.repeated == b.repeated &&
         a.nodes == b.nodes && a.lo_edge == b.lo_edge && a.hi_edge == b.hi_edge &&
         a.regular == b.regular && a.values == b.values && a.bound_lo == b.bound_lo &&
         a.bound_hi == b.bound_hi && a.bounds == b.bounds && a.c == b.c && a.gap == b.gap &&
         a.min_step == b.min_step && a.max_step == b.max_step && a.lut_scale == b.lut_scale &&
         a.lut_last == b.lut_last && a.lut_exact == b.lut_exact && a.lut == b.lut &&
         a.cell_centre == b.cell_centre && a.cell_lo == b.cell_lo && a.cell_hi == b.cell_hi;
}

std::shared_ptr<const bw::sample::Axis> shared_axis(
    bw::sample::Axis *ax, const std::shared_ptr<const bw::sample::Axis> &before) {
  if (before && same(*ax, *before)) {
    *ax = bw::sample::Axis{};
    return before;
  }
  auto own = std::make_shared<bw::sample::Axis>();
  std::swap(*own, *ax);
  return own;
}

// The chunks of one file read through a descriptor of its own, proven to
// be the file mapped; closed with the last handle reading it.
class FileSource final : public bw::sample::StoredSource {
 public:
  FileSource(std::shared_ptr<const bw::ChunkMap> map, int fd) : map_(std::move(map)), fd_(fd) {}
  ~FileSource() override { close(fd_); }
  bool read(const size_t *start, const size_t *count, void *out, std::string *why) const override {
    return map_->read(fd_, start, count, out, why);
  }

 private:
  std::shared_ptr<const bw::ChunkMap> map_;
  int fd_;
};

}  // namespace

std::shared_ptr<const FileDirect> record_direct(bw_grid *&g, const FileDirect *before) {
  if (g == nullptr || g->ncid < 0 || g->swath || g->file >= 0 || g->nlayers != 1) return nullptr;
  auto map = bw::ChunkMap::record(g->ncid, g->varid);
  if (!map) return nullptr;
  auto d = std::make_shared<FileDirect>();
  d->map = map;
  d->lat = shared_axis(&g->lat, before != nullptr ? before->lat : nullptr);
  d->lon = shared_axis(&g->lon, before != nullptr ? before->lon : nullptr);
  {
    bw::sample::Lock lock;
    nc_close(g->ncid);
  }
  g->ncid = -1;
  d->proto = g;
  g = nullptr;
  return d;
}

bw_grid *open_direct(const bw_series &s, size_t file, size_t index, size_t level) {
  if (file >= s.direct.size() || !s.direct[file]) return nullptr;
  const FileDirect &d = *s.direct[file];
  const bw_grid &p = *d.proto;
  const int fd = d.map->open_same_file(s.paths[file]);
  if (fd < 0) return nullptr;
  bw_grid *g = nullptr;
  std::shared_ptr<FileSource> source;
  try {
    source = std::make_shared<FileSource>(d.map, fd);
    g = new bw_grid;
    g->path = p.path;
    g->varname = p.varname;
    g->type = p.type;
    g->cells = p.cells;
    g->transposed = p.transposed;
    g->lat = *d.lat;
    g->lon = *d.lon;
    g->node_offset = p.node_offset;
    g->dec = p.dec;
    g->lead_dim = p.lead_dim;
    g->lead_len = p.lead_len;
    g->lead_index = p.lead_index;
    g->layout = p.layout;
    g->budget = p.budget;
    g->time_dim = p.time_dim;
    if (s.has_time && p.time_dim >= 0) g->lead_index[static_cast<size_t>(p.time_dim)] = index;
    if (s.has_level) {
      const auto it = std::find(p.lead_dim.begin(), p.lead_dim.end(), s.level_dim);
      if (it == p.lead_dim.end()) {
        delete g;
        return nullptr;
      }
      g->lead_index[static_cast<size_t>(it - p.lead_dim.begin())] = level;
    }
    g->layers[0].lead = g->lead_index;
    g->stored = source;
  } catch (const std::bad_alloc &) {
    if (!source) close(fd);
    delete g;
    return nullptr;
  }
  return g;
}

}  // namespace series
}  // namespace bw
