// What a player on one release fetches to update to another: the strategy for each file, where
// each chunk of a rebuilt file comes from, and the bytes taken from the server. Client::Stage
// carries out this plan, and `qvn-release diff` reports it, so the two cannot disagree.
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
  std::string name;  // the next release's file name
  Strategy strategy = Strategy::kWhole;
  std::int64_t file_bytes = 0;     // the next file's length
  std::int64_t fetched_bytes = 0;  // bytes taken from the server
  std::size_t chunks = 0;          // chunks of the next file
  std::size_t fetched_chunks = 0;  // of those, fetched by range (rebuild only)
  // Rebuild only: for each chunk of the next file, in order, the offset in the installed file
  // of the chunk with the same Bytes and Hash (its last occurrence), or kFetched.
  std::vector<std::int64_t> sources;
};

// A chunk that the installed file does not hold: fetched by range.
inline constexpr std::int64_t kFetched = -1;

struct DownloadPlan {
  std::vector<FilePlan> files;  // in the next release's order

  std::int64_t fetched_bytes() const;  // the sum over the files
  std::int64_t file_bytes() const;     // the whole release's length
};

// The plan for a player whose installed build is `current` updating to `next` (an empty
// `current`: no installed build). Files are paired by position (a missing partner is an empty
// entry); a file whose hash text equals its partner's is copied; else, when both have chunks,
// it is rebuilt, fetching one range per chunk of `next` whose (Bytes, Hash) appears nowhere in
// the partner's chunk list (each occurrence of a repeated chunk fetched again); else it is
// downloaded whole. The counts hold when the installed files are intact: Stage falls back to a
// whole download where a copy or a reused chunk does not verify. Neither release is
// validated; Stage refuses a `next` that fails validate().
DownloadPlan PlanDownload(const Release& current, const Release& next);

}  // namespace qvn::update
