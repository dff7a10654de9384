/*
 * Holds one do-nothing observer, built on first use and shared by callers.
 */
#include "update/stage_events.h"

namespace qvn::update {

StageEvents& StageEvents::None() {
  static StageEvents none;
  return none;
}

}  // namespace qvn::update
