/* The sampling handle over 2-D positions (curvilinear grids and satellite
 * swaths): how a handle finds such a variable and its positions, and how it
 * samples it through the swath engine (swath.h) with the handle's reads,
 * decoding, leading dimensions and time. Internal: not installed, not
 * exported. */
#ifndef BRINDLEWICK_GRID_SAMPLE_SWATH_H
#define BRINDLEWICK_GRID_SAMPLE_SWATH_H

#include <memory>
#include <string>

#include "grid_sample.h"
#include "grid_sample_handle.h"
#include "swath.h"

namespace bw {
namespace sample {

/* What a handle of 2-D positions keeps beside the regular fields. */
struct SwathGrid {
  bw::swath::Positions pos;
  // Shared by every handle open on the same positions of the same file
  // (shared_swath); read-only once built.
  std::shared_ptr<const bw::swath::Swath> index;
  bw::swath::SwathInfo figures;
  double radius = 0, max_gap = 0;
  std::string time_first_iso, time_last_iso;
  bool float_positions = false;  // both position variables are stored as floats
};

/* Whether sw names a position variable (the handle then opens as a swath
 * without trying 1-D axes). */
bool swath_named(const bw_grid_swath_options *sw);

/* Finds the data variable (names as bw_grid_options.varnames, paths
 * allowed) and its 2-D positions, and makes g a handle of 2-D positions
 * (g->ncid the variable's group, g->file the root). regular, when not
 * null, is the failure that 1-D axes met: it is thrown again when no
 * variable has 2-D positions (or one was named that has none), so that a
 * grid of neither kind reads as before. Throws Failure. */
void open_swath(bw_grid *g, const char *const *names, const bw_grid_swath_options *sw,
                const Failure *regular);

/* The index over positions p of the file open as ncid (the root group):
 * the one another handle holds when the file netCDF holds open (device,
 * inode, size, modification time, proven through the open descriptor) and
 * the position and time variables are the same, else one read and built
 * now (and kept for the next handle while any handle holds it; not kept
 * when the file cannot be proven). Thread-safe: handles opening at once may
 * each build, and all then share the first one kept. Returns 0 or the code
 * of Swath::load with *why. */
int shared_swath(int ncid, const bw::swath::Positions &p,
                 std::shared_ptr<const bw::swath::Swath> *out, std::string *why);

/* Reads the positions and builds the index (after the decoding, leading
 * dimensions and time of g are set). Throws Failure. */
void load_swath(bw_grid *g);

/* bw_grid_sample's work on such a handle, with the report and window of
 * bw_grid_sample_report (time, distance, pixel_time may be null). */
void swath_sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                  const double *time, double *value, long long *exact, unsigned char *status,
                  double *distance, double *pixel_time);

/* bw_grid_region_points' work on such a handle. */
void swath_points(bw_grid *g, double west, double east, double south, double north, bw_points *out);

/* bw_grid_region_window's work on such a handle (out zeroed before). */
void swath_window(bw_grid *g, double west, double east, double south, double north,
                  bw_swath_window *out);

/* bw_grid_get_swath_info's work (any handle). */
void swath_info(const bw_grid &g, bw_grid_swath_info *out);

}  // namespace sample
}  // namespace bw

#endif
