#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "temp_cleanup.h"

namespace bwcli {

namespace {

const char *kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a plain file";
}

void split_path(const std::string &path, std::string &dir, std::string &base) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

// The file a chain of symbolic links ends at, existing or not (a dangling
// link stands for the file it would name). A loop ends with status 1.
std::string follow_links(const std::string &given) {
  std::string cur = given;
  for (int hops = 0;; hops++) {
    struct stat lst {};
    if (lstat(cur.c_str(), &lst) != 0) {
      if (errno == ELOOP) fail(1, given + ": " + cause(ELOOP));
      return cur;  // to be created; its folder's problems are named later
    }
    if (!S_ISLNK(lst.st_mode)) return cur;
    if (hops == 40) fail(1, given + ": " + cause(ELOOP));
    std::vector<char> buf(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) fail(1, given + ": " + cause(errno));
    std::string to(buf.data(), static_cast<size_t>(n));
    if (to.empty()) fail(1, given + ": " + cause(ENOENT));
    if (to[0] != '/') {
      std::string dir, base;
      split_path(cur, dir, base);
      to = (dir == "/" ? "" : dir) + "/" + to;
    }
    cur = to;
  }
}

// 0666 less the umask: the mode open() would give a new file. Read from
// /proc, since umask() sets it while it reads it, which would race with
// files other threads create.
unsigned new_file_mode() {
  unsigned mask = 022;
  if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
  }
  return 0666u & ~mask;
}

int lock_as(const std::string &path, const std::string &shown) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(1, shown + ": " + cause(errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) fail(1, shown + ": cannot lock: " + cause(errno));
    }
    struct stat held {
    }, now{};
    if (fstat(fd, &held) != 0) fail(1, shown + ": " + cause(errno));
    if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return fd;
    close(fd);
  }
}

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void remove_temporary_outputs() { remove_temps(); }

int lock_target(const std::string &path) { return lock_as(path, path); }

void refuse_if_held_for_writing(int locked_fd, const std::string &path) {
  if (flock(locked_fd, LOCK_SH | LOCK_NB) != 0)
    fail(1, path + ": " +
                (errno == EWOULDBLOCK ? "the file is locked by another process" : cause(errno)));
}

void require_regular_file(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail(1, path + ": " + cause(errno));
  if (!S_ISREG(st.st_mode)) fail(1, path + ": not a regular file (" + kind_of(st.st_mode) + ")");
}

void require_readable(const std::string &path) {
  require_regular_file(path);
  if (access(path.c_str(), R_OK) != 0) fail(1, path + ": " + cause(errno));
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int open_or_fail(const std::string &path, int mode) {
  int ncid = -1;
  errno = 0;
  int st = nc_open(path.c_str(), mode, &ncid);
  if (st != NC_NOERR) fail(1, path + ": " + nc_cause(st, errno));
  return ncid;
}

void close_or_fail(int ncid, const std::string &path) {
  errno = 0;
  int st = nc_close(ncid);
  if (st == NC_NOERR) return;
  // HDF5 crashes in its exit handler on a file whose close failed, so the
  // process ends here without running the exit handlers.
  fail_now(1, path + ": " + nc_cause(st, errno));
}

OutputFile::OutputFile(const std::string &target, int locked_fd)
    : shown_(target), target_(follow_links(target)) {
  install_temp_cleanup();
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      fail(1, target + ": not a regular file (" + kind_of(st.st_mode) + ")");
    // A file the user may not write is not replaced either.
    if (access(target_.c_str(), W_OK) != 0) fail(1, target + ": " + cause(errno));
    existed_ = true;
    int lock = locked_fd;
    if (lock < 0) {
      lock = lock_fd_ = lock_as(target_, target);
      refuse_if_held_for_writing(lock, target);
    }
    if (fstat(lock, &st) != 0) fail(1, target + ": " + cause(errno));
    locked_dev_ = st.st_dev;
    locked_ino_ = st.st_ino;
  }
  std::string dir;
  split_path(target_, dir, base_);
  dirfd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0) fail(1, target + ": cannot create a file beside it: " + cause(errno));
  // ".BASE.XXXXXX.tmp" must fit in one file name.
  std::string base = base_;
  const size_t room = NAME_MAX - std::strlen("..XXXXXX.tmp");
  if (base.size() > room) base.resize(room);
  remove_stale_temps(dirfd_, base);
  new_mode_ = static_cast<int>(new_file_mode());
  reserve(base);
  // netCDF reaches the file through the folder's descriptor, so that a
  // folder renamed meanwhile changes nothing; plain paths where /proc is
  // not mounted.
  const std::string via = "/proc/self/fd/" + std::to_string(dirfd_);
  struct stat a {
  }, b{};
  if (stat(via.c_str(), &a) == 0 && fstat(dirfd_, &b) == 0 && same_inode(a, b))
    temp_ = via + "/" + name_;
  else
    temp_ = (dir == "/" ? "" : dir) + "/" + name_;
  // For the tests of interrupted runs: with BRINDLEWICK_STOP_AT_TEMP set,
  // the process stops itself here, its temporary file reserved and locked,
  // so that a test catches every run at the same point on a busy machine.
  if (std::getenv("BRINDLEWICK_STOP_AT_TEMP") != nullptr) raise(SIGSTOP);
}

// Creates and locks a new temporary file. Between the create and the lock
// a stale-file sweep of another run may remove it; then try again.
void OutputFile::reserve(const std::string &base) {
  static unsigned counter = 0;
  int exists = 0;
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned long r = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                      static_cast<unsigned long>(++counter) * 40503UL ^
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)) ^
                      static_cast<unsigned long>(std::rand());
    char suffix[7];
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; i++, r /= 36) suffix[i] = digits[r % 36];
    suffix[6] = '\0';
    const std::string name = "." + base + "." + suffix + ".tmp";
    // Signals wait until the file is registered for removal.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int fd = openat(dirfd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int err = errno;
    if (fd >= 0) slot_ = register_temp(dirfd_, name);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
      if (err != EEXIST) fail(1, shown_ + ": cannot create a file beside it: " + cause(err));
      exists++;
      continue;
    }
    // The umask may have narrowed it; netCDF reopens it for writing.
    fchmod(fd, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
    }
    struct stat held {
    }, now{};
    if (rc == 0 && fstat(fd, &held) == 0 &&
        fstatat(dirfd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, now)) {
      name_ = name;
      fd_ = fd;
      // A second descriptor of the same open file keeps the lock when fd_
      // is closed before the rename.
      temp_lock_ = dup(fd);
      if (temp_lock_ < 0) fail(1, shown_ + ": " + cause(errno));
      return;
    }
    unregister_temp(slot_);
    slot_ = -1;
    close(fd);
  }
  fail(1, shown_ + ": cannot create a file beside it: " + cause(exists ? EEXIST : EAGAIN));
}

OutputFile::~OutputFile() {
  discard();
  for (int *fd : {&temp_lock_, &lock_fd_, &dirfd_})
    if (*fd >= 0) close(*fd);
}

std::FILE *OutputFile::stream() {
  if (!stream_ && fd_ >= 0) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) fail(1, shown_ + ": " + cause(errno));
  }
  return stream_;
}

void OutputFile::discard() {
  if (done_) return;
  done_ = true;
  if (stream_)
    std::fclose(stream_);
  else if (fd_ >= 0)
    close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (!name_.empty()) unlinkat(dirfd_, name_.c_str(), 0);
  unregister_temp(slot_);
  slot_ = -1;
}

// The target must still be the file locked at the start (or still absent):
// another writer's file is never overwritten. What is left is the moment
// between this check and the rename.
void OutputFile::check_target_unchanged() {
  struct stat now {};
  const bool there = fstatat(dirfd_, base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed_ && (!there || now.st_dev != locked_dev_ || now.st_ino != locked_ino_))
    fail(1, shown_ + ": another program replaced or removed the file meanwhile; not overwritten");
  if (!existed_ && there)
    fail(1, shown_ + ": another program created the file meanwhile; not overwritten");
}

void OutputFile::commit() {
  if (done_) return;
  if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_)))
    fail(1, shown_ + ": " + cause(errno ? errno : EIO));
  // The data may have been written by path (netCDF creates over the file),
  // so sync whatever the name stands for now.
  int sfd = openat(dirfd_, name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0 || fsync(sfd) != 0) fail(1, shown_ + ": " + cause(errno));
  int mode = mode_;
  struct stat old {};
  bool replaces = fstatat(dirfd_, base_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);
  if (mode < 0) mode = replaces ? static_cast<int>(old.st_mode & 07777) : new_mode_;
  // Keep the owner where allowed (root), else at least the group; an
  // ordinary user's new file stays theirs.
  if (replaces && fchown(sfd, old.st_uid, old.st_gid) != 0 &&
      fchown(sfd, static_cast<uid_t>(-1), old.st_gid) != 0) {
  }
  if (fchmod(sfd, static_cast<mode_t>(mode)) != 0) fail(1, shown_ + ": " + cause(errno));
  close(sfd);
  int closed = 0;
  if (stream_)
    closed = std::fclose(stream_);
  else if (fd_ >= 0)
    closed = close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (closed != 0) fail(1, shown_ + ": " + cause(errno));
  check_target_unchanged();
  int rc = renameat2(dirfd_, name_.c_str(), dirfd_, base_.c_str(), existed_ ? 0 : RENAME_NOREPLACE);
  if (rc != 0 && !existed_ && errno == EEXIST)
    fail(1, shown_ + ": another program created the file meanwhile; not overwritten");
  if (rc != 0 && !existed_ && errno == EINVAL)  // a filesystem without RENAME_NOREPLACE
    rc = renameat(dirfd_, name_.c_str(), dirfd_, base_.c_str());
  if (rc != 0) fail(1, shown_ + ": " + cause(errno));
  unregister_temp(slot_);
  slot_ = -1;
  done_ = true;
  if (fsync(dirfd_) != 0 && errno != EINVAL) fail(1, shown_ + ": " + cause(errno));
}

}  // namespace bwcli
