// qvn-release journal: a player's launcher.log made readable for support.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvn::release_tool {

// The journal's lines grouped by pass, the last pass first: a heading per pass (its number, the
// launcher's version and serial, its first and last time), one line per event in the order
// written ("HH:MM:SS.mmm  event  member: value, ..."; the launcher's own updates as a phrase,
// such as "launcher try  serial 9: passed after 1234 ms"), and the pass's totals (bytes by
// range, whole and from the cache, the outcome and duration of its update pass, the game's exit
// code). Two launchers that wrote at once, as in a switch, are two passes even under one
// number. Journals of launchers from before the serial read as they were written. A line that
// is not a JSON object is shown as unreadable with its line number.
std::string FormatJournal(std::string_view text);

// FormatJournal of the file. Fails with the read error, or for a file over 16 MiB.
[[nodiscard]] Result<std::string> JournalReport(const std::filesystem::path& file);

}  // namespace qvn::release_tool
