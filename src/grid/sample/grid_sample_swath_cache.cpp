// The indexes over 2-D positions shared between handles: several variables
// of one granule (grid value --var a --var b) read the positions and build
// the index once. The cache holds no index itself: it keeps weak references,
// so that an index goes with the last handle that holds it.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "grid_sample_swath.h"

namespace bw {
namespace sample {

namespace {

// What makes two handles' positions the same: the file (as stat names it)
// and the variables read from it.
struct Key {
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_s = 0, mtime_ns = 0;
  std::string lat, lon, time;
  size_t lines = 0, pixels = 0;

  bool operator<(const Key &o) const {
    return std::tie(dev, ino, size, mtime_s, mtime_ns, lat, lon, time, lines, pixels) <
           std::tie(o.dev, o.ino, o.size, o.mtime_s, o.mtime_ns, o.lat, o.lon, o.time, o.lines,
                    o.pixels);
  }
};

struct Cache {
  std::mutex m;
  std::map<Key, std::weak_ptr<const bw::swath::Swath>> kept;
};

Cache &cache() {
  // Never destroyed: handles closed from static destructors still find it.
  static Cache *c = new Cache;
  return *c;
}

// Drops the entries whose index is gone (with the cache's lock held).
void sweep(Cache &c) {
  for (auto it = c.kept.begin(); it != c.kept.end();)
    it = it->second.expired() ? c.kept.erase(it) : std::next(it);
}

}  // namespace

int shared_swath(const std::string &path, const bw::swath::Positions &p,
                 std::shared_ptr<const bw::swath::Swath> *out, std::string *why) {
  try {
    struct stat st {};
    const bool known = stat(path.c_str(), &st) == 0;
    Key key;
    if (known) {
      key.dev = static_cast<unsigned long long>(st.st_dev);
      key.ino = static_cast<unsigned long long>(st.st_ino);
      key.size = static_cast<long long>(st.st_size);
      key.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
      key.mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
      key.lat = p.lat.path;
      key.lon = p.lon.path;
      key.time = p.time.var >= 0 ? p.time.path : "";
      key.lines = p.lines;
      key.pixels = p.pixels;
      Cache &c = cache();
      std::lock_guard<std::mutex> lock(c.m);
      auto it = c.kept.find(key);
      if (it != c.kept.end()) {
        if (std::shared_ptr<const bw::swath::Swath> s = it->second.lock()) {
          *out = std::move(s);
          return 0;
        }
      }
    }
    // Built without the cache's lock: the load takes the netCDF lock, and
    // other files' handles need not wait for this one.
    auto built = std::make_shared<bw::swath::Swath>();
    if (int rc = built->load(p, why)) return rc;
    std::shared_ptr<const bw::swath::Swath> mine = std::move(built);
    if (known) {
      Cache &c = cache();
      std::lock_guard<std::mutex> lock(c.m);
      sweep(c);
      std::weak_ptr<const bw::swath::Swath> &slot = c.kept[key];
      if (std::shared_ptr<const bw::swath::Swath> first = slot.lock())
        mine = std::move(first);
      else
        slot = mine;
    }
    *out = std::move(mine);
    return 0;
  } catch (const std::bad_alloc &) {
    *why = "out of memory for the index of the positions";
    return BW_ENOMEM;
  }
}

}  // namespace sample
}  // namespace bw
