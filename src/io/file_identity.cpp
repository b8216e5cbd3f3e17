#include "file_identity.h"

#include <sys/stat.h>

#include <vector>

#include "hdf5_handles.h"

namespace bw {

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity &o) const { return dev == o.dev && ino == o.ino; }
};

// The device and inode of the descriptor HDF5 reads an open file through;
// false for any driver but the plain POSIX one.
bool identity_of(hid_t file, Identity *id) {
  Hid fapl(H5Fget_access_plist(file), H5Pclose);
  if (!fapl.ok() || H5Pget_driver(fapl.get()) != H5FD_SEC2) return false;
  void *handle = nullptr;
  if (H5Fget_vfd_handle(file, fapl.get(), &handle) < 0 || handle == nullptr) return false;
  struct stat st;
  if (fstat(*static_cast<int *>(handle), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

std::string name_of(hid_t file) {
  const ssize_t len = H5Fget_name(file, nullptr, 0);
  if (len <= 0) return std::string();
  std::string name(static_cast<size_t>(len) + 1, '\0');
  if (H5Fget_name(file, &name[0], name.size()) != len) return std::string();
  name.resize(static_cast<size_t>(len));
  return name;
}

// The one identity of the HDF5 files open under the name path; false when
// there is none, or several, or one cannot be told.
bool identity_under_name(const std::string &path, Identity *id) {
  const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  if (n <= 0) return false;
  std::vector<hid_t> ids(static_cast<size_t>(n));
  const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, ids.size(), ids.data());
  if (got <= 0) return false;
  bool found = false;
  for (ssize_t i = 0; i < got; i++) {
    if (name_of(ids[static_cast<size_t>(i)]) != path) continue;
    Identity this_one;
    if (!identity_of(ids[static_cast<size_t>(i)], &this_one)) return false;
    if (found && !(this_one == *id)) return false;
    *id = this_one;
    found = true;
  }
  return found;
}

}  // namespace

hid_t open_file_netcdf_holds(const std::string &path) {
  Identity held;
  if (!identity_under_name(path, &held)) return H5I_INVALID_HID;
  Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  Identity opened;
  if (!file.ok() || !identity_of(file.get(), &opened) || !(opened == held)) return H5I_INVALID_HID;
  return file.release();
}

}  // namespace bw
