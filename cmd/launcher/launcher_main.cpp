// The launcher's entry: run the launch sequence, show its error if any, always exit with 0.
// The build compiles in its settings: QVN_LAUNCHER_KEY_HEX (the release verification key),
// QVN_LAUNCHER_BASE_URL (the update server) and QVN_LAUNCHER_CA_FILE (empty in real builds).
#include "cmd/launcher/launch.h"
#include "cmd/launcher/single_instance.h"
#include "platform/entry.h"

int ProgramMain() {
  if (auto result =
          qvn::launcher::run({QVN_LAUNCHER_KEY_HEX, QVN_LAUNCHER_BASE_URL, QVN_LAUNCHER_CA_FILE});
      !result) {
    qvn::launcher::message(result.error().message(), qvn::launcher::kErrorBoxStyle);
  }
  return 0;
}
