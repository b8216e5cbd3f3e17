/* Holders for HDF5 identifiers, HDF5's error printing and file descriptors,
 * used by the chunk reader. Internal. */
#ifndef BRINDLEWICK_HDF5_HANDLES_H
#define BRINDLEWICK_HDF5_HANDLES_H

#include <hdf5.h>
#include <unistd.h>

namespace bw {

// An HDF5 identifier closed with its holder (or on reset).
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hid() { reset(); }
  Hid(const Hid &) = delete;
  Hid &operator=(const Hid &) = delete;
  void reset(hid_t id = H5I_INVALID_HID, herr_t (*close)(hid_t) = nullptr) {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = id;
    close_ = close;
  }
  // Gives the identifier up without closing it.
  hid_t release() {
    const hid_t id = id_;
    id_ = H5I_INVALID_HID;
    close_ = nullptr;
    return id;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// HDF5's error printing off while the lock is held. netCDF turns it off
// only on the thread that first opened a file (HDF5 keeps it per thread),
// and its lazy reads of attributes report missing ones on any other.
class QuietHdf5 {
 public:
  QuietHdf5() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
  QuietHdf5(const QuietHdf5 &) = delete;
  QuietHdf5 &operator=(const QuietHdf5 &) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void *data_ = nullptr;
};

// A file descriptor closed with its holder.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace bw

#endif
