// Environment lists as "NAME=value" entries, in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// The name part of an entry: everything before the first '=' that is not its first character
// (Windows keeps entries such as "=C:=C:\dir" whose names start with '=').
std::string_view EnvironmentName(std::string_view entry);

// True when two variable names are the same, ignoring ASCII letter case (as Windows does).
bool SameEnvironmentName(std::string_view a, std::string_view b);

// Resolves duplicates: where two entries name the same variable (ignoring letter case), the
// later entry wins, whole (its own spelling of the name included), and the earlier one is
// dropped. Every other entry keeps its order. Used for both platforms' child processes.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& entries);

}  // namespace qvn
