/*
 * Turns journal text, one JSON object per line, into a report for reading. FormatJournal splits a
 * line into what the writer put on it and what the event added, finds or starts the pass it
 * belongs to, and stores the finished event line there together with running totals. Nothing is
 * printed until the whole text is read, because passes come out in reverse and their totals follow
 * their lines. JournalReport only reads the file, within a size limit, and hands the text over.
 */
#include "cmd/qvn-release/journal_report.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace qvn::release_tool {
namespace {

// Members in the order the launcher wrote them.
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxJournalBytes = 16 * 1024 * 1024;

// What is gathered for one heading. The entries of `lines` are finished text, ready to print. An
// empty `outcome` or `exit` leaves that part out of the totals; `pass_ms` is set together with
// `outcome` and printed only with it, so its -1 never shows.
struct Pass {
  std::int64_t number = 0;
  std::string launcher;
  std::optional<std::int64_t> serial;  // absent in journals of launchers before serials
  std::string first_time, last_time;
  std::vector<std::string> lines;
  std::int64_t range = 0, whole = 0, cache = 0;
  std::string outcome;
  std::int64_t pass_ms = -1;
  std::string exit;
};

// A string comes out bare, without quotes or escapes; any other value as compact JSON, so 300
// reads "300" and null reads "null". The replace handler keeps dump from throwing on invalid
// UTF-8.
std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "2026-12-17T21:07:16.123Z" -> "21:07:16.123"
std::string ClockTime(const std::string& time) {
  // The time of day fills positions 11 to 22, hence at least 23 characters; text of another shape
  // is passed through whole.
  if (time.size() >= 23 && time[10] == 'T') return time.substr(11, 12);
  return time;
}

// The member's text, or `fallback` when it is absent.
std::string String(const Json& object, const char* name, const char* fallback = "") {
  auto it = object.find(name);
  return it != object.end() ? Text(*it) : fallback;
}

// An absent member, or one that is not an integer (a string "12", or 1.5), counts as 0, so an odd
// line adds nothing to a total and does not stop the report.
std::int64_t Count(const Json& line, const char* name) {
  auto it = line.find(name);
  return it != line.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string Bytes(std::int64_t bytes) { return std::to_string(bytes) + " B"; }

// A line split where the writer joined it: its own members (time, pass, launcher, serial) come
// before "event", the event's after it. So an older journal's events that named a "serial" of
// their own read as they were written.
struct Line {
  Json header = Json::object();
  std::string event;
  Json members = Json::object();
};

// Depends on Json keeping the members in written order. With "pass":1,"event":"launch","serial":7
// the serial lands in `members`, and the header has none.
Line Split(const Json& object) {
  Line line;
  bool in_event = false;
  for (const auto& [name, value] : object.items()) {
    if (!in_event && name == "event") {
      in_event = true;
      line.event = Text(value);
    } else {
      (in_event ? line.members : line.header)[name] = value;
    }
  }
  // Without an "event" all members stay in the header, so the event line shows just the time and
  // this mark.
  if (!in_event) line.event = "?";
  return line;
}

std::string Serial(const Json& members, const char* name) {
  return "serial " + String(members, name, "?");
}

// The launcher's own updates as one phrase each; nullopt for other events, and for a line
// without the members its phrase needs.
std::optional<std::string> LauncherPhrase(const std::string& event, const Json& m) {
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!m.contains(name)) return false;
    }
    return true;
  };
  // Only the outcome is required here: a missing "offered" is itself an answer and reads "nothing
  // offered".
  if (event == "launcher check" && has({"outcome"})) {
    const std::string offered =
        m.contains("offered") ? Serial(m, "offered") + " offered" : "nothing offered";
    return offered + ": " + String(m, "outcome");
  }
  if (event == "launcher download" && has({"offered", "fetched", "cache", "outcome"})) {
    std::string outcome = String(m, "outcome");
    if (m.contains("error")) outcome += " (" + String(m, "error") + ")";
    return Serial(m, "offered") + ": " + outcome + ", " + Bytes(Count(m, "fetched")) +
           " fetched, " + Bytes(Count(m, "cache")) + " from the cache";
  }
  if (event == "launcher try" && has({"offered", "outcome", "ms"})) {
    std::string text = Serial(m, "offered") + ": " + String(m, "outcome") + " after " +
                       std::to_string(Count(m, "ms")) + " ms";
    if (m.contains("reason")) text += " (" + String(m, "reason") + ")";
    return text;
  }
  if (event == "launcher refused" && has({"offered", "reason"})) {
    return Serial(m, "offered") + ": " + String(m, "reason");
  }
  if (event == "launcher switch" && has({"from", "to", "step"})) {
    return Serial(m, "from") + " to " + Serial(m, "to") + ": " + String(m, "step");
  }
  if (event == "launcher restored" && has({"from", "reason"})) {
    return "from " + Serial(m, "from") + ": " + String(m, "reason");
  }
  return std::nullopt;
}

// Header members other than the time are left out, since the pass heading carries them. An event
// without members ends after its name.
std::string EventLine(const Line& line) {
  std::string text = "  " + ClockTime(String(line.header, "time")) + "  " + line.event;
  std::string members;
  if (auto phrase = LauncherPhrase(line.event, line.members)) {
    members = *phrase;
  } else {
    for (const auto& [name, value] : line.members.items()) {
      members += (members.empty() ? "" : ", ") + name + ": " + Text(value);
    }
  }
  if (!members.empty()) text += "  " + members;
  return text + "\n";
}

}  // namespace

std::string FormatJournal(std::string_view text) {
  // In order of first appearance. `index` holds positions in this vector, which stay valid when it
  // grows, as references would not.
  std::vector<Pass> passes;
  // By pass number and serial: two launchers at once (a switch) are two passes.
  std::map<std::pair<std::int64_t, std::optional<std::int64_t>>, std::size_t> index;
  std::size_t number = 0;
  std::vector<std::string> unreadable;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // For a last line without a line break `end` is npos, and substr then takes all that is left,
    // so that line is read too.
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines are skipped, so the number reported is the line's place in the
    // text.
    ++number;
    if (raw.empty()) continue;
    // With exceptions off, a parse error gives a discarded value, which is not an object; the one
    // test below thus catches broken JSON and valid JSON such as a bare number.
    const Json object = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
      unreadable.push_back("  unreadable line " + std::to_string(number) + "\n");
      continue;
    }
    const Line line = Split(object);
    const std::int64_t pass_number = Count(line.header, "pass");
    // Stays empty when the header names no serial, which keeps such a pass apart from one with
    // serial 0.
    std::optional<std::int64_t> serial;
    if (line.header.contains("serial")) serial = Count(line.header, "serial");
    // passes.size() is the position the new pass will take if the key is new; for a known key
    // nothing is inserted and `at` leads to the earlier pass.
    auto [at, added] = index.try_emplace({pass_number, serial}, passes.size());
    if (added) {
      Pass& first = passes.emplace_back();
      first.number = pass_number;
      first.launcher = String(line.header, "launcher", "?");
      first.serial = serial;
      first.first_time = String(line.header, "time");
    }
    // Taken only after emplace_back, which may move the passes.
    Pass& pass = passes[at->second];
    pass.last_time = String(line.header, "time");
    pass.lines.push_back(EventLine(line));
    if (line.event == "file") {
      pass.range += Count(line.members, "range");
      pass.whole += Count(line.members, "whole");
      pass.cache += Count(line.members, "cache");
    } else if (line.event == "pass end") {
      pass.outcome = String(line.members, "outcome");
      pass.pass_ms = Count(line.members, "ms");
    } else if (line.event == "game exit") {
      // A game exit with neither member leaves this empty, and the totals then do not mention it.
      pass.exit = line.members.contains("code") ? String(line.members, "code")
                                                : String(line.members, "error");
    }
  }

  std::string out;
  for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
    const Pass& pass = *it;
    out += "pass " + std::to_string(pass.number) + "  launcher " + pass.launcher;
    if (pass.serial) out += " serial " + std::to_string(*pass.serial);
    out += "  " + pass.first_time + " to " + ClockTime(pass.last_time) + "\n";
    for (const std::string& line : pass.lines) out += line;
    out += "  totals: " + Bytes(pass.range) + " by range, " + Bytes(pass.whole) + " whole, " +
           Bytes(pass.cache) + " from the cache";
    if (!pass.outcome.empty()) {
      out += "; update pass " + pass.outcome + " in " + std::to_string(pass.pass_ms) + " ms";
    }
    if (!pass.exit.empty()) out += "; game exit " + pass.exit;
    out += "\n\n";
  }
  // These lines name no pass that could be read, so they follow all the passes.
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
