#include "cdl_utils.h"

#include <netcdf.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "createNCDF.h"
#include "dialect.h"
#include "fatal.h"
#include "internal.h"
#include "nc4utils.h"
#include "storage.h"
#include "timeutils.h"

namespace {

using namespace bw::cdl;

constexpr size_t npos = std::string::npos;

// Location numbers of this module's messages. The checks that the template
// readers add to the format's own (an unreadable template, a dimension list
// longer than a variable may be, a null caller dimension name) share the
// numbers of the code they guard.
enum Location : int {
  kCreateLocation = 32,        // cdlCreate: the file
  kReadErrorLocation = 60,     // the template cannot be read
  kDimLocation = 82,           // cdlCreate: a template dimension
  kGroupLocation = 114,        // cdlCreate: a group
  kCreateDimLocation = 301,    // cdlCreateDim: the file
  kCallerDimLocation = 325,    // cdlCreateDim: a caller dimension
  kProductNameLocation = 401,  // global attributes of cdlCreateDim
  kDateCreatedLocation = 408,
  kHistoryLocation = 416,
  kOrbitNumberLocation = 425,
  kLicenseLocation = 435,
  kCreatorNameLocation = 445,
  kCreatorUrlLocation = 456,
  kPublisherNameLocation = 466,
  kPublisherUrlLocation = 477,
  kOtherGlobalLocation = 490,
  kDimGroupLocation = 527,     // cdlCreateDim: a group
  kGidLocation = 741,          // getGid
  kTooManyDimsLocation = 760,  // parseDims
};

// Every progress line is written whole and flushed, so that it stands
// before any message of a later fatal path, whichever stream that uses.
void put_line(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(int location, const char *reason, const std::string &name) {
  bw::fatal_for(__FILE__, location, reason, name.c_str());
}

// Decimal floating-point number at s[pos], 0 when none can be read.
double read_number(const std::string &s, size_t pos) {
  double v;
  bw::cdl::read_number(s, pos, &v);
  return v;
}

// The variable of the last declaration of a group block, with the
// attributes read for it so far.
struct PendingVariable {
  std::string name;
  int type = NC_NAT;
  int ndims = 0;
  int dimids[NC_MAX_VAR_DIMS];
  size_t dimlens[NC_MAX_VAR_DIMS];
  std::string lname, units, flag_values, flag_meanings;
  double fill = 0, low = 0, high = 0;
  std::vector<size_t> chunks;
  StorageRequest storage;
};

void read_attribute(const std::string &line, PendingVariable &var) {
  const DialectAttribute *a = find_attribute(attribute_name(line));
  if (a == nullptr) return;
  const size_t value = line.find('=') + 1;
  switch (a->attr) {
    case Attr::kLongName:
      var.lname = quoted_text(line);
      break;
    case Attr::kUnits:
      var.units = quoted_text(line);
      break;
    case Attr::kFlagValues:
      var.flag_values = quoted_text(line);
      break;
    case Attr::kFlagMeanings:
      var.flag_meanings = quoted_text(line);
      break;
    case Attr::kFillValue:
      var.fill = read_number(line, value);
      break;
    case Attr::kValidMin:
      var.low = read_number(line, value);
      break;
    case Attr::kValidMax:
      var.high = read_number(line, value);
      break;
    case Attr::kChunkSizes:
      read_chunk_sizes(line, var.chunks);
      break;
    default:
      read_storage(a->attr, line, var.storage);
      break;
  }
}

void define_pending(int grpid, PendingVariable &var) {
  if (var.ndims < 1) return;
  createNCDF(grpid, var.name.c_str(), var.lname.c_str(), "", var.units.c_str(), &var.fill, var.low,
             var.high, var.flag_values.c_str(), var.flag_meanings.c_str(), var.type, var.ndims,
             var.dimids, var.chunks.data());
  apply_storage(grpid, var.name, var.storage);
  // Defined once: a later line of the block cannot define it again.
  var.ndims = 0;
  var.flag_values.clear();
  var.flag_meanings.clear();
  var.chunks.clear();
}

// The end of the template text reads as its end line; only a read error
// (a directory given as template, an I/O failure) ends the process.
bool next_line(std::istream &in, std::string &line, const std::string &path) {
  if (std::getline(in, line)) return true;
  if (in.bad()) fail(kReadErrorLocation, "read error", path);
  return false;
}

std::string open_template(const char *cdlfile, std::ifstream &in) {
  std::string path = cdlfile;
  expandEnvVar(&path);
  in.open(path);
  if (!in.is_open()) {
    bw::fatal(stdout, "\"%s\" not found\n", path.c_str());
  }
  // A template that opens but cannot be read (a directory) fails here, with
  // the read error of next_line, before the output file exists.
  in.peek();
  if (in.bad()) fail(kReadErrorLocation, "read error", path);
  return path;
}

// Skips up to and including the "dimensions:" line.
bool skip_preamble(std::istream &in, const std::string &path) {
  std::string line;
  while (next_line(in, line, path))
    if (starts_with(line, "dimensions:")) return true;
  return false;
}

// Reads the dimension lines, calling def(name, length) for each, and uses
// up the line that ends the section. Returns false when the text ended.
template <class Def>
bool read_dimension_section(std::istream &in, const std::string &path, Def def) {
  std::string line;
  while (next_line(in, line, path)) {
    if (is_comment(line)) continue;
    const size_t eq = line.find(" = ");
    if (eq == npos) return true;
    def(first_word(line), static_cast<size_t>(read_count(line, eq + 2, UINT32_MAX)));
  }
  return false;
}

void put_global_text(int ncid, const std::string &name, const std::string &text, int location) {
  // Stored with the terminating zero byte as its last character.
  const int status = nc_put_att_text(ncid, NC_GLOBAL, name.c_str(), text.size() + 1, text.c_str());
  if (status != NC_NOERR) fail(location, nc_strerror(status), name);
}

void put_global_attribute(int ncid, const std::string &name, const std::string &value,
                          const char *ncfile, const char *cdlfile) {
  struct Described {
    const char *name;
    int location;
  };
  static const Described kDescribed[] = {{"license", kLicenseLocation},
                                         {"creator_name", kCreatorNameLocation},
                                         {"creator_url", kCreatorUrlLocation},
                                         {"publisher_name", kPublisherNameLocation},
                                         {"publisher_url", kPublisherUrlLocation}};
  if (name == "product_name") {
    put_global_text(ncid, name, ncfile, kProductNameLocation);
  } else if (name == "date_created") {
    const char *now = format_time_compact(time_now(), 'G');
    if (now == nullptr) fail(kDateCreatedLocation, "the current time cannot be formatted", name);
    put_global_text(ncid, name, now, kDateCreatedLocation);
  } else if (name == "history") {
    // Composed without a fixed buffer: a long template path is kept whole.
    put_global_text(ncid, name, std::string("Generated by brindlewick; cdlfile=") + cdlfile,
                    kHistoryLocation);
  } else if (name == "orbit_number") {
    const int zero = 0;
    const int status = nc_put_att_int(ncid, NC_GLOBAL, name.c_str(), NC_INT, 1, &zero);
    if (status != NC_NOERR) fail(kOrbitNumberLocation, nc_strerror(status), name);
  } else {
    for (const Described &d : kDescribed) {
      if (name == d.name) {
        put_line("length of name=" + std::to_string(static_cast<long>(name.size())));
        put_global_text(ncid, name, value, d.location);
        return;
      }
    }
    put_line("value = " + value);
    put_global_text(ncid, name, value, kOtherGlobalLocation);
  }
}

}  // namespace

int expandEnvVar(std::string *path) {
  std::string &p = *path;
  if (p.find('$') == npos) return 0;
  const size_t slash = p.find('/');
  if (slash == npos) return 0;
  // The first character is taken to be the "$"; a path that starts with
  // its "/" names the variable by everything after that "/".
  const std::string name = slash >= 1 ? p.substr(1, slash - 1) : p.substr(1);
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) {
    bw::fatal(stdout, "Environment variable: %s not defined.\n", name.c_str());
  }
  p = std::string(value) + p.substr(slash);
  return 0;
}

ncdfFile::ncdfFile() : ncid(-1), ngrps(0), ndims(0) {}

ncdfFile::~ncdfFile() {}

int ncdfFile::getNcid() { return ncid; }

int ncdfFile::getGid(const char *name) {
  int grpid = -1;
  check_err(nc_inq_grp_ncid(ncid, name, &grpid), kGidLocation, __FILE__);
  return grpid;
}

int ncdfFile::close() {
  nc_close(ncid);
  return 0;
}

int ncdfFile::parseDims(std::string dimlist, int *count, int *ids) {
  *count = 0;
  char dimname[NC_MAX_NAME + 1];
  const bool ends = split_dimension_list(dimlist, [&](const std::string &name) {
    for (int i = 0; i < ndims; i++) {
      dimname[0] = '\0';
      nc_inq_dim(ncid, dimid[i], dimname, nullptr);
      if (name != dimname) continue;
      if (*count >= NC_MAX_VAR_DIMS)
        fail(kTooManyDimsLocation, "more than 1024 dimensions in a dimension list", name);
      ids[(*count)++] = dimid[i];
      break;
    }
  });
  if (!ends) throw std::out_of_range("dimension list without ',' or ')': " + dimlist);
  return 0;
}

std::string ncdfFile::beginCreate(char *ncfile, char *cdlfile, int createLocation,
                                  std::ifstream &cdl) {
  // The template is opened and checked first, so that a template that is
  // missing or unreadable leaves an existing file of that name alone.
  const std::string path = open_template(cdlfile, cdl);
  check_err(nc_create(ncfile, NC_NETCDF4, &ncid), createLocation, __FILE__);
  ndims = 0;
  dimid.clear();
  ngrps = 0;
  gid.clear();
  return path;
}

int ncdfFile::cdlCreate(char *ncfile, char *cdlfile, int) {
  std::ifstream cdl;
  const std::string path = beginCreate(ncfile, cdlfile, kCreateLocation, cdl);
  if (!skip_preamble(cdl, path)) return 0;
  const bool more = read_dimension_section(cdl, path, [this](const std::string &name, size_t len) {
    put_line("Dimension Name: " + name + " Dimension Size: " + std::to_string(len));
    int id = -1;
    check_err(nc_def_dim(ncid, name.c_str(), len, &id), kDimLocation, __FILE__);
    dimid.push_back(id);
    ndims++;
  });
  if (more) readGroupBlocks(cdl, path, nullptr, kGroupLocation);
  return 0;
}

int ncdfFile::cdlCreateDim(char *ncfile, char *cdlfile, const char **dimnames, size_t *dimsizes,
                           size_t numdims, size_t) {
  std::ifstream cdl;
  const std::string path = beginCreate(ncfile, cdlfile, kCreateDimLocation, cdl);
  for (size_t i = 0; i < numdims; i++) {
    if (dimnames[i] == nullptr)
      fail(kCallerDimLocation, "null dimension name", "dimnames[" + std::to_string(i) + "]");
    put_line(std::string("Dimension Name: ") + dimnames[i] +
             " Dimension Size: " + std::to_string(dimsizes[i]));
    int id = -1;
    check_err(nc_def_dim(ncid, dimnames[i], dimsizes[i], &id), kCallerDimLocation, __FILE__);
    dimid.push_back(id);
    ndims++;
  }
  if (!skip_preamble(cdl, path)) return 0;
  if (!read_dimension_section(cdl, path, [](const std::string &, size_t) {})) return 0;

  std::string line;
  while (next_line(cdl, line, path)) {
    if (starts_with(line, "group:")) {
      readGroupBlocks(cdl, path, &line, kDimGroupLocation);
      return 0;
    }
    // Here "}" has no meaning of its own: only a group line ends the zone.
    if (is_empty_line(line) || is_comment(line) || line.find(':') == npos) continue;
    const std::string name = attribute_name(line);
    // netCDF keeps these itself (ncdump -s shows them) and refuses them.
    if (is_reserved_global(name)) continue;
    put_line(name);
    put_global_attribute(ncid, name, quoted_text(line), ncfile, cdlfile);
  }
  return 0;
}

void ncdfFile::readGroupBlocks(std::istream &cdl, const std::string &cdlpath,
                               const std::string *groupLine, int grpLocation) {
  ngrps = 0;
  gid.clear();
  if (groupLine != nullptr && !readGroupBlock(cdl, cdlpath, *groupLine, grpLocation)) return;
  std::string line;
  while (next_line(cdl, line, cdlpath)) {
    if (is_comment(line)) continue;
    if (!line.empty() && line[0] == '}') return;
    if (starts_with(line, "group:") && !readGroupBlock(cdl, cdlpath, line, grpLocation)) return;
  }
}

bool ncdfFile::readGroupBlock(std::istream &cdl, const std::string &cdlpath,
                              const std::string &groupLine, int grpLocation) {
  const std::string grpname = first_word(groupLine, 6);
  put_line("Group: " + grpname);
  int grpid = -1;
  // netCDF-4 accepts a group under the name of a root dimension, but then
  // can neither write nor release the file (nc_close fails, and the
  // dimension is lost): refuse it as a name in use.
  int dim = -1;
  const int status = nc_inq_dimid(ncid, grpname.c_str(), &dim) == NC_NOERR
                         ? NC_ENAMEINUSE
                         : nc_def_grp(ncid, grpname.c_str(), &grpid);
  check_err(status, grpLocation, __FILE__);
  gid.push_back(grpid);
  ngrps++;

  PendingVariable var;
  std::string line;
  do {
    if (!next_line(cdl, line, cdlpath)) return false;
  } while (line.find("variables:") == npos);
  var.type = NC_NAT;

  char dimname[NC_MAX_NAME + 1];
  int nested = 0;  // nested group lines not yet closed: their lines stay in this block
  while (next_line(cdl, line, cdlpath)) {
    if (is_empty_line(line) || is_comment(line)) continue;
    if (line.find(':') != npos) {
      if (is_nested_group_line(line)) nested++;
      read_attribute(line, var);
      continue;
    }
    define_pending(grpid, var);
    var.fill = var.low = var.high = 0;
    if (is_closing_line(line)) {
      if (nested == 0 || starts_with(line, kClosing)) return true;
      nested--;
      continue;
    }

    if (const TypeKeyword *k = find_type(first_word(line))) var.type = k->type;
    var.name = declared_name(line);
    put_line("sname: " + var.name);

    parseDims(dimension_list(line), &var.ndims, var.dimids);
    for (int i = 0; i < var.ndims; i++) {
      dimname[0] = '\0';
      var.dimlens[i] = 0;
      nc_inq_dim(ncid, var.dimids[i], dimname, &var.dimlens[i]);
      put_line(line + " " + std::to_string(i) + " " + dimname + " " +
               std::to_string(var.dimlens[i]));
    }
    var.chunks.assign(static_cast<size_t>(var.ndims), 0);
    var.storage = StorageRequest();
  }
  // The text ended inside the variables section: the pending variable is
  // still defined, as a closing line would have done.
  define_pending(grpid, var);
  return false;
}
