#include "cmd/qvn-release/verify.h"

#include "cmd/qvn-release/manifest_file.h"
#include "platform/path_text.h"
#include "update/integrity.h"
#include "update/manifest.h"

namespace qvn::release_tool {

Result<std::string> Verify(const VerifyOptions& options) {
  const std::string name = PathToUtf8(options.manifest);
  auto document = ReadManifestFile(options.manifest);
  if (!document) return Fail(document.error());
  auto release = update::ReadManifest(*document, options.key, options.check_expiry);
  if (!release) {
    return Fail(name + " does not pass the launcher's checks:\n" + release.error().message());
  }

  std::string summary = name + ": v" + release->Version + ", serial " +
                        std::to_string(release->Serial) + ", expires " +
                        update::FormatTimestamp(release->Expires) + ", signature valid";
  if (!options.build.empty()) {
    for (const update::File& file : release->Files) {
      if (auto checked = update::CheckFile(options.build / PathFromUtf8(file.Name), file);
          !checked) {
        return Fail("the build in " + PathToUtf8(options.build) + " does not match " + name +
                    ":\n" + checked.error().message());
      }
    }
    summary += "; the build in " + PathToUtf8(options.build) + " matches it";
  }
  return summary + "\n";
}

}  // namespace qvn::release_tool
