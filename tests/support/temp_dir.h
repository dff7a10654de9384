// A fresh temporary directory for one test, removed with its tree at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"
#include "platform/self.h"

namespace qvn::testing {

class TempDir {
 public:
  // `name_part` goes into the folder's name, so tests can put spaces or non-ASCII letters into
  // the paths they exercise.
  explicit TempDir(std::string_view name_part = "qvn-test") {
    static std::atomic<int> counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ =
        TemporaryDirectory() / PathFromUtf8(std::string(name_part) + "-" + std::to_string(stamp) +
                                            "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / PathFromUtf8(name);
  }

 private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << PathToUtf8(path);
}

// Read in blocks: launcher programs of sanitizer builds are tens of MiB, too many to read one
// character at a time.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// The last element of a path as UTF-8 text.
inline std::string PathName(const std::filesystem::path& path) {
  return PathToUtf8(path.filename());
}

}  // namespace qvn::testing
