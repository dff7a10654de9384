// The launcher's entry: run the launch sequence, show its error if any, always exit with 0.
// QVN_LAUNCHER_KEY_HEX is the release verification key, set by the build.
#include "cmd/launcher/launch.h"
#include "cmd/launcher/single_instance.h"
#include "platform/entry.h"

int ProgramMain() {
  if (auto result = qvn::launcher::run(QVN_LAUNCHER_KEY_HEX); !result) {
    qvn::launcher::message(result.error().message(), qvn::launcher::kErrorBoxStyle);
  }
  return 0;
}
