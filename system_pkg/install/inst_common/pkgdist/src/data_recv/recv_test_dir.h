// A scratch directory for tests on real files, removed with its contents.
#ifndef PKGDIST_DATA_RECV_TEST_DIR_H
#define PKGDIST_DATA_RECV_TEST_DIR_H
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pkgdist::data_recv::testing {

// Owns one directory for the life of the object. It cannot be copied, as two owners would both
// remove it.
class TestDir {
 public:
  TestDir() {
    char tmpl[] = "/tmp/pkgdist-recv.XXXXXX";
    // mkdtemp writes the unique name over the X's, so the template must be a writable array.
    if (mkdtemp(tmpl) == nullptr) abort();
    path_ = tmpl;
  }
  ~TestDir() {
    // With an error code, remove_all reports failure without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir &) = delete;
  TestDir &operator=(const TestDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &content) {
  // The temporary stream closes at the end of this statement, so the content can be read back at
  // once.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pkgdist::data_recv::testing
#endif
