// brindlewick grid info: the grid's description.
#include <memory>

#include "grid_common.h"

namespace bwcli {
namespace {

struct InfoOptions {
  std::string file;
  std::vector<std::string> vars;
};

int run_grid_info(const std::string &path, const std::vector<std::string> &vars) {
  gridinfo_t *grid = open_grid(path, vars);
  print_gridinfo(*grid);
  close_grid(grid);
  return 0;
}

}  // namespace

Command add_grid_info(CLI::App &grid) {
  auto o = std::make_shared<InfoOptions>();
  CLI::App *info = grid.add_subcommand("info", "Describe the grid");
  info->add_option("FILE", o->file, "grid file")->required();
  add_var_option(info, o->vars);
  return {info, [o] { return run_grid_info(o->file, o->vars); }};
}

}  // namespace bwcli
