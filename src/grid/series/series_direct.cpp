#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "chunk_map.h"
#include "grid_sample_handle.h"
#include "series_internal.h"

namespace bw {
namespace series {

// A file's handle as the scan opened it, its netCDF file closed, and the
// map of its data variable's chunks.
struct FileDirect {
  std::shared_ptr<const bw::ChunkMap> map;
  bw_grid *proto = nullptr;
  ~FileDirect() { bw_grid_close(proto); }
};

namespace {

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

std::shared_ptr<const FileDirect> record_direct(bw_grid *&g) {
  if (g == nullptr || g->ncid < 0 || g->swath || g->file >= 0 || g->nlayers != 1) return nullptr;
  auto map = bw::ChunkMap::record(g->ncid, g->varid);
  if (!map) return nullptr;
  auto d = std::make_shared<FileDirect>();
  d->map = map;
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
    g->lat = p.lat;
    g->lon = p.lon;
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
