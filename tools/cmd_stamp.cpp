// brindlewick stamp: the standard global attributes and a history entry.
// By default the file is copied beside itself, the copy is stamped, flushed
// to disk and renamed over the original, so that a crash at any moment
// leaves either the old file or the new one. --in-place stamps the file
// itself, which needs no room for a copy but is not crash-safe. Either way
// the whole read-modify-write runs under an exclusive lock, so two stamps
// of one file at once both land.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <netcdf>

#include "cli.h"
#include "global_attrs.h"

namespace bwcli {
namespace {

struct StampOptions {
  std::string file, doi;
  bool history = false, in_place = false;
};

// An exclusive open-file-description lock on the file that path names,
// held until the process ends. OFD locks are not affected by the flock
// locks that HDF5 takes on its own descriptors, nor released when HDF5
// closes them. A stamp that renames a new file over path while we wait
// leaves us holding a lock on a file no longer there: then lock again.
int lock_file(const std::string &path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(1, path + ": " + cause(errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) fail(1, path + ": cannot lock: " + cause(errno));
    }
    struct stat held {
    }, now{};
    if (fstat(fd, &held) != 0) fail(1, path + ": " + cause(errno));
    if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return fd;
    close(fd);
  }
}

// The kernel copies (a reflink where the filesystem shares blocks, else
// copy_file_range); plain reads and writes only where neither is offered.
void copy_contents(int from, int to, const std::string &path) {
  if (ioctl(to, FICLONE, from) == 0) return;
  struct stat st {};
  if (fstat(from, &st) != 0) fail(1, path + ": " + cause(errno));
  off_t left = st.st_size;
  off_t in = 0, out = 0;
  bool kernel = true;
  std::vector<char> buf;
  while (left > 0) {
    ssize_t n;
    if (kernel) {
      n = copy_file_range(from, &in, to, &out, static_cast<size_t>(left), 0);
      if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) &&
          in == 0) {
        kernel = false;
        buf.resize(size_t{1} << 20);
        continue;
      }
    } else {
      n = pread(from, buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())), in);
      if (n > 0) {
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = pwrite(to, buf.data() + done, static_cast<size_t>(n - done), out);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) fail(1, path + ": copy: " + cause(errno));
          done += w;
          out += w;
        }
        in += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(1, path + ": copy: " + cause(errno));
    if (n == 0) fail(1, path + ": copy: the file shrank while it was copied");
    left -= n;
  }
}

// A netCDF failure, named by its real cause. The file may be half closed,
// and HDF5 crashes in its exit handler then, so this ends at once.
[[noreturn]] void stamp_failed(const std::string &path, const std::exception &e, int saved) {
  if (auto *nc = dynamic_cast<const netCDF::exceptions::NcException *>(&e))
    fail_now(1, path + ": " + nc_cause(nc->errorCode(), saved));
  fail_now(1, path + ": " + e.what());
}

std::string read_history(const std::string &path) {
  errno = 0;
  try {
    netCDF::NcFile file(path, netCDF::NcFile::read);
    std::string hist = get_history(&file);
    file.close();
    return hist;
  } catch (const std::exception &e) {
    stamp_failed(path, e, errno);
  }
}

void stamp(const std::string &file, const std::string &shown, const std::string &hist,
           const std::string &doi) {
  errno = 0;
  try {
    set_global_attrs(file, hist, doi);
  } catch (const std::exception &e) {
    stamp_failed(shown, e, errno);
  }
}

int run_stamp(const StampOptions &o, int argc, char **argv) {
  const std::string &path = o.file;
  require_readable(path);
  const int locked = lock_file(path);
  std::string hist;
  if (o.history) hist = read_history(path) + call_sequence(argc, argv);
  if (o.in_place) {
    stamp(path, path, hist, o.doi);
  } else {
    // A file that another program has open for writing through HDF5 (which
    // holds an exclusive flock) is refused, as netCDF refuses it, rather
    // than copied half written.
    if (flock(locked, LOCK_SH | LOCK_NB) != 0)
      fail(1, path + ": " +
                  (errno == EWOULDBLOCK ? "the file is locked by another process" : cause(errno)));
    OutputFile copy(path);
    copy_contents(locked, copy.fd(), path);
    stamp(copy.path(), path, hist, o.doi);
    copy.commit();
  }
  close(locked);
  return 0;
}

}  // namespace

Command add_stamp(CLI::App &parent, int argc, char **argv) {
  auto o = std::make_shared<StampOptions>();
  CLI::App *stamp = parent.add_subcommand("stamp", "Stamp the standard global attributes");
  stamp->add_option("FILE", o->file, "netCDF file to update")->required();
  stamp->add_option("--doi", o->doi, "product DOI");
  stamp->add_flag("--history", o->history, "append this command line to the file's history");
  stamp->add_flag("--in-place", o->in_place,
                  "change the file itself instead of a copy renamed over it: needs no room for "
                  "a copy, but a crash or a kill meanwhile can leave the file unreadable");
  return {stamp, [o, argc, argv] { return run_stamp(*o, argc, argv); }};
}

}  // namespace bwcli
