// brindlewick stamp: the standard global attributes and a history entry.
#include <memory>
#include <netcdf>

#include "cli.h"
#include "global_attrs.h"

namespace bwcli {
namespace {

struct StampOptions {
  std::string file, doi;
  bool history = false;
};

int run_stamp(const std::string &path, const std::string &doi, bool history, int argc,
              char **argv) {
  require_readable(path);
  try {
    std::string hist;
    if (history) {
      netCDF::NcFile file(path, netCDF::NcFile::read);
      hist = get_history(&file) + call_sequence(argc, argv);
      file.close();
    }
    set_global_attrs(path, hist, doi);
  } catch (const std::exception &e) {
    fail(1, path + ": " + e.what());
  }
  return 0;
}

}  // namespace

Command add_stamp(CLI::App &parent, int argc, char **argv) {
  auto o = std::make_shared<StampOptions>();
  CLI::App *stamp = parent.add_subcommand("stamp", "Stamp the standard global attributes");
  stamp->add_option("FILE", o->file, "netCDF file to update")->required();
  stamp->add_option("--doi", o->doi, "product DOI");
  stamp->add_flag("--history", o->history, "append this command line to the file's history");
  return {stamp, [o, argc, argv] { return run_stamp(o->file, o->doi, o->history, argc, argv); }};
}

}  // namespace bwcli
