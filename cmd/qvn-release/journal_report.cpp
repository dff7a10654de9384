#include "cmd/qvn-release/journal_report.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file.h"

namespace qvn::release_tool {
namespace {

// Members in the order the launcher wrote them.
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxJournalBytes = 16 * 1024 * 1024;

struct Pass {
  std::int64_t number = 0;
  std::string launcher;
  std::string first_time, last_time;
  std::vector<std::string> lines;
  std::int64_t range = 0, whole = 0, cache = 0;
  std::string outcome;
  std::int64_t pass_ms = -1;
  std::string exit;
};

std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "2026-12-17T21:07:16.123Z" -> "21:07:16.123"
std::string ClockTime(const std::string& time) {
  if (time.size() >= 23 && time[10] == 'T') return time.substr(11, 12);
  return time;
}

std::int64_t Count(const Json& line, const char* name) {
  auto it = line.find(name);
  return it != line.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string EventLine(const Json& line) {
  std::string text = "  " + ClockTime(line.value("time", "")) + "  " + line.value("event", "?");
  std::string members;
  for (const auto& [name, value] : line.items()) {
    if (name == "time" || name == "pass" || name == "launcher" || name == "event") continue;
    members += (members.empty() ? "" : ", ") + name + ": " + Text(value);
  }
  if (!members.empty()) text += "  " + members;
  return text + "\n";
}

std::string Bytes(std::int64_t bytes) { return std::to_string(bytes) + " B"; }

}  // namespace

std::string FormatJournal(std::string_view text) {
  std::vector<Pass> passes;
  std::map<std::int64_t, std::size_t> index;
  std::size_t number = 0;
  std::vector<std::string> unreadable;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (raw.empty()) continue;
    const Json line = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (!line.is_object()) {
      unreadable.push_back("  unreadable line " + std::to_string(number) + "\n");
      continue;
    }
    const std::int64_t pass_number = Count(line, "pass");
    auto [at, added] = index.try_emplace(pass_number, passes.size());
    if (added) {
      Pass& first = passes.emplace_back();
      first.number = pass_number;
      first.launcher = line.value("launcher", "?");
      first.first_time = line.value("time", "");
    }
    Pass& pass = passes[at->second];
    pass.last_time = line.value("time", "");
    pass.lines.push_back(EventLine(line));
    const std::string event = line.value("event", "");
    if (event == "file") {
      pass.range += Count(line, "range");
      pass.whole += Count(line, "whole");
      pass.cache += Count(line, "cache");
    } else if (event == "pass end") {
      pass.outcome = line.value("outcome", "");
      pass.pass_ms = Count(line, "ms");
    } else if (event == "game exit") {
      pass.exit = line.contains("code") ? Text(line["code"]) : line.value("error", "");
    }
  }

  std::string out;
  for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
    const Pass& pass = *it;
    out += "pass " + std::to_string(pass.number) + "  launcher " + pass.launcher + "  " +
           pass.first_time + " to " + ClockTime(pass.last_time) + "\n";
    for (const std::string& line : pass.lines) out += line;
    out += "  totals: " + Bytes(pass.range) + " by range, " + Bytes(pass.whole) + " whole, " +
           Bytes(pass.cache) + " from the cache";
    if (!pass.outcome.empty()) {
      out += "; update pass " + pass.outcome + " in " + std::to_string(pass.pass_ms) + " ms";
    }
    if (!pass.exit.empty()) out += "; game exit " + pass.exit;
    out += "\n\n";
  }
  for (const std::string& line : unreadable) out += line;
  if (passes.empty() && unreadable.empty()) out = "the journal is empty\n";
  return out;
}

Result<std::string> JournalReport(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file, kMaxJournalBytes);
  if (!text) return Fail(text.error());
  return FormatJournal(*text);
}

}  // namespace qvn::release_tool
