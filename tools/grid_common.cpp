#include <cstdio>
#include <cstdlib>

#include "grid_common.h"

namespace bwcli {

void add_var_option(CLI::App *sub, std::vector<std::string> &vars) {
  sub->add_option("--var", vars,
                  "candidate data variable names, first found wins (default: the file's "
                  "two-dimensional variables)");
}

std::vector<std::string> grid_candidates(const std::string &path,
                                         const std::vector<std::string> &given) {
  if (!given.empty()) return given;
  int ncid = open_or_fail(path);
  int nvars = 0;
  nc_inq_nvars(ncid, &nvars);
  std::vector<std::string> names;
  for (int v = 0; v < nvars; v++) {
    int nd = 0;
    char name[NC_MAX_NAME + 1];
    if (nc_inq_varndims(ncid, v, &nd) == NC_NOERR && nd == 2 &&
        nc_inq_varname(ncid, v, name) == NC_NOERR)
      names.push_back(name);
  }
  nc_close(ncid);
  if (names.empty()) fail(1, path + ": no two-dimensional variable; name one with --var");
  return names;
}

gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars) {
  require_readable(path);
  std::vector<std::string> names = grid_candidates(path, vars);
  std::vector<const char *> list;
  for (const std::string &n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  gridinfo_t *grid = allocate_gridinfo();
  int st = init_gridinfo(path.c_str(), list.data(), grid);
  if (st != 0) {
    if (st != 1) fail(1, path + ": " + nc_strerror(st));
    int ndims = -1;
    char name[NC_MAX_NAME + 1] = "";
    if (grid->varid >= 0) {
      nc_inq_varndims(grid->ncid, grid->varid, &ndims);
      nc_inq_varname(grid->ncid, grid->varid, name);
    }
    if (ndims != 2) fail(1, path + ": variable " + name + " is not two-dimensional");
    // The library's message about the coordinates has no line end of its own.
    std::fputc('\n', stderr);
    fail(1, path + ": not a regular latitude/longitude grid");
  }
  return grid;
}

void close_grid(gridinfo_t *grid) {
  nc_close(grid->ncid);
  std::free(grid);
}

}  // namespace bwcli
