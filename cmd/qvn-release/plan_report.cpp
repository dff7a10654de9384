#include "cmd/qvn-release/plan_report.h"

#include <cinttypes>
#include <cstdio>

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

}  // namespace

std::string FormatPlan(const update::Release& from, const update::Release& to,
                       const update::DownloadPlan& plan) {
  std::string text = "a player on " + Name(from) + " downloads " +
                     std::to_string(plan.fetched_bytes()) + " of " +
                     std::to_string(plan.file_bytes()) + " bytes (" +
                     Percent(plan.fetched_bytes(), plan.file_bytes()) + ") to get " + Name(to) +
                     ":\n";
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
