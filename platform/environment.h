// Environment lists as "NAME=value" entries, in UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// How variable names compare. Windows treats `Path` and `PATH` as one variable; POSIX keeps
// them apart (`http_proxy` and `HTTP_PROXY` are both in use there).
enum class NameCase { kSensitive, kIgnoreAsciiCase };

#ifdef _WIN32
inline constexpr NameCase kPlatformNameCase = NameCase::kIgnoreAsciiCase;
#else
inline constexpr NameCase kPlatformNameCase = NameCase::kSensitive;
#endif

// The name part of an entry: everything before the first '=' that is not its first character
// (Windows keeps entries such as "=C:=C:\dir" whose names start with '=').
std::string_view EnvironmentName(std::string_view entry);

// True when two variable names are the same under `names`.
bool SameEnvironmentName(std::string_view a, std::string_view b,
                         NameCase names = kPlatformNameCase);

// The value of the variable `name` in "NAME=value" `entries` (the later entry wins, as
// MergeEnvironment has it), or nothing when none names it.
std::optional<std::string> EnvironmentValue(const std::vector<std::string>& entries,
                                            std::string_view name,
                                            NameCase names = kPlatformNameCase);

// Resolves duplicates: where two entries name the same variable (compared as `names` says),
// the later entry wins, whole (its own spelling of the name included), and the earlier one is
// dropped. Every other entry keeps its order. Takes time linear in the number of entries.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& entries,
                                          NameCase names = kPlatformNameCase);

}  // namespace qvn
