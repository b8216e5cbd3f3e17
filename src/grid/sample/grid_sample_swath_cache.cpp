// The indexes over 2-D positions shared between handles: several variables
// of one granule (grid value --var a --var b) read the positions and build
// the index once. The cache holds no index itself: it keeps weak references,
// so that an index goes with the last handle that holds it.
#include <hdf5.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "file_identity.h"
#include "grid_sample_swath.h"

namespace bw {
namespace sample {

namespace {

// What makes two handles' positions the same: the file netCDF reads them
// from (its device, inode, size and modification time) and the variables.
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

// The file netCDF holds open as ncid, as fstat describes it; false when
// that cannot be proven (the name now leads to another file, a driver
// other than the plain POSIX one): its index is then not shared.
bool held_file(int ncid, struct stat *st) {
  Lock lock;
  size_t len = 0;
  if (nc_inq_path(ncid, &len, nullptr) != NC_NOERR || len == 0) return false;
  std::string path(len, '\0');
  if (nc_inq_path(ncid, nullptr, &path[0]) != NC_NOERR) return false;
  const hid_t file = bw::open_file_netcdf_holds(path);
  if (file < 0) return false;
  const hid_t fapl = H5Fget_access_plist(file);
  void *fd = nullptr;
  const bool ok = fapl >= 0 && H5Pget_driver(fapl) == H5FD_SEC2 &&
                  H5Fget_vfd_handle(file, fapl, &fd) >= 0 && fd != nullptr &&
                  fstat(*static_cast<int *>(fd), st) == 0;
  if (fapl >= 0) H5Pclose(fapl);
  H5Fclose(file);
  return ok;
}

// Drops the entries whose index is gone (with the cache's lock held).
void sweep(Cache &c) {
  for (auto it = c.kept.begin(); it != c.kept.end();)
    it = it->second.expired() ? c.kept.erase(it) : std::next(it);
}

}  // namespace

int shared_swath(int ncid, const bw::swath::Positions &p,
                 std::shared_ptr<const bw::swath::Swath> *out, std::string *why) {
  try {
    struct stat st {};
    const bool known = held_file(ncid, &st);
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
