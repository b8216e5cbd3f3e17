// What the grid subcommands share: the candidate variables and the classic
// grid description.
#ifndef BRINDLEWICK_TOOLS_GRID_COMMON_H
#define BRINDLEWICK_TOOLS_GRID_COMMON_H

#include <string>
#include <vector>

#include "cli.h"
#include "nc_gridutils.h"

namespace bwcli {

// --var on sub: candidate names, first found wins.
void add_var_option(CLI::App *sub, std::vector<std::string> &vars);

// Without --var, the candidates are the file's two-dimensional variables in
// file order; none ends with status 1.
std::vector<std::string> grid_candidates(const std::string &path,
                                         const std::vector<std::string> &given);

// The classic description of the grid, or a one-line failure (status 1).
gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars);
void close_grid(gridinfo_t *grid);

}  // namespace bwcli

#endif
