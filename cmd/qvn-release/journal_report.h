// qvn-release journal: a player's launcher.log made readable for support.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvn::release_tool {

// The journal's lines grouped by pass, the last pass first: a heading per pass (its number, the
// launcher's version, its first and last time), one line per event in the order written
// ("HH:MM:SS.mmm  event  member: value, ..."), and the pass's totals (bytes by range, whole and
// from the cache, the outcome and duration of its update pass, the game's exit code). A line
// that is not a JSON object is shown as unreadable with its line number.
std::string FormatJournal(std::string_view text);

// FormatJournal of the file. Fails with the read error, or for a file over 16 MiB.
[[nodiscard]] Result<std::string> JournalReport(const std::filesystem::path& file);

}  // namespace qvn::release_tool
