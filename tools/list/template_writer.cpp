#include "listing.h"

namespace bwcli {
namespace listing {

std::string write_template(const File &, std::vector<std::string> *) { return ""; }

}  // namespace listing
}  // namespace bwcli
