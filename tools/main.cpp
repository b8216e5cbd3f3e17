// brindlewick: the library's jobs from the shell. Each subcommand is a thin
// layer over the public functions; the library's own fatal paths print
// their messages and end the process with status 1.
#include <iostream>
#include <string>

#include "cli.h"

using namespace bwcli;

int main(int argc, char **argv) {
  CLI::App app{"brindlewick: create, list and read netCDF-4 files of gridded earth-science data",
               kProg};
  app.set_version_flag("--version", std::string(kProg) + " " + BRINDLEWICK_VERSION);
  app.require_subcommand(1);

  std::vector<Command> commands;
  commands.push_back(add_create(app));
  commands.push_back(add_list(app));
  CLI::App *grid = app.add_subcommand("grid", "Read regular latitude/longitude grid files");
  grid->require_subcommand(1);
  commands.push_back(add_grid_info(*grid));
  commands.push_back(add_grid_value(*grid));
  commands.push_back(add_grid_region(*grid));
  commands.push_back(add_stamp(app, argc, argv));

  // Name an unknown subcommand rather than only asking for one.
  auto unknown = [&](CLI::App *parent, int at) {
    if (argc <= at || argv[at][0] == '-') return;
    for (const CLI::App *sub : parent->get_subcommands({}))
      if (sub->get_name() == argv[at]) return;
    fail(2, std::string("unknown subcommand: ") + argv[at]);
  };
  unknown(&app, 1);
  if (argc > 1 && std::string(argv[1]) == "grid") unknown(grid, 2);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << kProg << ": " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  for (const Command &c : commands)
    if (c.app->parsed()) return c.run();
  return 2;
}
