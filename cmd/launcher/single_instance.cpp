/*
 * Folds the platform's three lock outcomes into one Result, so a lock held elsewhere reaches the
 * caller as an error.
 */
#include "cmd/launcher/single_instance.h"

#include "platform/message_box.h"

namespace qvn::launcher {

Result<ReleaseLock> lock() {
  auto taken = TryLockSingleInstance(kMutexName);
  if (!taken) return Fail(taken.error());
  if (!taken->has_value()) return Fail(kAlreadyOpenMessage);
  return std::move(**taken);
}

void message(std::string_view text, unsigned style) { ShowMessageBox(text, kMessageTitle, style); }

}  // namespace qvn::launcher
