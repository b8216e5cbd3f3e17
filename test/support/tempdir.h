// A fresh temporary folder per test, removed with everything in it.
#ifndef BRINDLEWICK_TEST_TEMPDIR_H
#define BRINDLEWICK_TEST_TEMPDIR_H

#include <gtest/gtest.h>

#include <string>

namespace bwtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fixture giving each test its own TempDir as tmp.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

// Writes text to path (overwriting); returns path.
std::string WriteFile(const std::string &path, const std::string &text);
std::string ReadFile(const std::string &path);

// Runs a shell command, returns its exit status and captures stdout.
int RunCommand(const std::string &cmd, std::string *out = nullptr);

// Folder of the committed test data (test/data).
std::string DataDir();

}  // namespace bwtest

#endif
