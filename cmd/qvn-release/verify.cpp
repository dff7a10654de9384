#include "cmd/qvn-release/verify.h"

#include "cmd/qvn-release/manifest_file.h"
#include "platform/path_text.h"
#include "update/integrity.h"
#include "update/launcher_release.h"
#include "update/manifest.h"
#include "update/release_json.h"

namespace qvn::release_tool {
namespace {

// What the document says it is, before anything of it is trusted: the launcher's reader for a
// payload that names the launcher kind, with the one file name it lists if that is a launcher's
// name, the game's reader for anything else. The reader then checks the signature and every
// rule, so a document that lies about its kind fails there.
Result<update::Release> ReadEitherKind(const std::string& document, const VerifyOptions& options,
                                       bool& launcher) {
  std::string name = "launcher.exe";
  launcher = false;
  if (auto envelope = update::DecodeEnvelope(document)) {
    auto peek = update::DecodeRelease(std::string_view(
        reinterpret_cast<const char*>(envelope->Payload.data()), envelope->Payload.size()));
    if (peek && peek->Kind == update::kLauncherKind) {
      launcher = true;
      if (peek->Files.size() == 1 && peek->Files[0].Name == "launcher") name = "launcher";
    }
  }
  if (launcher) {
    return update::ReadLauncherManifest(document, options.key, name, options.check_expiry);
  }
  return update::ReadManifest(document, options.key, options.check_expiry);
}

}  // namespace

Result<std::string> Verify(const VerifyOptions& options) {
  const std::string name = PathToUtf8(options.manifest);
  auto document = ReadManifestFile(options.manifest);
  if (!document) return Fail(document.error());
  bool launcher = false;
  auto release = ReadEitherKind(*document, options, launcher);
  if (!release) {
    return Fail(name + " does not pass the launcher's checks:\n" + release.error().message());
  }

  std::string summary = name + ": " + (launcher ? "launcher v" : "v") + release->Version +
                        ", serial " + std::to_string(release->Serial) + ", expires " +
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
