// grid region --nc: a longitude/latitude box of one or more variables as a
// CF netCDF-4 subset, as gmt grdcut and cdo sellonlatbox write one.
#ifndef BRINDLEWICK_TOOLS_REGION_NC_H
#define BRINDLEWICK_TOOLS_REGION_NC_H

#include <string>
#include <vector>

namespace bwcli {

struct RegionNcRequest {
  std::string input, output;
  std::vector<std::string> vars;   // each a candidate list; empty: the file's default variable
  std::vector<std::string> index;  // "DIM=I" fixings of leading dimensions
  double west = 0, east = 0, south = 0, north = 0;
  // A grid of 2-D positions (a curvilinear grid or a swath), and the
  // position variables named (empty: found).
  bool swath = false;
  std::string lat, lon;
};

// Reads the box of every variable through bw_grid_region with the stored
// values (raw), and writes request.output (through a temporary file renamed
// into place): the latitude and longitude coordinate variables with the
// input's attributes (actual_range recomputed; bounds, which the subset does
// not hold, dropped), each data variable on (latitude, longitude) in the
// input's storage order, with its stored type and every attribute (packing
// and fill kept; cells without data hold the fill value), deflated with
// shuffle, and the input's global attributes with a history line for this
// run put first. Variables on different grids, or any failure, end the run
// with status 1 and a line naming the file. Prints rows, columns and
// extent as the CSV path does.
//
// With swath set, the subset is the smallest block of lines and pixels that
// holds every pixel with a position inside the box: the data's last two
// dimensions (their names kept, their lengths the block's), the 2-D
// position variables under their own names with the input's stored type
// (float, else double) and attributes, each data variable in the root group
// with its stored type and attributes and a CF coordinates attribute naming
// the positions (a curvilinear grid as xarray and CDO read it); pixels of
// the block outside the box hold the fill value, as do pixels without
// data. Variables on other positions end the run with status 1. Prints
// "pixels N, in lines A to B and pixels C to D of the swath".
void write_region_nc(const RegionNcRequest &request);

// The history entry of this process: "WHEN: brindlewick ARG ..." as
// stamp --history writes it (command_entry of stamp_attrs.h), its
// arguments read from /proc/self/cmdline.
std::string command_line();

}  // namespace bwcli

#endif
