#include "tests/support/file_tree.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/path_text.h"

namespace qvn::testing {

std::vector<std::string> TreeListing(const std::filesystem::path& root,
                                     const std::filesystem::path& skip) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    const fs::path below_skip = skip.empty() ? fs::path("..") : path.lexically_relative(skip);
    if (!below_skip.empty() && *below_skip.begin() != "..") {
      if (it->is_directory(error) && !it->is_symlink(error)) it.disable_recursion_pending();
      continue;
    }
    std::string line = PathToUtf8(fs::relative(path, root, error));
    const fs::file_status status = fs::symlink_status(path, error);
    switch (status.type()) {
      case fs::file_type::symlink:
        line += " link " + PathToUtf8(fs::read_symlink(path, error));
        break;
      case fs::file_type::regular: {
        std::ifstream in(path, std::ios::binary);
        line += " file " + std::string(std::istreambuf_iterator<char>(in), {});
        break;
      }
      case fs::file_type::directory:
        line += " folder";
        break;
      default:
        line += " other";
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace qvn::testing
