// The global attributes the program stamps: the organisation settings of
// the build (the same set_global_attrs writes), the DOI pair, a history
// entry of the command line as typed, and date_created in one format.
#ifndef BRINDLEWICK_TOOLS_STAMP_ATTRS_H
#define BRINDLEWICK_TOOLS_STAMP_ATTRS_H

#include <string>
#include <vector>

namespace bwcli {

// The current UTC time as ISO 8601 with its zone: "2026-12-21T08:14:35Z".
// This is the program's one date_created format.
std::string utc_now();

// arg quoted as a POSIX shell reads it back: as it is when it holds only
// [A-Za-z0-9_@%+=:,./-], else in single quotes ('\'' for a quote), or as
// $'...' when it holds control characters, so an entry stays on one line.
std::string shell_quote(const std::string &arg);

// "WHEN: PROGRAM ARG ...": the program by its last path component, every
// other argument as typed (quoted by shell_quote).
std::string command_entry(int argc, char **argv, const std::string &when);

// Every attribute name a stamp may write (with --doi and --history).
std::vector<std::string> stamp_attribute_names();

struct StampPlan {
  std::string doi;                // "": no DOI pair
  std::string history_entry;      // "": no history entry
  std::string when;               // date_created
  std::vector<std::string> keep;  // names left as they are
};

// Opens the netCDF file at path for writing and stamps it by plan: the
// new history entry goes first, the older lines after it as they are; an
// attribute that already has the value is not rewritten. Returns one line
// per existing attribute whose value changed ("NAME changed from OLD to
// NEW"). A history that is not text is refused before anything is written.
// Failures end the process at once (status 1, "SHOWN: cause").
std::vector<std::string> stamp_attributes(const std::string &path, const std::string &shown,
                                          const StampPlan &plan);

// Rewrites a text date_created of the root group of the open file ncid in
// the program's format (keeping a stored terminating zero byte).
void restamp_date_created(int ncid, const std::string &when, const std::string &shown);

}  // namespace bwcli

#endif
