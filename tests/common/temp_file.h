// A file name for one test, in the test's temporary directory, removed with
// the object: the tests' one way to get a scratch file.
#ifndef SP_TESTS_COMMON_TEMP_FILE_H
#define SP_TESTS_COMMON_TEMP_FILE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

namespace sptest {

class TempFile {
 public:
  // The path holds the process id and a counter, so that tests running at
  // the same time, or one test asking twice, never share a file.
  explicit TempFile(const std::string &name) {
    static int counter;
    std::string dir = testing::TempDir();
    if (dir.empty() || dir.back() != '/') dir += '/';
    path_ = dir + "sp-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  const std::string &path() const { return path_; }
  const char *c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The path of a scratch file that is removed when the test program ends.
inline std::string scratch_file(const std::string &name) {
  static std::deque<TempFile> files;
  return files.emplace_back(name).path();
}

}  // namespace sptest

#endif
