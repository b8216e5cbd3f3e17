/* The places of a run of positions along one regular axis at once: the
 * stored indices nearest_of and linear_pair (grid_sample_internal.h) give,
 * computed several positions to an instruction on regular axes where the
 * machine allows (four with AVX, else two with SSE2), with no branch on the
 * positions.
 * Internal. */
#ifndef BRINDLEWICK_GRID_SAMPLE_RUNS_H
#define BRINDLEWICK_GRID_SAMPLE_RUNS_H

#include <stddef.h>
#include <stdint.h>

#include "grid_sample_internal.h"

namespace bw {
namespace sample {

/* Whether the runs below take the axis: small enough that its indices and
 * fractions fit 32-bit integers. Irregular axes (and axes of one cell) go
 * one position at a time. */
bool runs_take(const Axis &ax);

/* At most w positions to an instruction from now on (1: one at a time), or
 * 0: the widest the machine has (the default). For tests. */
void runs_limit_width(int w);

/* Stored indices of the nearest cells of positions p[0 .. m - 1] (as
 * ax.stored(a) of nearest_of's a) into idx; ok[j] 1 when position j lies
 * within the extent, else 0 (idx[j] is then 0). */
void nearest_run(const Axis &ax, const double *p, size_t m, uint32_t *idx, unsigned char *ok);

/* A block of nr x nc cells from stored row r0 and column c0, sampled on
 * the axes lat and lon. */
struct CellRuns {
  const Axis *lat, *lon;
  size_t r0, c0, nr, nc;
};

/* Whether nearest_cells takes the block: both axes regular (of two cells
 * or more, as runs_take) and fewer than 2^31 cells. */
bool cells_take(const CellRuns &c);

/* The offsets in the block (row after row) of the nearest cells of
 * positions (lat[j], lon[j]), j < m, which must lie in it when they have a
 * place: ok[j] as nearest_run's of both axes, at[j] 0 without a place. */
void nearest_cells(const CellRuns &c, const double *lat, const double *lon, size_t m, uint32_t *at,
                   unsigned char *ok);

/* The bilinear neighbours of positions p[0 .. m - 1] (as linear_pair of
 * their fractions gives them, stored): i0, i1 and the weight t of i1, ok as
 * above (i0, i1 and t are then 0). */
void linear_run(const Axis &ax, const double *p, size_t m, uint32_t *i0, uint32_t *i1, double *t,
                unsigned char *ok);

}  // namespace sample
}  // namespace bw

#endif
