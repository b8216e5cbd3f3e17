/*
 * Picks which two-dimensional slices of a variable are read when it has dimensions beyond latitude
 * and longitude, and how two slices are weighted to reach a time between them. The functions work
 * on one shared bw_grid and depend on their order: read_leading sets every index to 0, find_time
 * looks for a time axis among those dimensions, apply_index overwrites indices from the caller's
 * text, and apply_time turns a requested time into one or two layers. Bad input leaves through
 * fail with a message that names the variable or file.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "grid_sample_handle.h"

// The leading dimensions of the data variable: their fixings, the storage
// layout and the time axis.

namespace bw {
namespace sample {

// Needs a variable of at least two dimensions, as the unsigned count of leading ones is taken by
// subtraction. Rejecting empty dimensions here lets later code use index 0, len - 1 and the first
// time value without checks.
void read_leading(bw_grid *g) {
  VarShape s;
  if (!var_shape(g->ncid, g->varid, &s)) fail(BW_ENETCDF, g->where() + ": cannot inquire");
  const size_t nlead = s.dims.size() - 2;
  for (size_t k = 0; k < nlead; k++) {
    size_t len = 0;
    g->lead_dim.push_back(dim_name(g->ncid, s.dims[k], &len));
    g->lead_len.push_back(len);
    if (len == 0) fail(BW_EINDEX, g->where() + ": dimension " + g->lead_dim.back() + " is empty");
  }
  g->lead_index.assign(nlead, 0);
  size_t chunks[NC_MAX_VAR_DIMS];
  int storage = NC_CONTIGUOUS;
  bw::blocks::Layout &lay = g->layout;
  lay.rows = g->lat.n;
  lay.cols = g->lon.n;
  Lock lock;
  if (s.dims.size() <= NC_MAX_VAR_DIMS &&
      nc_inq_var_chunking(g->ncid, g->varid, &storage, chunks) == NC_NOERR &&
      storage == NC_CHUNKED) {
    lay.chunked = true;
    // Chunk sizes come in the variable's dimension order, so a transposed (lon, lat) variable has
    // its latitude rows in the last entry.
    lay.chunk_rows = std::max<size_t>(1, chunks[nlead + (g->transposed ? 1 : 0)]);
    lay.chunk_cols = std::max<size_t>(1, chunks[nlead + (g->transposed ? 0 : 1)]);
  } else {
    // Contiguous: one stored row at a time.
    lay.chunk_rows = g->transposed ? g->lat.n : 1;
    lay.chunk_cols = g->transposed ? 1 : g->lon.n;
  }
}

// Takes a null-terminated list such as "level=3"; dimensions not mentioned keep index 0.
void apply_index(bw_grid *g, const char *const *index) {
  if (index == nullptr) return;
  std::vector<bool> seen(g->lead_dim.size(), false);
  for (const char *const *p = index; *p != nullptr; p++) {
    const std::string text = *p;
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
      fail(BW_EINDEX, g->where() + ": index fixing \"" + text + "\" is not DIM=I");
    const std::string name = text.substr(0, eq), num = text.substr(eq + 1);
    size_t k = 0;
    while (k < g->lead_dim.size() && g->lead_dim[k] != name) k++;
    if (k == g->lead_dim.size())
      fail(BW_EINDEX, g->where() + ": " + name + " is not a leading dimension of the variable");
    if (seen[k]) fail(BW_EINDEX, g->where() + ": dimension " + name + " is fixed twice");
    seen[k] = true;
    char *end = nullptr;
    errno = 0;
    // A leading sign is caught before strtoull, which would accept "-1" and wrap it to a huge
    // number. On that path end stays null, which the next check rejects.
    const unsigned long long i = num.empty() || num[0] == '-' || num[0] == '+'
                                     ? ~0ull
                                     : std::strtoull(num.c_str(), &end, 10);
    // A leftover character ("3x"), an overflow (errno) and an index at or past the length all end
    // here.
    if (num.empty() || end == nullptr || *end != '\0' || errno != 0 || i >= g->lead_len[k])
      fail(BW_EINDEX, g->where() + ": index " + num + " of dimension " + name + " is not in 0.." +
                          std::to_string(g->lead_len[k] - 1));
    g->lead_index[k] = static_cast<size_t>(i);
  }
}

// The time axis: a leading dimension whose coordinate has "<unit> since" units.
void find_time(bw_grid *g) {
  // The first dimension that qualifies wins, since setting time_dim ends the loop.
  for (size_t k = 0; k < g->lead_dim.size() && g->time_dim < 0; k++) {
    int v = -1;
    {
      Lock lock;
      if (nc_inq_varid(g->ncid, g->lead_dim[k].c_str(), &v) != NC_NOERR) continue;
    }
    VarShape s;
    if (!var_shape(g->ncid, v, &s) || s.dims.size() != 1 || !numeric(s.type)) continue;
    std::string units, calendar;
    if (!att_text(g->ncid, v, "units", &units) || lower(units).find(" since ") == std::string::npos)
      continue;
    if (!att_text(g->ncid, v, "calendar", &calendar)) calendar = "";
    std::string why;
    const int code = bw::sample::time_parse(units, calendar, &g->tconv, &why);
    g->time_dim = static_cast<int>(k);
    if (code != 0) {
      // Only a caller that asks for a time needs the conversion.
      if (g->time_requested) fail(code, g->where() + ": time axis " + g->lead_dim[k] + ": " + why);
      // The axis stays known through time_dim, but times is left empty and kind -1 marks it as not
      // convertible.
      g->tconv.kind = -1;
      return;
    }
    std::vector<double> t(g->lead_len[k]);
    const size_t start = 0;
    const int st = read_values(g->ncid, v, &start, &g->lead_len[k], NC_DOUBLE, t.data());
    if (st != NC_NOERR)
      fail(BW_ENETCDF, g->path + ": time coordinate " + g->lead_dim[k] + ": " + nc_strerror(st));
    g->times = t;
    g->time_first_iso = bw::sample::time_iso(g->tconv, t.front());
    g->time_last_iso = bw::sample::time_iso(g->tconv, t.back());
  }
}

// Runs after apply_index, because the layers copy lead_index with the other dimensions' fixings.
void apply_time(bw_grid *g, const char *when, bool time_fixed) {
  if (g->time_dim < 0)
    fail(BW_ETIME, g->where() + ": a time was asked for but the variable has no time axis");
  if (time_fixed)
    fail(BW_ETIME, g->where() + ": the time axis " + g->lead_dim[g->time_dim] +
                       " is fixed by an index and by a time");
  const std::vector<double> &t = g->times;
  // Written as a negated comparison so that a NaN fails as well as a repeated or falling value.
  for (size_t k = 1; k < t.size(); k++)
    if (!(t[k] > t[k - 1]))
      fail(BW_ETIME, g->where() + ": the time axis " + g->lead_dim[g->time_dim] +
                         " is not strictly increasing");
  std::string why;
  double v = 0;
  if (bw::sample::time_value(g->tconv, when, &v, &why) != 0)
    fail(BW_ETIME, g->where() + ": time \"" + when + "\": " + why);
  g->time_value = v;
  g->time_value_iso = bw::sample::time_iso(g->tconv, v);
  const size_t k = static_cast<size_t>(g->time_dim);
  g->layers[0].lead = g->lead_index;
  // A time outside the axis, or NaN, is no failure here: weight -1 records it and the indices stay
  // as they were.
  if (!(v >= t.front() && v <= t.back())) {
    g->time_weight = -1;
    return;
  }
  size_t i = 0;
  while (i + 1 < t.size() && t[i + 1] <= v) i++;
  if (t[i] == v || i + 1 == t.size()) {
    g->lead_index[k] = i;
    g->layers[0].lead = g->lead_index;
    g->time_weight = 0;
    return;
  }
  g->lead_index[k] = i;
  g->layers[0].lead = g->lead_index;
  g->layers[1].lead = g->lead_index;
  g->layers[1].lead[k] = i + 1;
  // The weight belongs to the later layer: with times 0, 6, 12 and v = 9, i is 1, the layers are 1
  // and 2, and the weight is 0.5.
  g->time_weight = (v - t[i]) / (t[i + 1] - t[i]);
  g->nlayers = 2;
}

}  // namespace sample
}  // namespace bw
