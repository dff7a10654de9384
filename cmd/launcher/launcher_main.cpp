// The launcher's entry: run the launch sequence, show its error if any, always exit with 0.
// The build compiles in its settings: QVN_BUILD_RELEASE_KEYS (the release verification keys),
// QVN_BUILD_LAUNCHER_KEYS, _SERIAL and _VERSION (what launcher releases it takes, and its own
// serial and version), QVN_LAUNCHER_BASE_URL (the update server) and QVN_LAUNCHER_CA_FILE
// (empty in real builds); test launchers also QVN_LAUNCHER_TEST_HOOKS and, for launchers made
// to fail, QVN_LAUNCHER_TEST_FAULT ("start": every start fails at once; "as-main": every start
// as the player's launcher fails before its game).
#include <string_view>
#include <thread>

#include "cmd/launcher/launch.h"
#include "cmd/launcher/self_update.h"
#include "cmd/launcher/single_instance.h"
#include "platform/end_process.h"
#include "platform/entry.h"
#include "platform/self.h"
#ifdef QVN_LAUNCHER_TEST_HOOKS
#include "cmd/launcher/pass_hold_for_tests.h"
#endif

int ProgramMain() {
  qvn::launcher::LauncherSettings settings;
  settings.release_key_hex = QVN_BUILD_RELEASE_KEYS;
  settings.update_base_url = QVN_LAUNCHER_BASE_URL;
  settings.test_ca_file = QVN_LAUNCHER_CA_FILE;
  settings.launcher_key_hex = QVN_BUILD_LAUNCHER_KEYS;
  settings.launcher_serial = QVN_BUILD_LAUNCHER_SERIAL;
  settings.launcher_version = QVN_BUILD_LAUNCHER_VERSION;
#ifdef QVN_LAUNCHER_TEST_HOOKS
  qvn::launcher::ApplyTestHooks(settings, qvn::Environment());
#endif
#ifdef QVN_LAUNCHER_TEST_FAULT
  settings.fail_as_main_for_tests = std::string_view(QVN_LAUNCHER_TEST_FAULT) == "as-main";
#endif
  // Check mode, as a new launcher is tried before it is switched in: the launcher folder is
  // its own program's folder, found as a start finds it (it is tried where it will wait).
  if (auto offered = qvn::launcher::SelfCheckValue(qvn::Environment())) {
    const auto executable = qvn::ExecutablePath();
    if (!executable) return qvn::launcher::kSelfCheckOwnFault;
    qvn::Signal limit(qvn::launcher::kSelfCheckTimeLimit);
    std::this_thread::sleep_for(settings.check_delay_for_tests);
    return qvn::launcher::SelfCheck(executable->parent_path(), settings, *offered, limit);
  }
#ifdef QVN_LAUNCHER_TEST_FAULT
  if (std::string_view(QVN_LAUNCHER_TEST_FAULT) == "start") return 1;
#endif
  const qvn::launcher::RunOutcome outcome = qvn::launcher::run(settings);
  // A launcher that another one started and watches, and that could not start its game, shows
  // nothing: the one that started it plays instead, and shows its own error if any.
  if (!outcome.status && !(outcome.supervised && !outcome.game_started)) {
    qvn::launcher::message(outcome.status.error().message(), qvn::launcher::kErrorBoxStyle);
  }
  qvn::launcher::completeSwitch(settings, outcome);
  // The lock is released and the box closed. An ordinary end would wait for the pass's thread
  // or tear down, under it, the libraries it is using; what it leaves is swept by a later pass.
  if (outcome.pass_abandoned) qvn::EndProcessNow(0);
  return 0;
}
