/*
 * Builds one text report from two decoded manifests: the new release's files, then the download
 * plan, then the chunk size changes.
 */
#include "cmd/qvn-release/diff.h"

#include "cmd/qvn-release/manifest_file.h"
#include "cmd/qvn-release/plan_report.h"
#include "update/download_plan.h"

namespace qvn::release_tool {

Result<std::string> Diff(const DiffOptions& options) {
  auto from = DecodeManifestFile(options.old_manifest);
  if (!from) return Fail(from.error());
  auto to = DecodeManifestFile(options.new_manifest);
  if (!to) return Fail(to.error());
  std::string text;
  // Files found only in the old release get no line here.
  for (const update::File& file : to->Files) text += FormatFileLine(file);
  return text + FormatPlan(*from, *to, update::PlanDownload(*from, *to)) +
         FormatChunkSizeChanges(*from, *to);
}

}  // namespace qvn::release_tool
