// Runs a function in a forked child with stdout and stderr captured apart.
#ifndef BRINDLEWICK_TEST_CHILD_H
#define BRINDLEWICK_TEST_CHILD_H

#include <functional>
#include <string>

namespace bwtest {

struct ChildResult {
  bool exited = false;  // ended through exit (or returned from fn)
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;      // everything written to stdout
  std::string err;      // everything written to stderr
};

// Forks; the child runs fn with its stdout and stderr redirected into
// temporary files and exits with status 0 when fn returns (after flushing
// both streams). The parent waits and returns what happened.
ChildResult RunInChild(const std::function<void()> &fn);

}  // namespace bwtest

#endif
