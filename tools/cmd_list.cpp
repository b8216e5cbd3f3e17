// brindlewick list: a file's structure as a CDL-like listing.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "nc4utils.h"

namespace bwcli {
namespace {

struct ListOptions {
  std::string file, group;
};

int run_list(const std::string &path, const std::string &group) {
  require_readable(path);
  int ncid = open_or_fail(path);
  int gid = ncid;
  if (!group.empty() && group != "/") {
    std::string full = group[0] == '/' ? group : "/" + group;
    int st = nc_inq_grp_full_ncid(ncid, full.c_str(), &gid);
    if (st != NC_NOERR) fail(1, path + ": no group " + full);
  }
  grp_nc_t grp{};
  grp.ncid = gid;
  load_grp_nc(&grp);
  print_grp_nc(grp);
  std::fflush(stdout);
  free_grp_nc(&grp);
  close_or_fail(ncid, path);
  return 0;
}

}  // namespace

Command add_list(CLI::App &parent) {
  auto o = std::make_shared<ListOptions>();
  CLI::App *list =
      parent.add_subcommand("list", "Print the structure of a file as a CDL-like listing");
  list->add_option("FILE", o->file, "netCDF file")->required();
  list->add_option("--group", o->group, "list only this group's subtree (path such as /a/b)");
  return {list, [o] { return run_list(o->file, o->group); }};
}

}  // namespace bwcli
