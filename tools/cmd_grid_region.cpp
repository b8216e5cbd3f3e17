// brindlewick grid region: a longitude/latitude box given as GMT and CDO
// give it (-R W/E/S/N), to CSV, a quick-look and a netCDF subset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "grid_common.h"
#include "grid_sample.h"
#include "quicklook.h"
#include "region_nc.h"

namespace bwcli {
namespace {

// Filled by the parser in add_grid_region. lat and lon are the position options, not bounds of the
// box, which arrives as text in region. old catches surplus positional arguments only so that
// run_grid_region can refuse them with an explanation.
struct RegionOptions {
  std::string file, region, csv, png, nc, time, lat, lon;
  std::vector<std::string> vars, index, old;
  bool classic = false, raw = false;
};

// Longitudes are kept unfolded: -R 150/-150/... is stored as 150 to 210, so the width is plainly
// east minus west. Readers must expect bounds above 180.
struct Box {
  double west, east, south, north;  // west < east, east - west <= 360
};

// W/E/S/N, or g (0/360/-90/90) or d (-180/180/-90/90) as in GMT. West above
// east is a box across the 180-degree meridian only when it plainly is one
// (west in the eastern hemisphere, east in the western, narrower than half
// the globe); any other order is refused rather than read as the complement.
Box parse_box(const std::string &text) {
  if (text == "g") return {0, 360, -90, 90};
  if (text == "d") return {-180, 180, -90, 90};
  static const char *const kNames[] = {"west", "east", "south", "north"};
  double v[4];
  size_t at = 0;
  for (int k = 0; k < 4; k++) {
    size_t slash = text.find('/', at);
    // The first three parts need a slash behind them and the fourth must have none, so exactly
    // three slashes pass: "1/2/3" fails at the third part, "1/2/3/4/5" at the fourth.
    if ((k < 3) != (slash != std::string::npos))
      fail(2, "-R \"" + text + "\": expected WEST/EAST/SOUTH/NORTH");
    std::string part = text.substr(at, k < 3 ? slash - at : std::string::npos);
    if (part.empty()) fail(2, "-R \"" + text + "\": the " + kNames[k] + " bound is empty");
    // Infinity and NaN are refused here because NaN would make each range comparison below false
    // and so slip through.
    if (!parse_number(part, &v[k]) || !std::isfinite(v[k]))
      fail(2, "-R \"" + text + "\": the " + kNames[k] + " bound \"" + part + "\" is not a number");
    // After the fourth part slash is npos and this wraps to 0, which does no harm as the loop ends
    // there.
    at = slash + 1;
  }
  Box b{v[0], v[1], v[2], v[3]};
  // South may equal north, which asks for a single parallel.
  if (b.south < -90 || b.north > 90 || b.south > b.north)
    fail(2, "-R \"" + text + "\": south and north must satisfy -90 <= south <= north <= 90");
  if (b.west == b.east) fail(2, "-R \"" + text + "\": west and east are the same longitude");
  if (b.west > b.east) {
    // 150/-150 differs by 300, so east becomes 210 and the box is 60 degrees wide. 10/-10 differs
    // by only 20 and is refused with the hint -10/10. 90/-90 differs by exactly 180, leaving both
    // halves equally wide, and is refused too.
    if (b.west > 0 && b.west <= 180 && b.east < 0 && b.east >= -180 && b.west - b.east > 180) {
      b.east += 360;
    } else {
      char hint[64];
      std::snprintf(hint, sizeof hint, "%g/%g", b.east, b.west);
      fail(2, "-R \"" + text + "\": west is east of east; for the box between them give -R" + hint +
                  "/..., for a box across the 180-degree meridian give east + 360");
    }
  }
  // Tested after the shift of east, so it sees the final width. Exactly 360 is allowed as the
  // whole globe.
  if (b.east - b.west > 360) fail(2, "-R \"" + text + "\": wider than 360 degrees");
  return b;
}

// "-" is standard output; so is any path that is not a regular file (a
// terminal, a pipe, /dev/stdout), written in place rather than replaced.
bool to_stream(const std::string &path) {
  if (path == "-") return true;
  struct stat st {};
  // A path that does not exist yet fails stat and counts as a file to be created. A directory also
  // gives false, so it is handled as a file name and not written to as a stream.
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

void refuse_onto_input(const std::string &input, const std::string &out, const char *opt) {
  // An empty name means that the option was not given, and "-" has no file to compare.
  if (out.empty() || out == "-") return;
  if (same_file(input, out)) fail(1, std::string(opt) + " " + out + ": is the input file");
}

// Writes the shortest text that reads back as the same double, independent of the locale. There is
// no terminating zero: the returned pointer marks the end. The caller must provide 40 bytes at p;
// a double needs at most 24.
char *put_number(char *p, double v) { return std::to_chars(p, p + 40, v).ptr; }

std::string text(double v) {
  char buf[48];
  return std::string(buf, put_number(buf, v));
}

// With the values on standard output, the summary goes to standard error.
std::FILE *summary_stream(const RegionOptions &o) {
  // This keeps the summary from mixing with CSV rows that another program may be reading from a
  // pipe.
  return !o.csv.empty() && to_stream(o.csv) ? stderr : stdout;
}

// The quick-look image, replaced when done; says where on *says.
void write_png(const std::string &path, const QuickLook &q, std::FILE *says) {
  OutputFile file(path);
  std::string err = write_quicklook_png(file.path(), q);
  // An error ends the command before commit, so commit is reached only with a completely written
  // image.
  if (!err.empty()) fail(1, path + ": " + err);
  file.commit();
  std::fprintf(says, "quick-look image written to %s\n", path.c_str());
}

// ---- the classic path: today's output ----

double fold_lon(double lon) {
  while (lon >= 180) lon -= 360;
  while (lon < -180) lon += 360;
  // The upper end is open: 180 itself becomes -180, and 210 becomes -150.
  return lon;
}

int run_classic(const RegionOptions &o, const Box &box) {
  gridinfo_t *grid = open_grid(o.file, o.vars);
  grid_area_t area{};
  // The classic read folds both bounds into -180..180: a full turn is given
  // as one, an east bound past 180 as its folded value.
  double west = box.west, east = box.east > 180 ? box.east - 360 : box.east;
  // Without this, 0/360 would fold east to 0, the same as west. A box from 150 to 210 is passed as
  // 150 and -150.
  if (box.east - box.west >= 360) west = -180, east = 180;
  if (get_grid_area(grid, static_cast<float>(box.south), static_cast<float>(box.north),
                    static_cast<float>(east), static_cast<float>(west), &area) != 0)
    fail(1, o.file + ": the region does not lie within the grid");
  std::FILE *says = summary_stream(o);
  std::fprintf(says, "rows %zu, columns %zu\n", area.numLat, area.numLon);
  std::fprintf(says, "latitude %g to %g, longitude %g to %g\n", area.startLat, area.endLat,
               area.startLon, area.endLon);
  // Start and end are the outer edges, so the span is divided by the number of cells and centres
  // lie half a cell in: 0 to 10 in 5 rows gives a step of 2 and centres 1, 3, 5, 7, 9. The step is
  // negative when the rows run southwards.
  const double dlat = (area.endLat - area.startLat) / static_cast<double>(area.numLat);
  const double dlon = (area.endLon - area.startLon) / static_cast<double>(area.numLon);
  if (!o.csv.empty()) {
    // file stays empty for a stream, and the end of this block relies on that to choose between
    // commit, close and leaving standard output open.
    std::unique_ptr<OutputFile> file;
    std::FILE *out = stdout;
    if (!to_stream(o.csv)) {
      file = std::make_unique<OutputFile>(o.csv);
      out = file->stream();
    } else if (o.csv != "-") {
      out = std::fopen(o.csv.c_str(), "w");
      if (!out) fail(1, o.csv + ": " + cause(errno));
    }
    std::fputs("lat,lon,value\n", out);
    for (size_t r = 0; r < area.numLat; r++) {
      for (size_t c = 0; c < area.numLon; c++) {
        double v = area.data[r * area.numLon + c];
        double la = area.startLat + (static_cast<double>(r) + 0.5) * dlat;
        double lo = fold_lon(area.startLon + (static_cast<double>(c) + 0.5) * dlon);
        // NaN needs its own test because comparing it with the fill value is false. For a fill
        // such as -9999 neighbouring doubles lie much further apart than DBL_EPSILON, so the
        // second test amounts to equality.
        bool fill = std::isnan(v) || std::fabs(v - grid->FillValue) < DBL_EPSILON;
        if (fill)
          std::fprintf(out, "%.6f,%.6f,\n", la, lo);
        else
          std::fprintf(out, "%.6f,%.6f,%.9g\n", la, lo, v);
      }
    }
    if (file) {
      file->commit();
      // Closing is checked because buffered rows may be written only then, and a write error would
      // show up here.
      std::printf("values written to %s\n", o.csv.c_str());
    } else if (out != stdout && std::fclose(out) != 0) {
      fail(1, o.csv + ": " + cause(errno));
    }
  }
  // The image borrows area.data, so the block is freed only after this call. The fourth value is
  // true when latitude falls from row to row.
  if (!o.png.empty())
    write_png(o.png, {area.data, area.numLat, area.numLon, grid->deltaLat < 0, grid->FillValue},
              says);
  std::free(area.data);
  close_grid(grid);
  return 0;
}

// ---- the modern path ----

// Where the CSV goes: a file replaced when done, or a stream written in place.
struct CsvTarget {
  // fd has three owners: standard output is never closed here, the descriptor of a replaced file
  // belongs to file, and one opened on a device is closed by finish.
  std::unique_ptr<OutputFile> file;
  int fd = 1;
  explicit CsvTarget(const std::string &path) {
    if (!to_stream(path)) {
      file = std::make_unique<OutputFile>(path);
      fd = file->fd();
    } else if (path != "-") {
      // to_stream has just found the path, so no flag to create it is needed.
      fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) fail(1, path + ": " + cause(errno));
    }
  }
  // Call this after the last flush of the Output that writes to fd, since it commits or closes the
  // target.
  void finish(const std::string &path) {
    if (file) {
      file->commit();
      std::printf("values written to %s\n", path.c_str());
    } else if (fd != 1 && close(fd) != 0) {
      fail(1, path + ": " + cause(errno));
    }
  }
};

// One line of the CSV: the position (longitude in -180..180) and the value,
// empty without one.
void put_row(Output &out, double lat, double lon, double v, ValueKind kind) {
  // Space is reserved once for three numbers, two commas and the newline, so the writes below need
  // no check of their own. commit then tells out how far the row reached.
  char *q = out.room(3 * kMaxValueChars + 4);
  q = put_number(q, lat);
  *q++ = ',';
  q = put_number(q, fold_lon(lon));
  *q++ = ',';
  // NaN is the mark for no value and leaves the field empty, as in "10.5,-150,".
  if (!std::isnan(v)) q = format_value(q, v, kind);
  *q++ = '\n';
  out.commit(q);
}

// A grid of 2-D positions: the pixels inside the box, line after line, with
// their positions (longitudes in -180..180).
int write_points(const RegionOptions &o, const Box &box, Sampler &sampler) {
  if (!o.png.empty()) fail(1, o.file + ": --png needs a regular grid; 2-D positions make no image");
  RegionPoints p;
  sampler.region_points(box.west, box.east, box.south, box.north, &p);
  std::FILE *says = summary_stream(o);
  std::fprintf(says, "pixels %zu\n", p.lat.size());
  // Without --csv the pixel count is the whole result.
  if (o.csv.empty()) return 0;
  CsvTarget target(o.csv);
  // Output writes to the descriptor directly, past the stdio buffer. Text already buffered for
  // standard output must go first or it would appear after the rows.
  std::fflush(stdout);
  Output out(target.fd);
  out.put("lat,lon," + sampler.name() + "\n");
  for (size_t k = 0; k < p.lat.size(); k++)
    put_row(out, p.lat[k], p.lon[k], p.values[k], sampler.kind());
  out.flush_all();
  target.finish(o.csv);
  return 0;
}

int run_modern(const RegionOptions &o, const Box &box) {
  SampleOptions so;
  // One entry is enough: run_grid_region lets several --var uses through only for --nc alone,
  // which does not come here.
  if (!o.vars.empty()) so.candidates = o.vars.front();
  so.index = o.index;
  so.time = o.time;
  so.raw = o.raw;
  so.lat = o.lat;
  so.lon = o.lon;
  Sampler sampler(o.file, so);
  // The layout is known only once the sampler has opened the file, so the branch to the pixel list
  // is taken here and not among the option checks.
  if (sampler.swath()) return write_points(o, box, sampler);
  RegionBlock r;
  sampler.region(box.west, box.east, box.south, box.north, &r);
  std::FILE *says = summary_stream(o);
  std::fprintf(says, "rows %zu, columns %zu\n", r.rows, r.cols);
  std::fprintf(says, "latitude %s to %s, longitude %s to %s\n", text(r.south).c_str(),
               text(r.north).c_str(), text(r.west).c_str(), text(r.east).c_str());
  if (!o.csv.empty()) {
    CsvTarget target(o.csv);
    std::fflush(stdout);
    Output out(target.fd);
    out.put("lat,lon," + sampler.name() + "\n");
    // Values are stored row by row. Latitude depends on the row alone and longitude on the column
    // alone, so cell (2, 3) of a block with 10 columns is value 23.
    for (size_t i = 0; i < r.rows; i++)
      for (size_t c = 0; c < r.cols; c++)
        put_row(out, r.lat[i], r.lon[c], r.values[i * r.cols + c], sampler.kind());
    out.flush_all();
    target.finish(o.csv);
  }
  // Missing values are NaN in this block, so NAN is passed as the fill. The image reads r.values
  // in place.
  if (!o.png.empty()) write_png(o.png, {r.values.data(), r.rows, r.cols, true, NAN}, says);
  return 0;
}

int run_nc(const RegionOptions &o, const Box &box) {
  RegionNcRequest req;
  {
    // 2-D positions are cut as a block of lines and pixels. A file the
    // handle cannot open is left to the subset's own messages.
    const CNames names(classic_names(o.vars), {});
    bw_grid_options opt{};
    opt.varnames = names.varnames();
    bw_grid_swath_options sw{};
    sw.lat = o.lat.empty() ? nullptr : o.lat.c_str();
    sw.lon = o.lon.empty() ? nullptr : o.lon.c_str();
    bw_grid *g = nullptr;
    bw_grid_swath_info info{};
    // info is zeroed first because a failed open leaves it untouched and its kind is read on the
    // next line.
    if (bw_grid_open2(o.file.c_str(), &opt, &sw, &g) == 0) bw_grid_get_swath_info(g, &info);
    req.swath = info.kind == BW_GRID_SWATH;
    // Kept open while the subset is written: its index is shared.
    auto keep = std::unique_ptr<bw_grid, void (*)(bw_grid *)>(g, bw_grid_close);
    req.lat = o.lat;
    req.lon = o.lon;
    req.input = o.file;
    req.output = o.nc;
    req.vars = o.vars;
    req.index = o.index;
    req.west = box.west;
    req.east = box.east;
    req.south = box.south;
    req.north = box.north;
    write_region_nc(req);
  }
  std::printf("subset written to %s\n", o.nc.c_str());
  return 0;
}

// Option conflicts are settled before the input is touched, and the paths are compared with the
// input before an output is opened. Code 2 is for wrong usage, code 1 for trouble with files or
// data.
int run_grid_region(const RegionOptions &o, CLI::App *region) {
  if (!o.old.empty())
    fail(2,
         "grid region takes the box as -R WEST/EAST/SOUTH/NORTH (the positional LAT1 LAT2 "
         "EAST WEST form is gone)");
  // Asks whether the option was used, not whether its text is empty: -R "" goes on to parse_box
  // and gets the message on the expected form.
  if (region->count("--region") == 0) fail(2, "-R WEST/EAST/SOUTH/NORTH is required");
  Box box = parse_box(o.region);
  if (o.vars.size() > 1 && (o.nc.empty() || !o.csv.empty() || !o.png.empty()))
    fail(2, "--var: several variables go only into a netCDF subset (--nc), alone");
  if (!o.nc.empty()) {
    if (o.nc == "-" || to_stream(o.nc)) fail(2, "--nc needs a file name");
    for (const char *opt : {"--classic", "--time", "--raw"})
      if (region->count(opt) > 0) fail(2, std::string(opt) + " is not available with --nc");
    // Equal text catches the same name given twice; same_file is there for two spellings of one
    // file.
    if ((!o.csv.empty() && (o.csv == o.nc || same_file(o.csv, o.nc))) ||
        (!o.png.empty() && (o.png == o.nc || same_file(o.png, o.nc))))
      fail(2, "--nc names the same file as --csv or --png");
  }
  if (!o.csv.empty() && !o.png.empty() && to_stream(o.csv) && to_stream(o.png))
    fail(2, "--csv and --png both go to standard output");
  if (o.classic)
    for (const char *opt : {"--index", "--time", "--raw", "--lat", "--lon"})
      if (region->count(opt) > 0) fail(2, std::string(opt) + " is not available with --classic");
  if (!o.csv.empty() && !o.png.empty() && (o.csv == o.png || same_file(o.csv, o.png)))
    fail(2, "--csv and --png name the same file");
  require_readable(o.file);
  // Outputs replace existing files, so naming the input as an output would destroy the data being
  // read.
  refuse_onto_input(o.file, o.csv, "--csv");
  refuse_onto_input(o.file, o.png, "--png");
  refuse_onto_input(o.file, o.nc, "--nc");
  if (o.classic) return run_classic(o, box);
  if (!o.nc.empty() && o.csv.empty() && o.png.empty()) return run_nc(o, box);
  // The subset comes before the CSV and the image, so a failure in it ends the command before
  // either is started. The return value can be dropped because run_nc returns only 0.
  if (!o.nc.empty()) run_nc(o, box);
  return run_modern(o, box);
}

}  // namespace

// The options are bound to fields of *o, which the callback keeps alive by sharing ownership.
// region is a plain pointer owned by the parent command, so the callback must not outlive that.
Command add_grid_region(CLI::App &grid) {
  auto o = std::make_shared<RegionOptions>();
  CLI::App *region =
      grid.add_subcommand("region", "Read a longitude/latitude box (-R WEST/EAST/SOUTH/NORTH)");
  region->add_option("FILE", o->file, "grid file")->required();
  // The empty group name hides this argument from the help text.
  region->add_option("OLD", o->old)->group("");
  region->add_option("-R,--region", o->region,
                     "WEST/EAST/SOUTH/NORTH in degrees, as GMT's -R and CDO's sellonlatbox; "
                     "west above east only across the 180-degree meridian (150/-150); g and d "
                     "for the globe");
  region->add_option("--csv", o->csv,
                     "write the values as CSV (lat,lon,VARIABLE at cell centres, north first, "
                     "longitudes in -180..180, no data empty); - for standard output");
  region->add_option("--png", o->png, "write a quick-look PNG image");
  region->add_option("--nc", o->nc,
                     "write the box as a CF netCDF-4 subset (stored type, packing, fill and "
                     "attributes kept; several --var into one file; on 2-D positions the block "
                     "of lines and pixels that holds the box, with its positions)");
  add_var_option(region, o->vars);
  add_position_options(region, o->lat, o->lon);
  // Each --index takes exactly one value and repeated uses add up. Without the limit, in "--index
  // level=2 in.nc" the file name could be taken as a second index.
  region->add_option("--index", o->index, "DIM=I: fix a leading dimension (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  region->add_option("--time", o->time,
                     "interpolate in time to WHEN (ISO 8601, or a number in the file's units)");
  region->add_flag("--raw", o->raw, "stored values, without scale_factor and add_offset");
  region->add_flag("--classic", o->classic, "the classic region read and its output");
  return {region, [o, region] { return run_grid_region(*o, region); }};
}

}  // namespace bwcli
