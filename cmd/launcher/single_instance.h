// The launcher's single-instance lock and its error box.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/instance_lock.h"

namespace qvn::launcher {

inline constexpr char kMutexName[] = "Local\\Quorvane-public-playtest";
inline constexpr char kAlreadyOpenMessage[] = "The Quorvane playtest is already open.";
inline constexpr char kMessageTitle[] = "Quorvane";
inline constexpr unsigned kErrorBoxStyle = 0x10;  // MB_ICONERROR with the single OK button

// Takes the lock. Returns the release operation, which the caller runs exactly once;
// kAlreadyOpenMessage when another launcher of this logon holds it; the system's error when
// the lock cannot be made.
[[nodiscard]] Result<ReleaseLock> lock();

// Shows a modal box titled "Quorvane" with `text`; returns when the player closes it.
void message(std::string_view text, unsigned style);

}  // namespace qvn::launcher
