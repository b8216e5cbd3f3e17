#include "global_attrs.h"

#include <cstring>
#include <ctime>
#include <vector>

// After <cstring>: the POSIX basename, not the GNU one.
#include <libgen.h>

#include "timeutils.h"

namespace bw {
// Source of the current time for "date_created"; tests replace it.
double (*attrs_clock)(void) = time_now;
}  // namespace bw

namespace {

// POSIX basename may write into its argument, so it works on a copy.
std::string last_component(const char *path) {
  std::vector<char> copy(path, path + std::strlen(path) + 1);
  return basename(copy.data());
}

void put_text(const netCDF::NcFile &file, const char *name, const std::string &value) {
  file.putAtt(name, value);
}

}  // namespace

std::string call_sequence(int argc, char *argv[]) {
  char stamp[80];
  std::time_t now = std::time(nullptr);
  std::tm utc;
  if (gmtime_r(&now, &utc) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%XZ", &utc) == 0)
    stamp[0] = '\0';
  std::string entry = stamp;
  entry += ":";
  for (int i = 0; i < argc; i++) {
    entry += " ";
    entry += last_component(argv[i]);
  }
  return entry;
}

std::string get_history(netCDF::NcFile *file) {
  std::string history;
  netCDF::NcGroupAtt att = file->getAtt("history");
  if (!att.isNull()) {
    // Read into a buffer of our own: NcAtt's string reader leaks when the
    // read fails, and a buffer sized in characters fits text only.
    if (att.getType().getTypeClass() != netCDF::NcType::nc_CHAR)
      throw netCDF::exceptions::NcChar("attribute history is not text", __FILE__, __LINE__);
    history.resize(att.getAttLength());
    if (!history.empty()) att.getValues(&history[0]);
  }
  // A history stored with its C terminator would otherwise end up inside
  // the next entry.
  while (!history.empty() && history.back() == '\0') history.pop_back();
  if (!history.empty()) history += "; ";
  return history;
}

void set_global_attrs(std::string filename, std::string history, std::string doi) {
  netCDF::NcFile file(filename, netCDF::NcFile::write);
  put_text(file, "institution", BW_INSTITUTION);
  put_text(file, "license", BW_LICENSE_URL);
  put_text(file, "project", BW_PROJECT);
  put_text(file, "naming_authority", BW_NAMING_AUTHORITY);
  put_text(file, "creator_name", BW_CREATOR_NAME);
  put_text(file, "creator_email", BW_CREATOR_EMAIL);
  put_text(file, "creator_url", BW_CREATOR_URL);
  put_text(file, "publisher_name", BW_PUBLISHER_NAME);
  put_text(file, "publisher_email", BW_CREATOR_EMAIL);
  put_text(file, "publisher_url", BW_CREATOR_URL);
  put_text(file, "keywords_vocabulary", BW_KEYWORDS_VOCABULARY);
  put_text(file, "Conventions", "CF-1.8 ACDD-1.3");
  put_text(file, "standard_name_vocabulary", "CF Standard Name Table v79");
  if (!doi.empty()) {
    put_text(file, "identifier_product_doi_authority", BW_DOI_AUTHORITY);
    put_text(file, "identifier_product_doi", doi);
  }
  if (!history.empty()) put_text(file, "history", history);
  const char *created = format_time_iso(bw::attrs_clock(), 'G');
  if (created == nullptr)
    throw netCDF::exceptions::NcException("current time cannot be formatted for date_created",
                                          __FILE__, __LINE__);
  put_text(file, "date_created", std::string(created));
  file.close();
}
