#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli.h"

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

// Temporary outputs not yet committed, kept where exit and signal handlers
// can reach them without allocating.
constexpr int kSlots = 8;
char g_temp[kSlots][PATH_MAX];
std::atomic<bool> g_used[kSlots];

void remove_temps() {
  for (int i = 0; i < kSlots; i++)
    if (g_used[i].exchange(false)) unlink(g_temp[i]);
}

extern "C" void remove_temps_at_exit() { remove_temps(); }

extern "C" void remove_temps_on_signal(int sig) {
  remove_temps();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(remove_temps_at_exit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    if (sa.sa_handler == SIG_IGN) continue;
    sa = {};
    sa.sa_handler = remove_temps_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

int register_temp(const std::string &path) {
  if (path.size() >= PATH_MAX) fail(1, path + ": " + cause(ENAMETOOLONG));
  for (int i = 0; i < kSlots; i++) {
    if (g_used[i].load()) continue;
    std::memcpy(g_temp[i], path.c_str(), path.size() + 1);
    g_used[i].store(true);
    return i;
  }
  fail(1, "too many temporary outputs at once");
}

void unregister_temp(int slot) {
  if (slot >= 0) g_used[slot].store(false);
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

}  // namespace

void remove_temporary_outputs() { remove_temps(); }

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

OutputFile::OutputFile(const std::string &target) : target_(target) {
  install_cleanup();
  // Write through a symbolic link to the file it names, as an in-place
  // writer would, rather than replacing the link itself.
  struct stat lst {};
  if (lstat(target_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char *real = realpath(target_.c_str(), nullptr);
    if (real) {
      target_ = real;
      std::free(real);
    }
  }
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      fail(1, target + ": not a regular file (" + kind_of(st.st_mode) + ")");
    // A file the user may not write is not replaced either.
    if (access(target_.c_str(), W_OK) != 0) fail(1, target + ": " + cause(errno));
  }
  std::string dir, base;
  split_path(target_, dir, base);
  // ".BASE.XXXXXX.tmp" must fit in one file name.
  const size_t room = NAME_MAX - std::strlen("..XXXXXX.tmp");
  if (base.size() > room) base.resize(room);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned long r = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                      static_cast<unsigned long>(++counter) * 40503UL ^
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)) ^
                      static_cast<unsigned long>(std::rand());
    char suffix[7];
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; i++, r /= 36) suffix[i] = digits[r % 36];
    suffix[6] = '\0';
    std::string name = (dir == "/" ? "" : dir) + "/." + base + "." + suffix + ".tmp";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp_ = name;
      slot_ = register_temp(temp_);
      fd_ = fd;
      return;
    }
    if (errno != EEXIST) fail(1, target + ": cannot create a file beside it: " + cause(errno));
  }
  fail(1, target + ": cannot create a file beside it: " + cause(EEXIST));
}

OutputFile::~OutputFile() { discard(); }

std::FILE *OutputFile::stream() {
  if (!stream_ && fd_ >= 0) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) fail(1, temp_ + ": " + cause(errno));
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
  unlink(temp_.c_str());
  unregister_temp(slot_);
}

void OutputFile::commit() {
  if (done_) return;
  if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_)))
    fail(1, target_ + ": " + cause(errno ? errno : EIO));
  // The data may have been written by path (netCDF creates over the file),
  // so sync whatever the path names now.
  int sfd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0 || fsync(sfd) != 0) fail(1, target_ + ": " + cause(errno));
  int mode = mode_;
  struct stat old {};
  bool replaces = stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (mode < 0 && replaces) mode = static_cast<int>(old.st_mode & 07777);
  // Keep the owner where allowed (root), else at least the group; an
  // ordinary user's new file stays theirs.
  if (replaces && fchown(sfd, old.st_uid, old.st_gid) != 0 &&
      fchown(sfd, static_cast<uid_t>(-1), old.st_gid) != 0) {
  }
  if (mode >= 0 && fchmod(sfd, static_cast<mode_t>(mode)) != 0)
    fail(1, target_ + ": " + cause(errno));
  close(sfd);
  int closed = 0;
  if (stream_)
    closed = std::fclose(stream_);
  else if (fd_ >= 0)
    closed = close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (closed != 0) fail(1, target_ + ": " + cause(errno));
  if (rename(temp_.c_str(), target_.c_str()) != 0) fail(1, target_ + ": " + cause(errno));
  unregister_temp(slot_);
  done_ = true;
  std::string dir, base;
  split_path(target_, dir, base);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = fsync(dfd);
    int err = errno;
    close(dfd);
    if (rc != 0 && err != EINVAL) fail(1, dir + ": " + cause(err));
  }
}

}  // namespace bwcli
