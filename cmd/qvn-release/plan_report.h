// The text that shows a download plan: per file, the strategy and bytes fetched, and the total.
#pragma once

#include <string>

#include "update/download_plan.h"
#include "update/release.h"

namespace qvn::release_tool {

// For example:
//   a player on v1.2.0 (serial 7) downloads 123456 of 6477447 bytes (1.9%) to get v1.3.0 (serial 8):
//     game.exe  copy                    0 of    1234567 bytes
//     game.pck  rebuild            123456 of    5242880 bytes, 2 of 80 chunks by range
std::string FormatPlan(const update::Release& from, const update::Release& to,
                       const update::DownloadPlan& plan);

}  // namespace qvn::release_tool
