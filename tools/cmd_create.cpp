// brindlewick create: a netCDF-4 file from a CDL template. The file is built
// beside OUTPUT under a temporary name and renamed into place only when it
// is complete and closed, so a failed run leaves an existing OUTPUT as it was;
// an existing OUTPUT is locked meanwhile as stamp locks it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cdl_utils.h"
#include "cli.h"
#include "stamp_attrs.h"
#include "template_check.h"

namespace bwcli {
namespace {

// Bounds on a template, far beyond any real one, so that a device or a
// runaway file is refused before the reader takes it in.
constexpr off_t kMaxTemplateBytes = off_t{64} << 20;
constexpr size_t kMaxTemplateLine = size_t{1} << 20;
// The longest dimension the netCDF-4 (HDF5) layer can store and close.
constexpr uint64_t kMaxDimLength = (uint64_t{1} << 62) - 1;

struct CreateOptions {
  std::string tpl, output;
  std::vector<std::string> dims;
  bool check = false, strict = false, quiet = false;
};

// LEN of "--dim NAME=LEN": only decimal digits, 1 to kMaxDimLength.
bool parse_length(const std::string &text, uint64_t &len) {
  if (text.empty() || text.size() > 20) return false;
  len = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (len > (kMaxDimLength - d) / 10) return false;
    len = len * 10 + d;
  }
  return len >= 1;
}

// Refuses, before anything is created, a template that is not a regular
// file, is larger than kMaxTemplateBytes or has a longer line than
// kMaxTemplateLine, and a template that is OUTPUT itself.
void check_template(const std::string &tpl, const std::string &output) {
  std::string path = tpl;
  expandEnvVar(&path);
  require_readable(path);
  if (same_file(path, output)) fail(1, output + ": is the template itself; not overwritten");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(1, path + ": " + cause(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(1, path + ": " + cause(errno));
  if (st.st_size > kMaxTemplateBytes) fail(1, path + ": a template may hold at most 64 MiB");
  std::vector<char> buf(size_t{1} << 16);
  size_t line = 0;
  off_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(1, path + ": " + cause(errno));
    if (n == 0) break;
    total += n;
    if (total > kMaxTemplateBytes) fail(1, path + ": a template may hold at most 64 MiB");
    for (ssize_t i = 0; i < n; i++) {
      line = buf[static_cast<size_t>(i)] == '\n' ? 0 : line + 1;
      if (line > kMaxTemplateLine)
        fail(1, path + ": a template line may hold at most 1 MiB (1048576 characters)");
    }
  }
  close(fd);
}

// cdlCreateDim names the file it creates in "product_name"; that must be
// OUTPUT as given, not the temporary name.
void restore_product_name(int ncid, const std::string &temp, const std::string &output) {
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, NC_GLOBAL, "product_name", &type, &len) != NC_NOERR || type != NC_CHAR ||
      len != temp.size() + 1)
    return;
  std::vector<char> text(len);
  if (nc_get_att_text(ncid, NC_GLOBAL, "product_name", text.data()) != NC_NOERR ||
      std::memcmp(text.data(), temp.c_str(), len) != 0)
    return;
  int st = nc_put_att_text(ncid, NC_GLOBAL, "product_name", output.size() + 1, output.c_str());
  if (st != NC_NOERR) fail(1, output + ": product_name: " + nc_strerror(st));
}

// The library's progress lines go to standard output. With --quiet they
// are caught in an anonymous file while the library runs and dropped; its
// fatal line ("-E- ...", also on standard output) still reaches the real
// one if the library ends the process meanwhile.
class QuietStdout {
 public:
  explicit QuietStdout(bool on) {
    if (!on) return;
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int sink = memfd_create("brindlewick-progress", MFD_CLOEXEC);
    if (saved_ < 0 || sink < 0 || dup2(sink, STDOUT_FILENO) < 0)
      fail(1, "standard output: " + cause(errno));
    close(sink);
    g_saved = saved_;
    static bool registered = false;
    if (!registered) std::atexit(pass_fatal_lines);
    registered = true;
  }
  ~QuietStdout() { restore(); }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = g_saved = -1;
  }

 private:
  static void pass_fatal_lines() {
    if (g_saved < 0) return;
    std::fflush(stdout);
    std::string caught;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0; at += n)
      caught.append(buf, static_cast<size_t>(n));
    dup2(g_saved, STDOUT_FILENO);
    size_t line = 0;
    while (line < caught.size()) {
      size_t end = caught.find('\n', line);
      end = end == std::string::npos ? caught.size() : end + 1;
      if (caught.compare(line, 4, "-E- ") == 0) {
        const std::string l = caught.substr(line, end - line);
        if (write(STDOUT_FILENO, l.data(), l.size()) < 0) break;
      }
      line = end;
    }
  }
  static int g_saved;
  int saved_ = -1;
};
int QuietStdout::g_saved = -1;

// HDF5 cannot hold a variable of 2^64 bytes or more; netCDF lets its
// definition through and fails at the close with "HDF error", or, when the
// count of values itself wraps to 0, writes a variable that holds nothing.
void refuse_oversized_variables(int ncid, const std::string &output, const std::string &group) {
  int nvars = 0;
  nc_inq_varids(ncid, &nvars, nullptr);
  std::vector<int> vars(static_cast<size_t>(nvars));
  if (nvars > 0) nc_inq_varids(ncid, nullptr, vars.data());
  for (int v : vars) {
    char name[NC_MAX_NAME + 1] = "";
    nc_type type = NC_NAT;
    int ndims = 0;
    if (nc_inq_var(ncid, v, name, &type, &ndims, nullptr, nullptr) != NC_NOERR) continue;
    std::vector<int> dims(static_cast<size_t>(ndims));
    nc_inq_vardimid(ncid, v, dims.data());
    size_t size = 0;
    nc_inq_type(ncid, type, nullptr, &size);
    uint64_t bytes = size;
    bool over = false, empty = false;
    std::string shape;
    for (int d : dims) {
      size_t len = 0;
      nc_inq_dimlen(ncid, d, &len);
      empty = empty || len == 0;
      over = over || __builtin_mul_overflow(bytes, static_cast<uint64_t>(len), &bytes);
      shape += (shape.empty() ? "" : " x ") + std::to_string(len);
    }
    if (over && !empty)
      fail_now(1, output + ": variable " + group + name + " (" + shape + " values of " +
                      std::to_string(size) +
                      " bytes) would be 2^64 bytes or more, larger than a netCDF-4 variable "
                      "can be");
  }
  int ngrps = 0;
  nc_inq_grps(ncid, &ngrps, nullptr);
  std::vector<int> grps(static_cast<size_t>(ngrps));
  if (ngrps > 0) nc_inq_grps(ncid, nullptr, grps.data());
  for (int g : grps) {
    char name[NC_MAX_NAME + 1] = "";
    nc_inq_grpname(g, name);
    refuse_oversized_variables(g, output, group + name + "/");
  }
}

int run_create(const CreateOptions &o) {
  const std::string &tpl = o.tpl, &output = o.output;
  const std::vector<std::string> &dims = o.dims;
  std::vector<std::string> names;
  std::vector<size_t> sizes;
  for (const std::string &d : dims) {
    size_t eq = d.find('=');
    if (eq == std::string::npos || eq == 0) fail(2, "--dim " + d + ": expected NAME=LENGTH");
    uint64_t len = 0;
    if (!parse_length(d.substr(eq + 1), len))
      fail(2, "--dim " + d + ": LENGTH must be a whole number from 1 to " +
                  std::to_string(kMaxDimLength));
    names.push_back(d.substr(0, eq));
    sizes.push_back(static_cast<size_t>(len));
  }
  if (o.check != output.empty())
    fail(2, o.check ? "create --check writes no file: drop OUTPUT " + output
                    : std::string("create: OUTPUT is required (or --check)"));
  check_template(tpl, output);
  if (int status = run_template_checks(tpl, names, sizes, o.check, o.strict); status >= 0)
    return status;
  OutputFile out(output);
  // The library reports a refused create with netCDF's generic text; the
  // same create tried here first names the cause (a full disk, a quota).
  int probe = -1;
  errno = 0;
  int st = nc_create(out.path().c_str(), NC_NETCDF4, &probe);
  if (st != NC_NOERR) fail(1, output + ": " + nc_cause(st, errno));
  close_or_fail(probe, output);
  std::vector<char> path = mutable_text(out.path()), cdl = mutable_text(tpl);
  ncdfFile file;
  QuietStdout quiet(o.quiet);
  try {
    if (names.empty()) {
      file.cdlCreate(path.data(), cdl.data(), 0);
    } else {
      std::vector<const char *> cnames;
      for (const std::string &n : names) cnames.push_back(n.c_str());
      file.cdlCreateDim(path.data(), cdl.data(), cnames.data(), sizes.data(), names.size(), 0);
      restore_product_name(file.getNcid(), out.path(), output);
    }
  } catch (const std::out_of_range &) {
    quiet.restore();
    fail(1, tpl + ": a variable declaration has an unterminated dimension list");
  }
  quiet.restore();
  refuse_oversized_variables(file.getNcid(), output, "/");
  restamp_date_created(file.getNcid(), utc_now(), output);
  close_or_fail(file.getNcid(), output);
  out.commit();
  return 0;
}

}  // namespace

Command add_create(CLI::App &parent) {
  auto o = std::make_shared<CreateOptions>();
  CLI::App *create = parent.add_subcommand("create", "Create a netCDF-4 file from a CDL template");
  create->add_option("TEMPLATE", o->tpl, "CDL template (a leading $VAR is expanded)")->required();
  create->add_option("OUTPUT", o->output,
                     "netCDF-4 file to create (an existing one is replaced only on success); "
                     "not with --check");
  create->add_option("--dim", o->dims, "caller dimension NAME=LENGTH (repeatable)");
  create->add_flag("--check", o->check,
                   "write no file: list each template line the file would not reflect; "
                   "exit 0 when there is none, 1 otherwise");
  create->add_flag("--strict", o->strict, "any warning about the template is a failure: no file");
  create->add_flag("--quiet", o->quiet,
                   "print none of the library's progress lines (Dimension Name: ..., sname: ...)");
  return {create, [o] { return run_create(*o); }};
}

}  // namespace bwcli
