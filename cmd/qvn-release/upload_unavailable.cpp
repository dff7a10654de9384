// qvn-release upload where the tool is built without libcurl (the Windows build): the command
// exists and says where to run it.
#include "cmd/qvn-release/s3_upload.h"

namespace qvn::release_tool {

Result<std::string> Upload(const UploadOptions&) {
  return Fail("this build of qvn-release cannot upload to S3: run upload with the Linux build");
}

}  // namespace qvn::release_tool
