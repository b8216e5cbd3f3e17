// The checker at the point where the reader defines the pending variable:
// what createNCDF and the storage lines write, against what the text says.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "template_checker.h"

namespace bwcli {
namespace check {
namespace {

// The value a number takes in a variable of the given type, as the library
// converts it (truncation toward zero and the low bits for integers).
double stored_as(nc_type type, double v) {
  if (type == NC_FLOAT) return static_cast<double>(static_cast<float>(v));
  if (type == NC_DOUBLE) return v;
  if (!std::isfinite(v)) return 0;
  // 18446744073709551616 is 2 to the power 64. fmod keeps the sign of v, so the magnitude of t
  // stays below that number and fits uint64_t, whereas casting a larger double directly would be
  // undefined.
  const double t = std::fmod(std::trunc(v), 18446744073709551616.0);
  // Negating the magnitude in unsigned arithmetic wraps to the two's complement pattern. -999
  // becomes 2^64 - 999, whose low 8 bits are 25, so a byte variable holds 25 and a ushort one
  // 64537.
  const uint64_t bits = t < 0 ? 0 - static_cast<uint64_t>(-t) : static_cast<uint64_t>(t);
  switch (type) {
    case NC_BYTE:
      return static_cast<int8_t>(bits);
    case NC_CHAR:
    case NC_UBYTE:
      return static_cast<uint8_t>(bits);
    case NC_SHORT:
      return static_cast<int16_t>(bits);
    case NC_USHORT:
      return static_cast<uint16_t>(bits);
    case NC_INT:
      return static_cast<int32_t>(bits);
    case NC_UINT:
      return static_cast<uint32_t>(bits);
    case NC_INT64:
      return static_cast<double>(static_cast<int64_t>(bits));
    default:
      return static_cast<double>(bits);
  }
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

// Runs at each line of the block that is not blank, not a comment and has no colon, and once more
// when the text ends, so the attribute lines after a declaration are known by then. long_name and
// units stay in texts for later variables; the flag texts are emptied here, after check_texts has
// looked at them.
void Checker::define(Pending &var, Texts &texts) {
  if (var.dims.empty()) return;  // not defined: its flag texts stay for the next one
  if (!var.nested_in.empty())
    note(var.line, "variable " + quote(var.name) + " of the nested group " + quote(var.nested_in) +
                       " is defined in group " + quote(group_));
  check_texts(var, texts);
  check_range(var, texts);
  check_stored_values(var);
  check_storage(var);
  texts.flag_values = Setting();
  texts.flag_meanings = Setting();
  // Defined once: a later line of the block cannot define it again.
  var.dims.clear();
}

// The own_ flags tell a text set since the declaration from one carried over from an earlier line.
void Checker::check_texts(const Pending &var, const Texts &texts) {
  const std::string v = quote(var.name);
  if (!var.own_lname && texts.lname.line)
    note(var.line, "variable " + v + " sets no long_name: it gets " + quote(texts.lname.value) +
                       " of line " + std::to_string(texts.lname.line));
  const bool has_range = var.high > var.low;
  // Units get lost in one case: the variable has a valid range but its type has none in the
  // dialect. check_range reports that loss, so no inherited units are claimed here.
  const bool units_written = var.type == nullptr || var.type->has_range || !has_range;
  if (!var.own_units && texts.units.line && !texts.units.value.empty() && units_written)
    note(var.line, "variable " + v + " sets no units: it gets " + quote(texts.units.value) +
                       " of line " + std::to_string(texts.units.line));
  // Flag texts are emptied only when a variable is defined, so any set
  // before this declaration belong to one that was not.
  for (const Setting *f : {&texts.flag_values, &texts.flag_meanings})
    if (f->line && f->line < var.line)
      note(var.line, "variable " + v + " gets the flag text " + quote(f->value) + " of line " +
                         std::to_string(f->line) + ", given before its declaration");
}

void Checker::check_range(const Pending &var, const Texts &texts) {
  const std::string v = quote(var.name);
  // Limits without a line count as 0, so a single line can form a range: valid_max = 10 alone
  // gives 0 to 10, and valid_min = -5 alone gives -5 to 0. The notes further down name the limit
  // that is filled in.
  const bool has_range = var.high > var.low;
  const size_t range_line = std::max(var.low_line, var.high_line);
  if (var.fill_line && !has_range)
    note(var.fill_line, "_FillValue of " + v +
                            " is not written: a fill value is written only "
                            "with a valid range (valid_max greater than valid_min)");
  if ((var.low_line || var.high_line) && !has_range)
    note(range_line, "valid_min and valid_max of " + v +
                         " is not written: valid_max must be greater "
                         "than valid_min");
  if (has_range && var.fill_line && var.fill == var.low)
    note(var.fill_line, "_FillValue of " + v + " is not written: it equals valid_min");
  const bool range_written = has_range && (var.type == nullptr || var.type->has_range);
  if (range_written && !var.low_line)
    note(range_line, "variable " + v + " has no valid_min line: valid_min is written as 0");
  if (range_written && !var.high_line)
    note(range_line, "variable " + v + " has no valid_max line: valid_max is written as 0");
  // With valid_min 0 the default fill of 0 equals it and is not written, so there is nothing to
  // report. With a range of 1 to 10 the fill value 0 does reach the file.
  if (has_range && !var.fill_line && var.low != 0)
    note(range_line, "variable " + v + " has no _FillValue line: it gets the fill value 0");
  if (has_range && var.type && !var.type->has_range)
    note(range_line, std::string("valid_min and valid_max of ") + v + " are not written: the " +
                         var.type->keyword + " type has no valid range in the dialect" +
                         (texts.units.value.empty() ? "" : ", and its units are lost too"));
}

// Numbers that the variable's type cannot hold as written.
void Checker::check_stored_values(const Pending &var) {
  // Without a range neither the fill value nor the limits are written. The negated form also
  // covers NaN, for which the comparison is false.
  if (!(var.high > var.low) || !var.type) return;
  struct Num {
    const char *name;
    double value;
    size_t line;
    bool written;
  };
  const Num nums[] = {{"_FillValue", var.fill, var.fill_line, var.fill != var.low},
                      {"valid_min", var.low, var.low_line, var.type->has_range},
                      {"valid_max", var.high, var.high_line, var.type->has_range}};
  for (const Num &n : nums) {
    if (!n.line || !n.written) continue;
    const double s = stored_as(var.type->type, n.value);
    // NaN differs from itself and needs its own test. Rounding in a float variable is accepted, as
    // 0.1 has no exact float; a result that is not finite still counts as changed unless the
    // template gave that same value.
    const bool same = s == n.value || (std::isnan(s) && std::isnan(n.value)) ||
                      (var.type->type == NC_FLOAT && std::isfinite(s));
    if (!same)
      note(n.line, std::string(n.name) + " " + number_text(n.value) + " of " + quote(var.name) +
                       " is stored as " + number_text(s) + " in a " + var.type->keyword +
                       " variable");
  }
}

// Returns whether the chunk sizes are applied.
bool Checker::check_chunks(const Pending &var) {
  if (!var.chunk_line) return false;
  const std::string v = quote(var.name);
  const size_t n = var.dims.size();
  std::string why;
  if (var.chunk_values > n)
    note(var.chunk_line, "_ChunkSizes of " + v + ": only the first " + std::to_string(n) + " of " +
                             std::to_string(var.chunk_values) + " values are used");
  if (var.chunk_values < n) {
    why = std::to_string(var.chunk_values) + " value" + (var.chunk_values == 1 ? "" : "s") +
          " for " + std::to_string(n) + " dimensions";
  } else if (!var.type) {
    return false;
  } else {
    // A double holds the product without integer wraparound. The limit is 2^32 - 1 bytes: a double
    // variable with chunks of 1024, 1024 and 512 needs 8 * 2^29 = 2^32 and is refused, while a
    // float one needs 2^31 and passes.
    double bytes = static_cast<double>(var.type->size);
    for (size_t i = 0; i < n && why.empty(); i++) {
      const Dim &d = dims_[var.dims[i]];
      // Length 0 marks an unlimited dimension, where any chunk size above 0 is accepted. The first
      // reason found ends the loop.
      if (var.chunks[i] == 0)
        why = "a chunk size is 0";
      else if (d.length != 0 && var.chunks[i] > d.length)
        why = "chunk size " + std::to_string(var.chunks[i]) + " is longer than dimension " +
              quote(d.name) + " (" + std::to_string(d.length) + ")";
      bytes *= static_cast<double>(var.chunks[i]);
    }
    if (why.empty() && bytes > 4294967295.0) why = "one chunk would exceed 4 GiB";
  }
  if (why.empty()) return true;
  note(var.chunk_line, "_ChunkSizes of " + v + " are not applied: " + why +
                           "; the variable keeps netCDF's default chunking");
  return false;
}

// "contiguous" is applied only where netCDF and ncgen keep it.
void Checker::check_storage(const Pending &var) {
  // Called before the early return because its notes are due even without a _Storage line. Chunk
  // sizes that are refused give false and so do not override "contiguous".
  const bool chunks = check_chunks(var);
  const auto layout = var.storage_lines.find(Attr::kStorage);
  if (layout == var.storage_lines.end() || var.storage.layout != NC_CONTIGUOUS) return;
  const bool unlimited =
      std::any_of(var.dims.begin(), var.dims.end(), [&](size_t i) { return dims_[i].length == 0; });
  std::string why;
  if (chunks)
    why = "the _ChunkSizes of line " + std::to_string(var.chunk_line) + " make it chunked";
  else if (var.storage.filters())
    why = "its filters (_DeflateLevel, _Shuffle, _Fletcher32) need chunks";
  else if (unlimited)
    why = "netCDF chunks a variable with an unlimited dimension";
  if (!why.empty())
    note(layout->second,
         "_Storage \"contiguous\" of " + quote(var.name) + " is not applied: " + why);
}

}  // namespace check
}  // namespace bwcli
