/*
 * Forks the process, points the child's standard streams at two temporary files and turns the wait
 * status and file contents into a ChildResult. Files, unlike pipes, need no reader while the child
 * writes, so the parent waits first and reads afterwards.
 */
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

// With LeakSanitizer in the build, a child that ends through exit() would
// report the memory that a fatal path leaves behind by design.
extern "C" void __lsan_disable(void) __attribute__((weak));

namespace bwtest {
namespace {

std::string slurp(FILE *f) {
  std::string s;
  // The child wrote through the same open file description, so the offset stands at the end of its
  // output.
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

ChildResult RunInChild(const std::function<void()> &fn) {
  ChildResult r;
  // Text still buffered at the fork would be flushed again by the child into its capture.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  FILE *out = std::tmpfile();
  FILE *err = std::tmpfile();
  if (!out || !err) {
    r.err = "tmpfile failed";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    if (__lsan_disable) __lsan_disable();
    fn();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips the exit handlers inherited from the parent.
    std::_Exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
  r.out = slurp(out);
  r.err = slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

}  // namespace bwtest
