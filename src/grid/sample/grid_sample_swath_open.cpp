// Opening a handle over 2-D positions: the data variable in any group, its
// position pair and pixel time (swath.h finds them), and the index.
#include <cmath>
#include <string>
#include <vector>

#include "grid_sample_swath.h"

namespace bw {
namespace sample {

namespace {

// open_swath compares the start of a failure's reason with this text, so the wording must stay in
// step with the one find_positions gives.
const char kNoPair[] = "no pair of 2-D latitude/longitude variables";

struct Var {
  int grp = -1, var = -1;
};

// Appends grp, then each child with its whole subtree: a root holding a and b, with c inside a,
// gives root, a, c, b. The lock is let go before the recursion, which takes it again. A group
// whose children cannot be listed still counts itself.
void groups_depth_first(int grp, std::vector<int> *out) {
  out->push_back(grp);
  int n = 0;
  {
    Lock lock;
    if (nc_inq_grps(grp, &n, nullptr) != NC_NOERR || n == 0) return;
  }
  std::vector<int> ids(static_cast<size_t>(n));
  {
    Lock lock;
    if (nc_inq_grps(grp, nullptr, ids.data()) != NC_NOERR) return;
  }
  for (int c : ids) groups_depth_first(c, out);
}

std::vector<int> variables_of(int grp) {
  int n = 0;
  Lock lock;
  if (nc_inq_varids(grp, &n, nullptr) != NC_NOERR || n == 0) return {};
  std::vector<int> ids(static_cast<size_t>(n));
  if (nc_inq_varids(grp, nullptr, ids.data()) != NC_NOERR) return {};
  return ids;
}

// A name: a path from the root ("geophysical_data/chlor_a"), or a name
// looked up in the root group, then in every group in file order.
bool lookup(int root, const std::string &name, Var *out) {
  // A name with a slash is looked for in that one group only: "a/b/c" gives group "/a/b" and base
  // "c", while "/c" leaves an empty group, which becomes "/", the root.
  const size_t slash = name.rfind('/');
  std::vector<int> groups;
  std::string base = name;
  if (slash != std::string::npos) {
    std::string grp = name.substr(0, slash);
    if (grp.empty() || grp[0] != '/') grp = "/" + grp;
    int gid = root;
    if (grp != "/") {
      Lock lock;
      if (nc_inq_grp_full_ncid(root, grp.c_str(), &gid) != NC_NOERR) return false;
    }
    groups.push_back(gid);
    base = name.substr(slash + 1);
  } else {
    groups_depth_first(root, &groups);
  }
  for (int g : groups) {
    int v = -1;
    Lock lock;
    if (nc_inq_varid(g, base.c_str(), &v) == NC_NOERR) {
      *out = {g, v};
      return true;
    }
  }
  return false;
}

bool same(const bw::swath::VarRef &r, const Var &v) { return r.grp == v.grp && r.var == v.var; }

// A CF flag variable: a classification, not a quantity to sample.
bool is_flags(const Var &v) {
  nc_type t;
  size_t len;
  return att_type(v.grp, v.var, "flag_values", &t, &len) ||
         att_type(v.grp, v.var, "flag_masks", &t, &len);
}

bw::swath::FindOptions find_options(const bw_grid_swath_options *sw) {
  bw::swath::FindOptions f;
  if (sw != nullptr) {
    f.lat = sw->lat;
    f.lon = sw->lon;
    f.time = sw->time;
  }
  return f;
}

// Positions of v: 0 and *p, or the engine's code and *why.
int positions_of(int root, const Var &v, const bw_grid_swath_options *sw, bw::swath::Positions *p,
                 std::string *why) {
  return bw::swath::find_positions(root, v.grp, v.var, find_options(sw), p, why);
}

// Points the handle at v. The shape is read first, so that a failure leaves the handle as it was.
// Afterwards ncid is the variable's group and no longer the root, which lives on in file.
void set_handle(bw_grid *g, int root, const Var &v, const bw::swath::Positions &p,
                const bw_grid_swath_options *sw) {
  VarShape s;
  if (!var_shape(v.grp, v.var, &s)) fail(BW_ENETCDF, g->path + ": cannot inquire a variable");
  g->file = root;
  g->ncid = v.grp;
  g->varid = v.var;
  g->varname = s.name;
  g->type = s.type;
  g->transposed = false;
  g->lat = Axis();
  g->lon = Axis();
  Axis *axes[2] = {&g->lat, &g->lon};
  const bw::swath::VarRef *refs[2] = {&p.lat, &p.lon};
  for (int k = 0; k < 2; k++) {
    Axis &a = *axes[k];
    size_t len = 0;
    // Lines and pixels are the last two dimensions: of three, k = 0 takes dims[1] and k = 1 takes
    // dims[2]. Fewer than two would index out of range.
    a.dim = dim_name(v.grp, s.dims[s.dims.size() - 2 + static_cast<size_t>(k)], &len);
    a.coord = refs[k]->path;
    a.n = a.m = k == 0 ? p.lines : p.pixels;
    a.is_lon = k == 1;
    // Figures of a regular axis have no value here; NaN keeps any arithmetic on them from giving a
    // plausible number.
    a.first = a.step = a.lo = a.astep = a.lo_edge = a.hi_edge = kNaN;
  }
  // The index is not built here: load_swath fills it in and needs this object to exist.
  auto swath = std::make_shared<SwathGrid>();
  swath->pos = p;
  if (sw != nullptr) {
    swath->radius = sw->radius;
    swath->max_gap = sw->max_gap;
  }
  g->swath = swath;
}

}  // namespace

// Naming only a time variable does not count, and an empty string counts as not given.
bool swath_named(const bw_grid_swath_options *sw) {
  return sw != nullptr &&
         ((sw->lat != nullptr && sw->lat[0] != '\0') || (sw->lon != nullptr && sw->lon[0] != '\0'));
}

// On entry g->ncid must be the root group. Returns only once set_handle has filled the handle;
// otherwise it throws, either its own failure or the one passed in regular, which may be null.
void open_swath(bw_grid *g, const char *const *names, const bw_grid_swath_options *sw,
                const Failure *regular) {
  const int root = g->ncid;
  g->varname.clear();
  // Nothing with 2-D positions: a failure of 1-D axes stands as it was.
  auto none = [](const std::string &why) {
    return why.find(kNoPair) == 0 || why.find("fewer than two dimensions") != std::string::npos;
  };
  // Does not return: the code after each call relies on the throw.
  auto refuse = [&](int code, bool nothing, const std::string &what) {
    if (regular != nullptr && nothing) throw *regular;
    fail(code, what);
  };
  bw::swath::Positions p;
  std::string why;
  if (names != nullptr && names[0] != nullptr) {
    std::string tried;
    for (const char *const *n = names; *n != nullptr; n++) {
      Var v;
      if (!lookup(root, *n, &v)) {
        tried += std::string(tried.empty() ? "" : ", ") + *n;
        continue;
      }
      // The first name that exists settles the matter: if its positions fail, the names after it
      // are not tried.
      const int rc = positions_of(root, v, sw, &p, &why);
      if (rc != 0) refuse(rc, none(why), g->path + ": variable " + *n + ": " + why);
      set_handle(g, root, v, p, sw);
      return;
    }
    refuse(BW_ENOVAR, true, g->path + ": none of the variables " + tried + " exists");
  }
  // The first variable of two or more dimensions with positions, in file
  // order; the first reason a candidate failed is kept for the message.
  std::vector<int> groups;
  groups_depth_first(root, &groups);
  int first_code = 0;
  std::string first_why;
  for (int grp : groups) {
    for (int id : variables_of(grp)) {
      const Var v{grp, id};
      VarShape s;
      if (!var_shape(grp, id, &s) || s.dims.size() < 2 || !numeric(s.type) || is_flags(v)) continue;
      const int rc = positions_of(root, v, sw, &p, &why);
      // A latitude, longitude or time variable can itself have positions; without these tests the
      // search could open the latitude as the data.
      if (rc == 0 && !same(p.lat, v) && !same(p.lon, v) && !same(p.time, v)) {
        set_handle(g, root, v, p, sw);
        return;
      }
      // Variables that merely lack positions are passed over, so the reason kept is one that tells
      // of a real problem, and it outranks the failure in regular.
      if (rc != 0 && first_code == 0 && !none(why)) {
        first_code = rc;
        first_why = g->path + ": variable " + s.name + ": " + why;
      }
    }
  }
  if (first_code != 0) refuse(first_code, false, first_why);
  refuse(BW_ENOVAR, true,
         g->path +
             ": no variable has 2-D latitude/longitude positions over its last two "
             "dimensions");
}

// Needs a handle that set_handle has filled. The index may be shared with other handles, so what
// belongs to this one is stored beside it in SwathGrid.
void load_swath(bw_grid *g) {
  SwathGrid &s = *g->swath;
  std::string why;
  const int rc = shared_swath(g->file, s.pos, &s.index, &why);
  if (rc != 0) fail(rc, g->where() + ": " + why);
  s.figures = s.index->info();
  // If an inquiry fails, its type stays NC_NAT and float_positions comes out false.
  nc_type lt = NC_NAT, ot = NC_NAT;
  {
    Lock lock;
    nc_inq_vartype(s.pos.lat.grp, s.pos.lat.var, &lt);
    nc_inq_vartype(s.pos.lon.grp, s.pos.lon.var, &ot);
  }
  s.float_positions = lt == NC_FLOAT && ot == NC_FLOAT;
  if (s.max_gap > 0 && s.pos.time.var < 0)
    fail(BW_ETIME, g->where() + ": a match-up window needs pixel times, and " + s.pos.lat.path +
                       " has none beside it");
  // The ISO texts are a convenience: when there is no first time, or the units cannot be parsed,
  // they stay unset and the load still succeeds.
  if (s.pos.time.var >= 0 && !std::isnan(s.figures.time_first)) {
    TimeConv conv;
    if (time_parse(s.pos.time_units, s.pos.time_calendar, &conv, &why) == 0) {
      s.time_first_iso = time_iso(conv, s.figures.time_first);
      s.time_last_iso = time_iso(conv, s.figures.time_last);
    }
    time_release(&conv);
  }
}

}  // namespace sample
}  // namespace bw
