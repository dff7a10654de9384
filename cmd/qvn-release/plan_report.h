// The text that shows a download plan: per file, the strategy and bytes fetched, and the total.
#pragma once

#include <string>

#include "update/download_plan.h"
#include "update/release.h"

namespace qvn::release_tool {

// For example:
//   a player on v1.2.0 (serial 7) downloads 123456 of 6477447 bytes (1.9%) to get v1.3.0 (serial
//   8):
//     game.exe  copy                    0 of    1234567 bytes
//     game.pck  rebuild            123456 of    5242880 bytes, 2 of 80 chunks by range
std::string FormatPlan(const update::Release& from, const update::Release& to,
                       const update::DownloadPlan& plan);

// One line per file of `to` that is cut with other chunk sizes than the same file of `from`
// (its length or the manifest's room moved it to another average, or `from` was cut by another
// rule): all its cut points move, so a player downloads most of it once. For example:
//     game.pck: chunks now average about 290 KiB (v1.2.0: 512 KiB): cut anew, a larger download
//     this once
// Empty when every file keeps its sizes.
std::string FormatChunkSizeChanges(const update::Release& from, const update::Release& to);

// The file's line of a summary: its length, chunk count and mean chunk length, and hash.
std::string FormatFileLine(const update::File& file);

}  // namespace qvn::release_tool
