// The download plan, made from the two releases' records alone. With the installed files intact
// every copy and every reused chunk verifies, and every range nginx sends matches, so Stage
// needs no fallback and fetches exactly what the plan counts.
#include "update/download_plan.h"

#include <map>
#include <utility>

namespace qvn::update {

const char* StrategyName(Strategy strategy) {
  switch (strategy) {
    case Strategy::kCopy:
      return "copy";
    case Strategy::kRebuild:
      return "rebuild";
    case Strategy::kWhole:
      return "whole download";
  }
  return "whole download";
}

std::int64_t DownloadPlan::fetched_bytes() const {
  std::int64_t sum = 0;
  for (const FilePlan& file : files) sum += file.fetched_bytes;
  return sum;
}

std::int64_t DownloadPlan::file_bytes() const {
  std::int64_t sum = 0;
  for (const FilePlan& file : files) sum += file.file_bytes;
  return sum;
}

DownloadPlan PlanDownload(const Release& current, const Release& next) {
  DownloadPlan plan;
  for (std::size_t i = 0; i < next.Files.size(); ++i) {
    const File& entry = next.Files[i];
    const File local = i < current.Files.size() ? current.Files[i] : File{};
    FilePlan file{entry.Name, Strategy::kWhole, entry.Bytes, entry.Bytes, entry.Chunks.size(), 0,
                  {}};
    if (local.Hash == entry.Hash) {
      file.strategy = Strategy::kCopy;
      file.fetched_bytes = 0;
    } else if (!local.Chunks.empty() && !entry.Chunks.empty()) {
      // Reuse is by content: a chunk is found wherever it lies in the installed file, and a
      // repeated one at its last occurrence.
      std::map<std::pair<std::int64_t, std::string>, std::int64_t> held;
      std::int64_t offset = 0;
      for (const Chunk& chunk : local.Chunks) {
        held[{chunk.Bytes, chunk.Hash}] = offset;
        offset += chunk.Bytes;
      }
      file.strategy = Strategy::kRebuild;
      file.fetched_bytes = 0;
      file.sources.reserve(entry.Chunks.size());
      for (const Chunk& chunk : entry.Chunks) {
        auto found = held.find({chunk.Bytes, chunk.Hash});
        file.sources.push_back(found == held.end() ? kFetched : found->second);
        if (found != held.end()) continue;
        file.fetched_bytes += chunk.Bytes;
        ++file.fetched_chunks;
      }
    }
    plan.files.push_back(std::move(file));
  }
  return plan;
}

}  // namespace qvn::update
