// What a player on one release fetches to update to another: the strategy Client::Stage picks
// for each file and the bytes it takes from the server, predicted from the two releases alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/release.h"

namespace qvn::update {

enum class Strategy {
  kCopy,     // the installed file has the same hash: copied, nothing fetched
  kRebuild,  // both files have chunks: the missing chunks are fetched by range
  kWhole,    // nothing to build from: the whole file is fetched
};

// "copy", "rebuild" or "whole download".
const char* StrategyName(Strategy strategy);

struct FilePlan {
  std::string name;            // the next release's file name
  Strategy strategy = Strategy::kWhole;
  std::int64_t file_bytes = 0;    // the next file's length
  std::int64_t fetched_bytes = 0;  // bytes taken from the server
  std::size_t chunks = 0;         // chunks of the next file
  std::size_t fetched_chunks = 0;  // of those, fetched by range (rebuild only)
};

struct DownloadPlan {
  std::vector<FilePlan> files;  // in the next release's order

  std::int64_t fetched_bytes() const;  // the sum over the files
  std::int64_t file_bytes() const;     // the whole release's length
};

// The plan of Stage for a player whose installed build is `current`, intact on disk, updating
// to `next`. The rules are Stage's: files are paired by position (a missing partner is an empty
// entry); a file whose hash text equals its partner's is copied; else, when both have chunks,
// it is rebuilt, fetching one range per chunk of `next` whose (Bytes, Hash) appears nowhere in
// the partner's chunk list (each occurrence of a repeated chunk fetched again); else it is
// downloaded whole. Neither release is validated; Stage refuses a `next` that fails validate().
DownloadPlan PlanDownload(const Release& current, const Release& next);

}  // namespace qvn::update
