#include "listing.h"

namespace bwcli {
namespace listing {

std::string write_json(const File &, bool) { return "{}\n"; }

}  // namespace listing
}  // namespace bwcli
