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

// Opens the existing file that path names and takes an exclusive
// open-file-description lock on it, waiting while another brindlewick
// holds it; returns the descriptor, which holds the lock until closed. A
// file renamed over path while we waited is locked in its turn. Ends with
// status 1 when path cannot be opened for writing or locked.
int lock_target(const std::string &path);

// Ends with status 1 ("PATH: the file is locked by another process") when
// another program holds the file open for writing through HDF5 (HDF5 keeps
// an exclusive flock on it). Takes a shared flock on locked_fd, so that no
// such writer opens it while locked_fd is held.
void refuse_if_held_for_writing(int locked_fd, const std::string &path);

// An output written beside its target and moved into place only when it is
// complete. The constructor reserves a new file ".NAME.XXXXXX.tmp" in the
// target's folder (O_EXCL, mode 0600) or ends with status 1; so does a
// target that exists and is not a regular file the user may write, and a
// symbolic link loop ("Too many levels of symbolic links"). A symbolic link
// as target stands for the file it names, even one that does not exist yet.
// An existing target is locked as lock_target() locks it (waiting for a
// brindlewick that holds it) and refused while another program has it open
// for writing through HDF5; locked_fd, when given, is the caller's own lock
// on it (lock_target) and is used instead. Temporary files of the same
// target left by a killed writer (not locked by anyone) are removed.
// Write through stream(), fd(), or by path() (netCDF may create over it;
// the path stays valid if the folder is renamed).
// commit() flushes the data to disk, gives the file the permissions of the
// file it replaces (else 0666 less the umask), renames it over the target
// and syncs the folder. It refuses (status 1, nothing replaced) when the
// target is no longer the file locked at the start, or, for a target that
// did not exist, when another program has created it meanwhile. Any
// failure ends with status 1 and a message naming the cause.
// Until commit() succeeds, the temporary file is removed by the destructor,
// by discard(), by fail() and any other exit(), and by every signal whose
// default action ends the process.
class OutputFile {
 public:
  explicit OutputFile(const std::string &target, int locked_fd = -1);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return temp_; }
  const std::string &target() const { return target_; }
  int fd() const { return fd_; }
  // A stdio stream on fd(), opened on first use ("wb").
  std::FILE *stream();
  // Sets the permission bits the committed file gets (default: those of the
  // file replaced, else 0666 less the umask).
  void set_mode(unsigned mode) { mode_ = static_cast<int>(mode & 07777); }
  void commit();
  void discard();

 private:
  void reserve(const std::string &base);
  void check_target_unchanged();

  std::string shown_, target_, temp_, name_, base_;
  int fd_ = -1;
  int dirfd_ = -1;
  int lock_fd_ = -1;    // our lock on the target, when we took it
  int temp_lock_ = -1;  // holds the lock on the temporary file until the end
  int mode_ = -1;
  int new_mode_ = 0666;
  bool existed_ = false;
  unsigned long long locked_dev_ = 0, locked_ino_ = 0;
  std::FILE *stream_ = nullptr;
  int slot_ = -1;
  bool done_ = false;
};

// Removes every temporary output not yet committed (fail_now calls it).
void remove_temporary_outputs();

}  // namespace bwcli

#endif
