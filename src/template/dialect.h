/* The tables of the template dialect (docs/templates.md): the type keywords
 * with their netCDF types, the attribute names the reader takes with their
 * value forms, the chunk-size and storage values, the dimension-list split
 * and the lines that close a group block. The reader (cdl_utils.cpp) and the
 * program's checker (tools/template_check*.cpp) both use these, so that the
 * checker foresees exactly what the reader does. Header-only, netCDF's
 * constants only: the checker calls no netCDF function.
 * Internal: not installed. */
#ifndef BRINDLEWICK_DIALECT_H
#define BRINDLEWICK_DIALECT_H

#include <netcdf.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cdl_lines.h"

namespace bw {
namespace cdl {

struct TypeKeyword {
  const char *keyword;
  nc_type type;
  size_t size;     // bytes of one value
  bool has_range;  // createNCDF writes a valid range (and units with it)
};

// Compared in this order; "long" and "real" are CDL's older names.
inline constexpr TypeKeyword kTypeKeywords[] = {
    {"char", NC_CHAR, 1, false},     {"byte", NC_BYTE, 1, true},     {"short", NC_SHORT, 2, true},
    {"int", NC_INT, 4, true},        {"long", NC_INT, 4, true},      {"float", NC_FLOAT, 4, true},
    {"real", NC_FLOAT, 4, true},     {"double", NC_DOUBLE, 8, true}, {"ubyte", NC_UBYTE, 1, true},
    {"ushort", NC_USHORT, 2, false}, {"uint", NC_UINT, 4, false},    {"int64", NC_INT64, 8, false},
    {"uint64", NC_UINT64, 8, false},
};

// The keyword's entry, or nullptr for a word that is no type keyword.
inline const TypeKeyword *find_type(const std::string &word) {
  for (const TypeKeyword &t : kTypeKeywords)
    if (word == t.keyword) return &t;
  return nullptr;
}

// The attributes of a variables section that the reader takes.
enum class Attr {
  kLongName,
  kUnits,
  kFlagValues,
  kFlagMeanings,
  kFillValue,
  kValidMin,
  kValidMax,
  kChunkSizes,
  kStorage,
  kDeflateLevel,
  kShuffle,
  kFletcher32,
  kEndianness,
  kNoFill,
};

enum class Form {
  kText,     // quoted text
  kNumber,   // a decimal number
  kCounts,   // comma-separated counts
  kSetting,  // a storage setting: a quoted word or a bare number
};

struct DialectAttribute {
  const char *name;
  Attr attr;
  Form form;
};

inline constexpr DialectAttribute kAttributes[] = {
    {"long_name", Attr::kLongName, Form::kText},
    {"units", Attr::kUnits, Form::kText},
    {"flag_values", Attr::kFlagValues, Form::kText},
    {"flag_meanings", Attr::kFlagMeanings, Form::kText},
    {"_FillValue", Attr::kFillValue, Form::kNumber},
    {"valid_min", Attr::kValidMin, Form::kNumber},
    {"valid_max", Attr::kValidMax, Form::kNumber},
    {"_ChunkSizes", Attr::kChunkSizes, Form::kCounts},
    {"_Storage", Attr::kStorage, Form::kSetting},
    {"_DeflateLevel", Attr::kDeflateLevel, Form::kNumber},
    {"_Shuffle", Attr::kShuffle, Form::kSetting},
    {"_Fletcher32", Attr::kFletcher32, Form::kSetting},
    {"_Endianness", Attr::kEndianness, Form::kSetting},
    {"_NoFill", Attr::kNoFill, Form::kSetting},
};

inline const DialectAttribute *find_attribute(const std::string &name) {
  for (const DialectAttribute &a : kAttributes)
    if (name == a.name) return &a;
  return nullptr;
}

// netCDF's own attributes of the root group, which `ncdump -s` shows: the
// library keeps them itself and refuses to have them written.
inline bool is_reserved_global(const std::string &name) {
  return name == "_NCProperties" || name == "_SuperblockVersion" || name == "_IsNetcdf4" ||
         name == "_Format";
}

// ---------------------------------------------------------------------------
// Declarations

// The variable name of a declaration line: the characters after the last
// blank before the first "(", up to it.
inline std::string declared_name(const std::string &line) {
  const size_t paren = line.find('(');
  const size_t end = paren == std::string::npos ? line.size() : paren;
  const size_t blank = end == 0 ? std::string::npos : line.rfind(' ', end - 1);
  const size_t start = blank == std::string::npos ? 0 : blank + 1;
  return line.substr(start, end - start);
}

// The dimension list of a declaration line: the text after its first "(",
// the whole line when it has none.
inline std::string dimension_list(const std::string &line) {
  const size_t paren = line.find('(');
  return paren == std::string::npos ? line : line.substr(paren + 1);
}

// Splits a dimension list into names separated by "," and closed by ")",
// each the first word of its piece, and calls name_found(name) for each
// one that is not empty, in order. Returns false when the list has neither
// a "," nor a ")" left to end it (after the names before that point).
template <class NameFound>
bool split_dimension_list(const std::string &list, NameFound name_found) {
  constexpr size_t npos = std::string::npos;
  size_t start = 0;
  for (;;) {
    size_t sep = list.find(',', start);
    if (sep == npos) sep = list.find(')');
    const std::string piece =
        sep == npos || sep < start ? list.substr(start) : list.substr(start, sep - start);
    const std::string name = first_word(piece);
    if (!name.empty()) name_found(name);
    if (sep == npos) return false;
    if (list[sep] == ')') return true;
    start = sep + 1;
  }
}

// Whether a declaration line's dimension list can be read to its end.
inline bool dimension_list_ends(const std::string &line) {
  return split_dimension_list(dimension_list(line), [](const std::string &) {});
}

// ---------------------------------------------------------------------------
// Group blocks

inline constexpr char kClosing[] = "} // group";

// A closing line starts with "} // group" at column 0, or after blanks and
// tabs as ncdump indents it, provided the indented line would not read as a
// declaration: its dimension list has no ")" to end it.
inline bool is_closing_line(const std::string &line) {
  if (starts_with(line, kClosing)) return true;
  const size_t p = line.find_first_not_of(" \t");
  if (p == 0 || p == std::string::npos || line.compare(p, sizeof kClosing - 1, kClosing) != 0)
    return false;
  return !dimension_list_ends(line);
}

// A group line inside a variables section (groups do not nest: its lines
// are read into the enclosing block).
inline bool is_nested_group_line(const std::string &line) {
  return starts_with(first_word(line), "group:");
}

// ---------------------------------------------------------------------------
// Values

// Chunk sizes for n dimensions: the first after the "=", each further one
// after the next comma. Sizes the line does not give are 0. Returns how many
// values the line gives.
inline size_t read_chunk_sizes(const std::string &line, std::vector<size_t> &chunks) {
  constexpr size_t npos = std::string::npos;
  const size_t value = line.find('=') + 1;
  size_t given = 1;
  for (size_t c = line.find(',', value); c != npos; c = line.find(',', c + 1)) given++;
  size_t pos = value;
  size_t sep = line.find(',');
  for (size_t i = 0; i < chunks.size(); i++) {
    if (pos == npos) {
      chunks[i] = 0;
      continue;
    }
    chunks[i] = static_cast<size_t>(read_count(line, pos, SIZE_MAX));
    pos = sep == npos ? npos : sep + 1;
    if (sep != npos) sep = line.find(',', sep + 1);
  }
  return given;
}

// The word a storage setting gives: its quoted text when the line has a
// double quote, otherwise the first word after the "=" without a ";".
inline std::string setting_word(const std::string &line) {
  if (line.find('"') != std::string::npos) return quoted_text(line);
  std::string w = first_word(line, line.find('=') + 1);
  const size_t semi = w.find(';');
  return semi == std::string::npos ? w : w.substr(0, semi);
}

// A setting's value: kUnset when no line gives it, kBad when its line does
// not hold a value the reader takes.
inline constexpr int kUnset = -1;
inline constexpr int kBad = -2;

// "true" or "1", "false" or "0" (as ncdump writes and ncgen reads them).
inline int read_truth(const std::string &line) {
  const std::string w = setting_word(line);
  if (w == "true" || w == "1") return 1;
  if (w == "false" || w == "0") return 0;
  return kBad;
}

// NC_ENDIAN_LITTLE or NC_ENDIAN_BIG for "little" or "big".
inline int read_endianness(const std::string &line) {
  const std::string w = setting_word(line);
  if (w == "little") return NC_ENDIAN_LITTLE;
  if (w == "big") return NC_ENDIAN_BIG;
  return kBad;
}

// NC_CONTIGUOUS or NC_CHUNKED for "contiguous" or "chunked".
inline int read_layout(const std::string &line) {
  const std::string w = setting_word(line);
  if (w == "contiguous") return NC_CONTIGUOUS;
  if (w == "chunked") return NC_CHUNKED;
  return kBad;
}

// A deflate level: a whole number up to 9 (0 or below: no deflation).
inline int read_deflate_level(const std::string &line) {
  double v = 0;
  if (!read_number(line, line.find('=') + 1, &v) || v != std::trunc(v) || v > 9) return kBad;
  return v < 0 ? 0 : static_cast<int>(v);
}

// What the storage lines of one variable ask for.
struct StorageRequest {
  int layout = kUnset;      // NC_CONTIGUOUS, NC_CHUNKED
  int deflate = kUnset;     // level 0 to 9
  int shuffle = kUnset;     // 0, 1
  int fletcher32 = kUnset;  // 0, 1
  int endianness = kUnset;  // NC_ENDIAN_LITTLE, NC_ENDIAN_BIG
  int no_fill = kUnset;     // 0, 1

  // Whether any filter is asked for, which needs a chunked layout.
  bool filters() const { return deflate > 0 || shuffle == 1 || fletcher32 == 1; }
};

// Reads one storage line other than _ChunkSizes into request.
inline void read_storage(Attr a, const std::string &line, StorageRequest &request) {
  switch (a) {
    case Attr::kStorage:
      request.layout = read_layout(line);
      break;
    case Attr::kDeflateLevel:
      request.deflate = read_deflate_level(line);
      break;
    case Attr::kShuffle:
      request.shuffle = read_truth(line);
      break;
    case Attr::kFletcher32:
      request.fletcher32 = read_truth(line);
      break;
    case Attr::kEndianness:
      request.endianness = read_endianness(line);
      break;
    case Attr::kNoFill:
      request.no_fill = read_truth(line);
      break;
    default:
      break;
  }
}

}  // namespace cdl
}  // namespace bw

#endif
