// The temporary outputs of this process, kept where exit and signal handlers
// can remove them, and those that a killed writer left behind.
#ifndef BRINDLEWICK_TOOLS_TEMP_CLEANUP_H
#define BRINDLEWICK_TOOLS_TEMP_CLEANUP_H

#include <string>

namespace bwcli {

// Installs, once, an exit handler and a handler for every signal whose
// default action ends the process (not those already ignored) that remove
// the registered temporary files, then let the signal take its course (the
// handler that was there before, if any, runs next).
void install_temp_cleanup();

// Registers the file name in the folder open as dirfd; returns its slot.
// Ends with status 1 when too many are registered at once.
int register_temp(int dirfd, const std::string &name);

// Forgets a slot (the file was renamed or removed); -1 is ignored.
void unregister_temp(int slot);

// Removes every registered file (relative to its folder's descriptor, so a
// renamed folder makes no difference). Async-signal-safe.
void remove_temps();

// True when name is a temporary file name of ours for base:
// ".BASE.XXXXXX.tmp", six letters or digits in the middle.
bool is_temp_name_of(const std::string &name, const std::string &base);

// Removes, in the folder open as dirfd, the temporary files of base whose
// writer is gone: a writer holds an open-file-description lock on its file
// as long as it lives, so a file nobody holds locked is stale.
void remove_stale_temps(int dirfd, const std::string &base);

}  // namespace bwcli

#endif
