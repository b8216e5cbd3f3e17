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

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <vector>

#include "cli.h"
#include "stamp_attrs.h"

namespace bwcli {
namespace {

struct StampOptions {
  std::string file, doi;
  std::vector<std::string> keep;
  bool history = false, in_place = false;
};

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

// --keep takes the names stamp writes, and not one the command line gives
// a value to.
void check_keep(const StampOptions &o) {
  const std::vector<std::string> names = stamp_attribute_names();
  for (const std::string &k : o.keep) {
    if (std::find(names.begin(), names.end(), k) == names.end())
      fail(2, "--keep " + k + ": not an attribute that stamp writes");
    if ((k == "history" && o.history) || (k == "identifier_product_doi" && !o.doi.empty()))
      fail(2, "--keep " + k + ": contradicts " + (k == "history" ? "--history" : "--doi"));
  }
}

int run_stamp(const StampOptions &o, int argc, char **argv) {
  const std::string &path = o.file;
  require_readable(path);
  check_keep(o);
  const int locked = lock_target(path);
  StampPlan plan;
  plan.doi = o.doi;
  plan.when = utc_now();
  plan.keep = o.keep;
  if (o.history) plan.history_entry = command_entry(argc, argv, plan.when);
  std::vector<std::string> changed;
  if (o.in_place) {
    changed = stamp_attributes(path, path, plan);
  } else {
    // A file that another program has open for writing through HDF5 (which
    // holds an exclusive flock) is refused, as netCDF refuses it, rather
    // than copied half written.
    refuse_if_held_for_writing(locked, path);
    OutputFile copy(path, locked);
    copy_contents(locked, copy.fd(), path);
    changed = stamp_attributes(copy.path(), path, plan);
    copy.commit();
  }
  for (const std::string &c : changed) std::cerr << kProg << ": " << path << ": " << c << "\n";
  close(locked);
  return 0;
}

}  // namespace

Command add_stamp(CLI::App &parent, int argc, char **argv) {
  auto o = std::make_shared<StampOptions>();
  CLI::App *stamp = parent.add_subcommand("stamp", "Stamp the standard global attributes");
  stamp->add_option("FILE", o->file, "netCDF file to update")->required();
  stamp->add_option("--doi", o->doi, "product DOI");
  stamp->add_flag("--history", o->history,
                  "add this command line as typed to the file's history (newest first, one "
                  "entry per line)");
  stamp->add_option("--keep", o->keep,
                    "leave the attribute NAME as it is (repeatable); stamp names on standard "
                    "error every existing attribute it changes");
  stamp->add_flag("--in-place", o->in_place,
                  "change the file itself instead of a copy renamed over it: needs no room for "
                  "a copy, but a crash or a kill meanwhile can leave the file unreadable");
  return {stamp, [o, argc, argv] { return run_stamp(*o, argc, argv); }};
}

}  // namespace bwcli
