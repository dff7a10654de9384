#include "cmd/qvn-release/plan_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>

#include "cmd/qvn-release/chunk_budget.h"
#include "cmd/qvn-release/chunker.h"

namespace qvn::release_tool {
namespace {

std::string Format(const char* format, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// Tenths of a percent, rounded up so that a download of a few bytes never shows as 0.0%.
std::string Percent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return "0.0%";
  const std::int64_t tenths = (part * 1000 + whole - 1) / whole;
  return Format("%" PRId64 ".%" PRId64 "%%", tenths / 10, tenths % 10);
}

std::string Name(const update::Release& release) {
  return Format("v%s (serial %" PRId64 ")", release.Version.c_str(), release.Serial);
}

// A chunk list cut by another rule than the tool's present one (an earlier release of the
// tool, or the fallback for content that cuts too often) has a mean this far from the expected.
constexpr double kOtherRule = 0.25;
// Fewer chunks than this say too little about the rule that cut them.
constexpr std::size_t kFewChunks = 64;

double MeanChunk(const update::File& file) {
  return static_cast<double>(file.Bytes) / static_cast<double>(file.Chunks.size());
}

// The average the present rule gives file `index` of `release`, or nullopt when its chunks do
// not look cut by that rule.
std::optional<std::int64_t> AverageOf(const update::Release& release, std::size_t index) {
  const update::File& file = release.Files[index];
  auto budget = ChunkBudget(release);
  if (!budget || file.Chunks.empty()) return std::nullopt;
  const ChunkSizes sizes = ChunkSizesFor(file.Bytes, (*budget)[index]);
  const double expected = ExpectedChunkLength(sizes);
  if (file.Chunks.size() >= kFewChunks && std::abs(MeanChunk(file) / expected - 1) > kOtherRule) {
    return std::nullopt;
  }
  return sizes.average;
}

std::int64_t KiB(double bytes) { return std::llround(bytes / 1024); }

}  // namespace

std::string FormatFileLine(const update::File& file) {
  std::string line = "  " + file.Name + ": " + std::to_string(file.Bytes) + " bytes in " +
                     std::to_string(file.Chunks.size()) + " chunks";
  if (!file.Chunks.empty()) line += Format(" (mean %" PRId64 " KiB)", KiB(MeanChunk(file)));
  return line + ", sha256 " + file.Hash + "\n";
}

std::string FormatChunkSizeChanges(const update::Release& from, const update::Release& to) {
  std::string text;
  for (std::size_t i = 0; i < to.Files.size(); ++i) {
    const update::File& file = to.Files[i];
    for (std::size_t j = 0; j < from.Files.size(); ++j) {
      const update::File& before = from.Files[j];
      if (before.Name != file.Name || before.Chunks.empty() || file.Chunks.empty()) continue;
      const std::optional<std::int64_t> was = AverageOf(from, j);
      const std::optional<std::int64_t> now = AverageOf(to, i);
      if (was && now && *was == *now) continue;
      text += Format("  %s: chunks now average about %" PRId64 " KiB (v%s: %" PRId64
                     " KiB): cut anew, a larger download this once\n",
                     file.Name.c_str(), KiB(MeanChunk(file)), from.Version.c_str(),
                     KiB(MeanChunk(before)));
    }
  }
  return text;
}

std::string FormatPlan(const update::Release& from, const update::Release& to,
                       const update::DownloadPlan& plan) {
  std::string text =
      "a player on " + Name(from) + " downloads " + std::to_string(plan.fetched_bytes()) + " of " +
      std::to_string(plan.file_bytes()) + " bytes (" +
      Percent(plan.fetched_bytes(), plan.file_bytes()) + ") to get " + Name(to) + ":\n";
  for (const update::FilePlan& file : plan.files) {
    text += Format("  %-9s %-15s %12" PRId64 " of %12" PRId64 " bytes", file.name.c_str(),
                   update::StrategyName(file.strategy), file.fetched_bytes, file.file_bytes);
    if (file.strategy == update::Strategy::kRebuild) {
      text += Format(", %llu of %llu chunks by range",
                     static_cast<unsigned long long>(file.fetched_chunks),
                     static_cast<unsigned long long>(file.chunks));
    }
    text += "\n";
  }
  return text;
}

}  // namespace qvn::release_tool
