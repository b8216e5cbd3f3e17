// The listings of a file's structure read by read_file (structure.h): CDL
// as ncdump -h writes it, JSON, and a template in the dialect of create.
#ifndef BRINDLEWICK_TOOLS_LIST_LISTING_H
#define BRINDLEWICK_TOOLS_LIST_LISTING_H

#include <string>
#include <vector>

#include "structure.h"

namespace bwcli {
namespace listing {

// The CDL text ncdump -h gives (with storage: ncdump -hs), but with every
// number in the fewest digits that read back to the same value (ncdump's
// own digits wherever they do). Listing a group below the root gives that
// group's block as it stands in the whole listing, without indentation.
std::string write_cdl(const File &f, bool storage);

// The structure as one JSON document (the schema is docs/list-json.md).
std::string write_json(const File &f, bool storage);

// A template that create turns into the same structure as far as its
// dialect reaches; every part it cannot express is added to notes as
// "LINE: what is lost" (LINE: the template line it belongs to, 0 for the
// file as a whole).
std::string write_template(const File &f, std::vector<std::string> *notes);

// Formatting shared by the writers.
// One attribute as its CDL line says it ("units = \"K\" ;" with the
// variable's name before the colon), on one line.
std::string cdl_attribute(const File &f, const std::string &var, const Attribute &a);
// "chunked", "contiguous", "compact", or "virtual" for any other layout.
const char *layout_name(int layout);
// A name as CDL writes it: special characters escaped with a backslash, a
// leading digit escaped, control characters as \%XX.
std::string cdl_name(const std::string &name);
// A text as a CDL string body (no quotes): \n, \t, \", \\ and friends;
// other control characters as \ooo.
std::string cdl_escape(const std::string &text);
// The shortest of precision digits or more (up to 9 or 17) that read back
// to v, in C's %#g form with trailing zeros dropped ("6378137.", "1.e+300").
std::string real_text(double v, bool single, bool keep_point);

}  // namespace listing
}  // namespace bwcli

#endif
