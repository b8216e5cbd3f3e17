/*
 * Loads a netCDF-4 group tree into plain records, prints it as a text listing and frees it again.
 * load_grp_nc fills one group from its ncid and recurses into the subgroups, so everything hangs
 * off the grp_nc_t the caller owns. Variable values are not part of that load: readall_var fetches
 * them later, using the ids and lengths kept in the variable's record. While loading, failed calls
 * and allocations go to the exit helpers with a location number. The print functions work from the
 * loaded records alone, and free_grp_nc comes last, since pointers from find_var_byname_nc lead
 * into the same arrays.
 */
#include "nc4utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "internal.h"

namespace {

// Location numbers of this module's messages.
enum Location : int {
  // Each number goes with __FILE__ to the exit helpers to tell which step failed; the two calls of
  // one step may share a number, as in load_grpdims.
  kFormatChars = 58,
  kFormatValues = 64,
  kGrpDimCount = 114,
  kGrpDimIdList = 122,
  kGrpDimIds = 124,
  kGrpDimList = 127,
  kGrpDim = 130,
  kAttCount = 182,
  kAttList = 190,
  kAttName = 196,
  kAttInq = 198,
  kAttType = 205,
  kAttValues = 208,
  kAttGet = 212,
  kVarCount = 259,
  kVarIdList = 267,
  kVarIds = 269,
  kVarList = 271,
  kVarInq = 281,
  kVarDimList = 293,
  kVarDim = 296,
  kReadType = 348,
  kReadValues = 352,
  kReadGet = 356,
  kGrpName = 428,
  kGrpInq = 430,
  kGrpCount = 443,
  kGrpIdList = 449,
  kGrpIds = 451,
  kGrpList = 454,
};

// Listing names of the type codes 0 to 12.
const char *const typenames[] = {"notype", "byte",   "char", "short", "int",    "float", "double",
                                 "ubyte",  "ushort", "uint", "int64", "uint64", "string"};
// Comes to 13, so 12 is the last code print_vars_nc may look up by name.
const int kNumTypeNames = sizeof typenames / sizeof typenames[0];

// Callers use the outputs right after this returns and free nothing on error, so it must come back
// only for a good status.
void nc_check(int status, int location) { exit_on_nc_error(status, __FILE__, location); }

// Also the way out when a size computation overflows, before any block of a wrapped size could be
// requested.
[[noreturn]] void alloc_failed(int location) { exit_on_alloc_error(__FILE__, location); }

// One block of count zeroed records (count >= 1).
template <typename T>
T *alloc_records(size_t count, int location) {
  // The count must be at least 1 because calloc may return null for zero records, which the check
  // below would take for a failure. Zeroing leaves pointers null until a loader sets them.
  T *p = static_cast<T *>(bw::xcalloc(count, sizeof(T)));
  if (p == nullptr) alloc_failed(location);
  return p;
}

// A block of bytes; an empty one still gets a byte, so that a null result
// always means failure.
void *alloc_bytes(size_t bytes, int location) {
  void *p = bw::xmalloc(bytes > 0 ? bytes : 1);
  if (p == nullptr) alloc_failed(location);
  return p;
}

// Number of elements over the recorded lengths; false when it overflows.
bool element_count(const var_nc_t *var, size_t *count) {
  // Lengths 3 and 4 give 12; no dimensions give 1; a zero length gives 0 unless the product
  // overflowed before reaching it.
  size_t n = 1;
  for (int j = 0; j < var->ndims; j++)
    if (__builtin_mul_overflow(n, var->dims[j].len, &n)) return false;
  *count = n;
  return true;
}

// Releases the values readall_var read; NC_STRING strings go back to netCDF.
void release_var_data(var_nc_t *var) {
  if (var->data == nullptr) return;
  size_t count = 0;
  // The count is rebuilt from the recorded lengths, so these must be the same as when readall_var
  // filled the block.
  if (var->type == NC_STRING && var->ndims > 0 && var->dims != nullptr &&
      element_count(var, &count))
    nc_free_string(count, static_cast<char **>(var->data));
  // nc_free_string releases the strings but not the array of pointers to them, which was allocated
  // here.
  std::free(var->data);
  var->data = nullptr;
}

// The name field must have room for NC_MAX_NAME characters and a NUL, the most netCDF writes.
void inq_dim(int ncid, int dimid, dim_nc_t *dim, int location) {
  nc_check(nc_inq_dim(ncid, dimid, dim->name, &dim->len), location);
}

// Appends the text of value i to out (room bytes left); returns its length.
int format_value(char *out, size_t room, const void *data, nc_type type, size_t i, size_t len) {
  switch (type) {
    case NC_BYTE:
      return std::snprintf(out, room, "%db", static_cast<const signed char *>(data)[i]);
    case NC_SHORT:
      return std::snprintf(out, room, "%ds", static_cast<const short *>(data)[i]);
    case NC_INT:
      return std::snprintf(out, room, "%d", static_cast<const int *>(data)[i]);
    case NC_FLOAT:
      return std::snprintf(out, room, "%gf",
                           static_cast<double>(static_cast<const float *>(data)[i]));
    case NC_DOUBLE:
      return std::snprintf(out, room, "%g", static_cast<const double *>(data)[i]);
    case NC_UBYTE:
      return std::snprintf(out, room, "%uUB", static_cast<const unsigned char *>(data)[i]);
    case NC_USHORT:
      return std::snprintf(out, room, "%huUS", static_cast<const unsigned short *>(data)[i]);
    case NC_UINT:
      return std::snprintf(out, room, "%uU", static_cast<const unsigned int *>(data)[i]);
    // Types without a case above, NC_STRING and the 64-bit integers among them, get this message
    // in place of a value. With two 11-character numbers it takes 54 characters, which still fits
    // the 64 bytes format_ncval reserves per value.
    default:
      return std::snprintf(out, room, "\tvalue of unknown type %d, nvals %d)", type,
                           static_cast<int>(len));
  }
}

}  // namespace

// Returns a block with a record for each dimension visible from the group, ancestors' included, or
// null if there are none. The block can therefore hold more records than the group's ndims, which
// counts only its own.
dim_nc_t *load_grpdims(int ncid) {
  int count = 0;
  // A null id array asks for the count alone; the last argument selects whether ancestors'
  // dimensions are included.
  nc_check(nc_inq_dimids(ncid, &count, nullptr, 1), kGrpDimCount);
  if (count < 1) return nullptr;
  int nown = 0;
  nc_check(nc_inq_dimids(ncid, &nown, nullptr, 0), kGrpDimCount);
  if (nown < 0) nown = 0;
  // One list: the visible ids, then the group's own.
  int *ids =
      alloc_records<int>(static_cast<size_t>(count) + static_cast<size_t>(nown), kGrpDimIdList);
  // Points into the same block, so freeing ids releases both lists.
  int *own = ids + count;
  nc_check(nc_inq_dimids(ncid, nullptr, ids, 1), kGrpDimIds);
  if (nown > 0) nc_check(nc_inq_dimids(ncid, nullptr, own, 0), kGrpDimIds);
  dim_nc_t *dims = alloc_records<dim_nc_t>(count, kGrpDimList);

  // The group's own dimensions first, then the ancestors', each in id order,
  // so that the first ndims records are the group's own.
  std::sort(ids, ids + count);
  // Both lists must be ascending, as the merge below moves through each of them only once.
  std::sort(own, own + nown);
  int k = 0;
  for (int i = 0; i < nown && k < count; i++) inq_dim(ncid, own[i], &dims[k++], kGrpDim);
  // Adds the visible ids that are not the group's own. With visible 0, 1, 2, 3 and own 1, 3, the
  // loop above stored 1, 3 and this one appends 0, 2.
  for (int i = 0, j = 0; i < count && k < count; i++) {
    while (j < nown && own[j] < ids[i]) j++;
    if (j < nown && own[j] == ids[i]) continue;
    inq_dim(ncid, ids[i], &dims[k++], kGrpDim);
  }
  std::free(ids);
  return dims;
}

// One free is enough, as the loader puts nothing separately allocated into these records.
void free_dims_nc(dim_nc_t *dims) { std::free(dims); }

// Serves variables and, with NC_GLOBAL as varid, the group itself. Attributes are numbered from 0,
// but their type, length and values are looked up by name, so the name has to be fetched first.
att_nc_t *load_atts_nc(int ncid, int varid) {
  int count = 0;
  nc_check(nc_inq_varnatts(ncid, varid, &count), kAttCount);
  if (count < 1) return nullptr;
  att_nc_t *atts = alloc_records<att_nc_t>(count, kAttList);
  for (int i = 0; i < count; i++) {
    att_nc_t *rec = &atts[i];
    nc_check(nc_inq_attname(ncid, varid, i, rec->name), kAttName);
    nc_check(nc_inq_att(ncid, varid, rec->name, &rec->type, &rec->len), kAttInq);
    size_t size = 0;
    nc_check(nc_inq_type(ncid, rec->type, nullptr, &size), kAttType);
    size_t nvals = rec->len;
    // Text attributes are stored without a terminator, so one extra element is reserved for the
    // NUL written below; rec->len keeps the stored length.
    if (rec->type == NC_CHAR && __builtin_add_overflow(nvals, 1, &nvals)) alloc_failed(kAttValues);
    size_t bytes = 0;
    if (__builtin_mul_overflow(nvals, size, &bytes)) alloc_failed(kAttValues);
    rec->data = alloc_bytes(bytes, kAttValues);
    nc_check(nc_get_att(ncid, varid, rec->name, rec->data), kAttGet);
    if (rec->type == NC_CHAR) static_cast<char *>(rec->data)[rec->len] = '\0';
  }
  return atts;
}

// natts must be the count the array was loaded with, or values are leaked or read past the end.
void free_atts_nc(att_nc_t *atts, int natts) {
  if (atts == nullptr) return;
  for (int i = 0; i < natts; i++) {
    if (atts[i].data == nullptr) continue;
    // The strings were allocated by netCDF and go back to it; the pointer array is then freed like
    // any other block.
    if (atts[i].type == NC_STRING) nc_free_string(atts[i].len, static_cast<char **>(atts[i].data));
    std::free(atts[i].data);
    atts[i].data = nullptr;
  }
  std::free(atts);
}

var_nc_t *load_vars_nc(int ncid) {
  int count = 0;
  nc_check(nc_inq_varids(ncid, &count, nullptr), kVarCount);
  if (count < 1) return nullptr;
  int *ids = alloc_records<int>(count, kVarIdList);
  nc_check(nc_inq_varids(ncid, nullptr, ids), kVarIds);
  var_nc_t *vars = alloc_records<var_nc_t>(count, kVarList);
  for (int i = 0; i < count; i++) {
    var_nc_t *rec = &vars[i];
    rec->ncid = ncid;
    rec->varid = ids[i];
    rec->data = nullptr;
    rec->dims = nullptr;
    nc_check(
        nc_inq_var(ncid, rec->varid, rec->name, &rec->type, &rec->ndims, rec->dimids, &rec->natts),
        kVarInq);
    if (rec->ndims > 0) {
      // Each variable has its own copies of its dimension records, in the order of dimids, so they
      // are freed independently of the group's list.
      dim_nc_t *dims = alloc_records<dim_nc_t>(rec->ndims, kVarDimList);
      for (int j = 0; j < rec->ndims; j++) inq_dim(ncid, rec->dimids[j], &dims[j], kVarDim);
      rec->dims = dims;
    }
    rec->atts = load_atts_nc(ncid, rec->varid);
  }
  std::free(ids);
  return vars;
}

void free_vars_nc(var_nc_t *vars, int nvars) {
  if (vars == nullptr) return;
  for (int i = 0; i < nvars; i++) {
    var_nc_t *rec = &vars[i];
    release_var_data(rec);  // before dims: the string count comes from them
    std::free(rec->dims);
    rec->dims = nullptr;
    free_atts_nc(rec->atts, rec->natts);
    rec->atts = nullptr;
  }
  std::free(vars);
}

// Reads the whole variable into var->data, which the record owns until the next read or
// free_vars_nc. Scalars are not read: they return 0 with data left as it was.
int readall_var(var_nc_t *var) {
  if (var == nullptr) {
    bw::fatal(stdout, "-E- readall_var - Hey, you passed in a NULL pointer.\n");
  }
  if (var->ndims <= 0) return 0;
  size_t size = 0;
  nc_check(nc_inq_type(var->ncid, var->type, nullptr, &size), kReadType);
  size_t count = 0;
  size_t bytes = 0;
  // For example, 3 by 4 doubles give a count of 12 and 96 bytes. Checking before the release below
  // means the old values are dropped only once the new size is known to be valid.
  if (!element_count(var, &count) || __builtin_mul_overflow(count, size, &bytes))
    alloc_failed(kReadValues);
  release_var_data(var);
  var->data = alloc_bytes(bytes, kReadValues);
  // Exactly the recorded extent: an unlimited dimension may have grown since
  // loading, and the block is sized for the lengths of then.
  size_t start[NC_MAX_VAR_DIMS] = {0};
  size_t edges[NC_MAX_VAR_DIMS];
  for (int j = 0; j < var->ndims; j++) edges[j] = var->dims[j].len;
  nc_check(nc_get_vara(var->ncid, var->varid, start, edges, var->data), kReadGet);
  return 0;
}

// The caller sets grp->ncid beforehand; every other field is filled here. Existing pointers are
// overwritten without being freed, so a group loaded before has to pass through free_grp_nc first.
int load_grp_nc(grp_nc_t *grp) {
  const int id = grp->ncid;
  nc_check(nc_inq_grpname(id, grp->name), kGrpName);
  nc_check(nc_inq(id, &grp->ndims, &grp->nvars, &grp->natts, nullptr), kGrpInq);
  grp->dims = load_grpdims(id);
  grp->atts = load_atts_nc(id, NC_GLOBAL);
  grp->vars = load_vars_nc(id);
  grp->ngrps = 0;
  nc_check(nc_inq_grps(id, &grp->ngrps, nullptr), kGrpCount);
  if (grp->ngrps < 1) {
    grp->grps = nullptr;
    return 0;
  }
  int *ids = alloc_records<int>(grp->ngrps, kGrpIdList);
  nc_check(nc_inq_grps(id, nullptr, ids), kGrpIds);
  grp->grps = alloc_records<grp_nc_t>(grp->ngrps, kGrpList);
  for (int i = 0; i < grp->ngrps; i++) {
    // The recursive call reads this id, so it must be set first.
    grp->grps[i].ncid = ids[i];
    load_grp_nc(&grp->grps[i]);
  }
  std::free(ids);
  return 0;
}

// Frees what the group holds but not the grp_nc_t itself, which belongs to the caller or to the
// parent's array. Pointers and counts are cleared, so a second call does nothing.
void free_grp_nc(grp_nc_t *grp) {
  if (grp == nullptr) return;
  free_dims_nc(grp->dims);
  grp->dims = nullptr;
  free_vars_nc(grp->vars, grp->nvars);
  grp->vars = nullptr;
  free_atts_nc(grp->atts, grp->natts);
  grp->atts = nullptr;
  // Children are emptied before the array that contains them is freed.
  for (int i = 0; i < grp->ngrps && grp->grps != nullptr; i++) free_grp_nc(&grp->grps[i]);
  std::free(grp->grps);
  grp->grps = nullptr;
  grp->ndims = grp->nvars = grp->natts = grp->ngrps = 0;
}

// Looks only in the direct subgroups of grp, not in grp itself or deeper levels. Although grp is
// passed by value, the result points into the shared arrays and stays valid until the tree is
// freed.
var_nc_t *find_var_byname_nc(const char *varname, const char *grpname, grp_nc_t grp) {
  for (int i = 0; i < grp.ngrps; i++) {
    const grp_nc_t &sub = grp.grps[i];
    if (std::strcmp(sub.name, grpname) != 0) continue;
    for (int j = 0; j < sub.nvars; j++)
      if (std::strcmp(sub.vars[j].name, varname) == 0) return &sub.vars[j];
    // The first subgroup with a matching name settles the search, even if it lacks the variable.
    return nullptr;
  }
  return nullptr;
}

// The status goes back to the caller without passing through nc_check, so a failed lookup has to
// be handled there; the same holds for find_varid_nc.
int find_dimid_nc(int ncid, int *dimid, const char *names[]) {
  return bw::find_first_id(ncid, names, nc_inq_dimid, dimid, NC_NOERR);
}

int find_varid_nc(int ncid, int *varid, const char *names[]) {
  return bw::find_first_id(ncid, names, nc_inq_varid, varid, NC_NOERR);
}

// Returns a new text that the caller must free. Characters come back in double quotes, other types
// as a comma-separated list; three ints 1, 2, 3 reserve 193 bytes and give "1, 2, 3".
char *format_ncval(void *data, nc_type type, size_t len) {
  if (type == NC_CHAR) {
    // The characters up to the first NUL, never beyond len: the caller's
    // block is only read.
    const char *chars = static_cast<const char *>(data);
    size_t n = 0;
    if (len > 0 && chars != nullptr) {
      const void *nul = std::memchr(chars, '\0', len);
      n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - chars) : len;
    }
    if (n > SIZE_MAX - 3) alloc_failed(kFormatChars);
    // The three extra bytes are two quotes and the NUL: "ab" followed by a NUL within len gives n
    // = 2 and a block of 5.
    char *text = static_cast<char *>(bw::xmalloc(n + 3));
    if (text == nullptr) alloc_failed(kFormatChars);
    text[0] = '"';
    if (n > 0) std::memcpy(text + 1, chars, n);
    text[n + 1] = '"';
    text[n + 2] = '\0';
    return text;
  }

  // 64 bytes hold any one value with its separator; one more byte keeps room
  // for the terminating NUL of an empty text.
  if (len > (SIZE_MAX - 1) / 64) alloc_failed(kFormatValues);
  const size_t cap = len * 64 + 1;
  char *text = static_cast<char *>(bw::xmalloc(cap));
  if (text == nullptr) alloc_failed(kFormatValues);
  char *p = text;
  char *const end = text + cap;
  *p = '\0';
  for (size_t i = 0; i < len; i++) {
    int w = format_value(p, static_cast<size_t>(end - p), data, type, i, len);
    if (w < 0 || w >= end - p) break;  // cannot happen within 64 bytes a value
    p += w;
    // The comma overwrites the NUL left by snprintf, so a new one follows the separator and the
    // text is terminated at every step.
    if (i + 1 < len) {
      *p++ = ',';
      *p++ = ' ';
      *p = '\0';
    }
  }
  return text;
}

// Given a group's ndims, this lists just its own dimensions, because load_grpdims puts them first.
void print_dims_nc(dim_nc_t *dims, int ndims) {
  for (int i = 0; i < ndims; i++)
    std::printf("\t%s = %llu ;\n", dims[i].name, static_cast<unsigned long long>(dims[i].len));
}

void print_atts_nc(att_nc_t *atts, int natts, const char *varname) {
  for (int i = 0; i < natts; i++) {
    // Empty attributes have no value to show and are left out of the listing.
    if (atts[i].len == 0) continue;
    char *text = format_ncval(atts[i].data, atts[i].type, atts[i].len);
    std::printf("\t\t%s:%s = %s ;\n", varname, atts[i].name, text);
    std::free(text);
  }
}

void print_vars_nc(var_nc_t *vars, int nvars) {
  for (int i = 0; i < nvars; i++) {
    const var_nc_t &v = vars[i];
    // Guards the table lookup, as user-defined types have codes beyond the table.
    if (v.type >= 0 && v.type < kNumTypeNames)
      std::printf("\t%s %s", typenames[v.type], v.name);
    else
      std::printf("\t%d %s", v.type, v.name);  // user-defined type: its code
    if (v.ndims > 0) {
      std::putchar('(');
      for (int j = 0; j < v.ndims; j++) {
        if (j > 0) std::fputs(", ", stdout);
        std::fputs(v.dims[j].name, stdout);
      }
      std::putchar(')');
    }
    std::fputs(" ;\n", stdout);
    print_atts_nc(v.atts, v.natts, v.name);
  }
}

void print_grp_nc(grp_nc_t grp) {
  std::printf("\ngroup: %s {\n", grp.name);
  if (grp.ndims > 0) {
    std::fputs("dimensions:\n", stdout);
    print_dims_nc(grp.dims, grp.ndims);
  }
  if (grp.nvars > 0) {
    std::fputs("variables:\n", stdout);
    print_vars_nc(grp.vars, grp.nvars);
  }
  if (grp.natts > 0) {
    std::fputs("\n// attributes:\n", stdout);
    // The empty variable name makes group attributes print as ":name = value".
    print_atts_nc(grp.atts, grp.natts, "");
  }
  // Subgroups are printed before the closing brace, so the listing nests as the tree does.
  for (int i = 0; i < grp.ngrps; i++) print_grp_nc(grp.grps[i]);
  std::printf("} // group %s\n\n", grp.name);
  std::fflush(stdout);
}
