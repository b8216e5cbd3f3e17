// The program's files: checks made on inputs before netCDF opens them, and
// outputs written as a temporary file renamed into place.
#ifndef BRINDLEWICK_TOOLS_OUTPUT_FILE_H
#define BRINDLEWICK_TOOLS_OUTPUT_FILE_H

#include <netcdf.h>

#include <cstdio>
#include <string>

namespace bwcli {

// Ends with status 1 ("PATH: No such file or directory", "PATH: not a
// regular file (a FIFO)", ...) unless path names an existing regular file
// (links are followed). Nothing is opened, so a FIFO or device never blocks.
void require_regular_file(const std::string &path);

// require_regular_file, then ends with status 1 ("PATH: Permission denied")
// unless path can be opened for reading.
void require_readable(const std::string &path);

// True when a and b name the same file (same device and inode, so hard and
// symbolic links count); false when either does not exist.
bool same_file(const std::string &a, const std::string &b);

// nc_open or fail(1, "PATH: real cause").
int open_or_fail(const std::string &path, int mode = NC_NOWRITE);

// nc_close, or "brindlewick: PATH: real cause" and status 1: a close that
// fails means the file on disk is incomplete. Temporary outputs are removed
// and the process ends at once, without exit handlers (HDF5's crashes on a
// file whose close failed).
void close_or_fail(int ncid, const std::string &path);

// An output written beside its target and moved into place only when it is
// complete. The constructor reserves a new file ".NAME.XXXXXX.tmp" in the
// target's folder (O_EXCL, mode 0666 less the umask) or ends with status 1;
// so does a target that exists and is not a regular file the user may
// write. A symbolic link as target stands for the file it names.
// Write through stream(), fd(), or by path() (netCDF may create over it).
// commit() flushes the data to disk, gives the file the permissions of the
// file it replaces (if any), renames it over the target and syncs the
// folder; any failure ends with status 1 and a message naming the cause.
// Until commit() succeeds, the temporary file is removed by the destructor,
// by discard(), by fail() and any other exit(), and on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE.
class OutputFile {
 public:
  explicit OutputFile(const std::string &target);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return temp_; }
  const std::string &target() const { return target_; }
  int fd() const { return fd_; }
  // A stdio stream on fd(), opened on first use ("wb").
  std::FILE *stream();
  // Sets the permission bits the committed file gets (default: those of the
  // file replaced, else those the temporary was created with).
  void set_mode(unsigned mode) { mode_ = static_cast<int>(mode & 07777); }
  void commit();
  void discard();

 private:
  std::string target_, temp_;
  int fd_ = -1;
  int mode_ = -1;
  std::FILE *stream_ = nullptr;
  int slot_ = -1;
  bool done_ = false;
};

// Removes every temporary output not yet committed (fail_now calls it).
void remove_temporary_outputs();

}  // namespace bwcli

#endif
