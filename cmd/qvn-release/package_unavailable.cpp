// qvn-release package where the tool is built without libzip (the Windows build): the command
// exists and says where to run it.
#include "cmd/qvn-release/package.h"

namespace qvn::release_tool {

Result<std::string> Package(const PackageOptions&) {
  return Fail("this build of qvn-release cannot write ZIP files: run package with the Linux build");
}

}  // namespace qvn::release_tool
