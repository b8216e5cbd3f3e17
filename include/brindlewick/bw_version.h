/* The library's version: which interface a caller has. The macros are the
 * version of the headers a caller was built with; bw_version() is the
 * version of the library it runs with.
 *
 * 0.1: the classic modules and the sampling path (grid_sample.h).
 * 0.2: adds this header, the C++ layer (grid.hpp), series of files
 *      (grid_series.h), and in grid_sample.h: bw_grid_sample_int64,
 *      bw_grid_exact_integers, bw_grid_get_attributes, bw_grid_get_spacing
 *      (irregular axes), BW_EATTR.
 * 0.3: in grid_sample.h: bw_grid_set_budget, bw_grid_swath_time,
 *      bw_grid_swath_time_units, bw_grid_region_window and
 *      bw_swath_window_free (a swath's block of pixels); handles on the same
 *      2-D positions share one index; in grid_series.h:
 *      bw_series_value_type; in grid.hpp: bw::Grid::set_budget,
 *      bw::Grid::region_points.
 * 0.4: in grid_sample.h: bw_grid_sample_held (answers from a grid held
 *      whole, on several threads at once). */
#ifndef BRINDLEWICK_BW_VERSION_H
#define BRINDLEWICK_BW_VERSION_H

#include "export.h"

#define BW_VERSION_MAJOR 0
#define BW_VERSION_MINOR 4
#define BW_VERSION_PATCH 0
/* One number that grows with every release: 10000 * major + 100 * minor +
 * patch (0.4.0 is 400). */
#define BW_VERSION_NUMBER (BW_VERSION_MAJOR * 10000 + BW_VERSION_MINOR * 100 + BW_VERSION_PATCH)

BW_BEGIN_C_DECLS

/* The version of the library in use, "MAJOR.MINOR.PATCH". Never NULL. */
BW_EXTERN const char *bw_version(void);

BW_END_C_DECLS

#endif
