/* Writes what a template's storage lines ask of one variable (_Storage,
 * _DeflateLevel, _Shuffle, _Fletcher32, _Endianness, _NoFill) after
 * createNCDF has defined it with its chunk sizes. Internal: not installed. */
#ifndef BRINDLEWICK_TEMPLATE_STORAGE_H
#define BRINDLEWICK_TEMPLATE_STORAGE_H

#include "dialect.h"

namespace bw {
namespace cdl {

/* Applies request to variable name of group grpid, as ncgen does: a filter
 * (deflate, shuffle, Fletcher-32) or applied chunk sizes make the variable
 * chunked whatever _Storage says; "contiguous" is not applied to a variable
 * with an unlimited dimension (netCDF chunks it), "chunked" without chunk sizes takes netCDF's
 * default sizes. Settings the reader could not read (kBad) are not applied.
 * A netCDF refusal prints "-E- src/storage.cpp <location>: <reason> for
 * <name>" on stdout and ends the process with status 1. */
void apply_storage(int grpid, const std::string &name, const StorageRequest &request);

}  // namespace cdl
}  // namespace bw

#endif
