// brindlewick list: a file's structure as CDL (as ncdump -h gives it), as
// JSON, as a template for create, or in the classic listing format.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "list/listing.h"
#include "nc4utils.h"

namespace bwcli {
namespace {

struct ListOptions {
  std::string file, group;
  bool classic = false, storage = false, json = false, templ = false;
};

int group_or_fail(int ncid, const std::string &path, const std::string &group) {
  int gid = ncid;
  if (!group.empty() && group != "/") {
    std::string full = group[0] == '/' ? group : "/" + group;
    int st = nc_inq_grp_full_ncid(ncid, full.c_str(), &gid);
    if (st != NC_NOERR) fail(1, path + ": no group " + full);
  }
  return gid;
}

void put(const std::string &text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

int run_list(const ListOptions &o) {
  require_readable(o.file);
  int ncid = open_or_fail(o.file);
  int gid = group_or_fail(ncid, o.file, o.group);
  if (o.classic) {
    grp_nc_t grp{};
    grp.ncid = gid;
    load_grp_nc(&grp);
    print_grp_nc(grp);
    std::fflush(stdout);
    free_grp_nc(&grp);
    close_or_fail(ncid, o.file);
    return 0;
  }
  listing::File f;
  listing::read_file(ncid, gid, o.file, o.storage || o.templ || o.json, &f);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  close_or_fail(ncid, o.file);
#else
  // The file is open read-only and everything listed is read: the program
  // ends by _exit after a listing (main.cpp), and closing would only free
  // the file's metadata (about 5% of the work on a file of many variables).
  // The sanitizer builds close it, to check for leaks.
  (void)ncid;
#endif
  if (o.json) {
    put(listing::write_json(f, o.storage));
  } else if (o.templ) {
    std::vector<std::string> notes;
    put(listing::write_template(f, &notes));
    std::fflush(stdout);
    for (const std::string &n : notes) std::fprintf(stderr, "%s: %s\n", kProg, n.c_str());
  } else {
    put(listing::write_cdl(f, o.storage));
  }
  return 0;
}

}  // namespace

Command add_list(CLI::App &parent) {
  auto o = std::make_shared<ListOptions>();
  CLI::App *list = parent.add_subcommand(
      "list", "Print the structure of a file as CDL (as ncdump -h), JSON or a template");
  list->add_option("FILE", o->file, "netCDF file")->required();
  list->add_option("--group", o->group, "list only this group's subtree (path such as /a/b)");
  list->add_flag("-s,--storage", o->storage,
                 "also the storage attributes (_Storage, _ChunkSizes, _DeflateLevel, ...), as "
                 "ncdump -hs");
  auto *json = list->add_flag("--json", o->json, "the structure as JSON (docs/list-json.md)");
  auto *templ = list->add_flag("--template", o->templ,
                               "a template for create; what it cannot express goes to stderr");
  auto *classic = list->add_flag("--classic", o->classic, "the classic listing format");
  json->excludes(templ);
  classic->excludes(json)->excludes(templ);
  return {list, [o] {
            if (o->classic && o->storage) fail(2, "--storage is not available with --classic");
            if (o->templ && o->storage) fail(2, "--storage is not available with --template");
            if (o->templ && !o->group.empty() && o->group != "/")
              fail(2, "--template writes a whole file: --group is not available with it");
            return run_list(*o);
          }};
}

}  // namespace bwcli
