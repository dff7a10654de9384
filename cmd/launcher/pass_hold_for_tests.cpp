/*
 * Sets two time settings from test variables, and records or holds the update pass's task on
 * request. ApplyTestHooks installs HoldPassForTests as after_pass, which looks up its own
 * variables when it is called. ValueOf makes an unset variable and an empty one the same.
 */
#include "cmd/launcher/pass_hold_for_tests.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "tests/support/thread_priority.h"

namespace qvn::launcher {
namespace {

std::string ValueOf(const std::vector<std::string>& environment, std::string_view name) {
  return EnvironmentValue(environment, name).value_or("");
}

std::optional<std::chrono::milliseconds> MillisecondsOf(const std::string& text) {
  long long value = 0;
  // Only a leading number counts: "250ms" gives 250, while "ms", " 250" or a number too large for
  // long long gives nullopt.
  if (text.empty() ||
      std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

void ApplyTestHooks(LauncherSettings& settings, const std::vector<std::string>& environment) {
  settings.after_pass = HoldPassForTests;
  // Without a usable number this clears the limit, while the delay below keeps its earlier value.
  settings.try_limit_for_tests = MillisecondsOf(ValueOf(environment, "QVN_TEST_TRY_LIMIT_MS"));
  settings.check_delay_for_tests = MillisecondsOf(ValueOf(environment, "QVN_TEST_CHECK_DELAY_MS"))
                                       .value_or(settings.check_delay_for_tests);
}

void HoldPassForTests(const std::vector<std::string>& environment) {
  if (const std::string record = ValueOf(environment, "QVN_TEST_PASS_PRIORITY"); !record.empty()) {
    std::ofstream(PathFromUtf8(record), std::ios::binary)
        << testing::ToJson(testing::CallingThreadPriority()).dump();
  }
  const std::string hold = ValueOf(environment, "QVN_TEST_PASS_HOLD");
  if (hold.empty()) return;
  const std::string held = ValueOf(environment, "QVN_TEST_PASS_HELD");
  // The temporary stream creates the file and closes it at once, so it is there before the next
  // line can block.
  if (!held.empty()) std::ofstream{PathFromUtf8(held)};
  std::ifstream(PathFromUtf8(hold), std::ios::binary).get();
  std::error_code ignored;
  if (!held.empty()) std::filesystem::remove(PathFromUtf8(held), ignored);
}

}  // namespace qvn::launcher
