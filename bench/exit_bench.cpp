// How long the launcher takes to exit once the player's game has ended while the update pass is
// (a) downloading from a slow server and (b) waiting for the smoke run of the staged build. The
// stand-in game records the monotonic time at which it quits; the launcher's end is taken when
// its process has been reaped.
//
//   exit_bench [runs per case, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using qvn::testing::LauncherFolder;
using qvn::testing::LauncherUpdateServer;
using qvn::testing::PatternPack;

// One launch: milliseconds from the game's quitting to the launcher's end.
double ExitLatencyMs(const LauncherFolder& folder, const std::vector<std::string>& env) {
  fs::remove(folder.record());
  auto process = qvn::Process::Start(folder.Options({}, env), nullptr);
  if (!process || !process->Wait(nullptr)) {
    std::fprintf(stderr, "exit_bench: the launcher did not run\n");
    std::exit(1);
  }
  auto ended = std::chrono::steady_clock::now().time_since_epoch();
  auto record = nlohmann::json::parse(qvn::ReadWholeFile(folder.record(), 1 << 20).value());
  auto quit_ns = record["started_ns"].get<std::int64_t>();  // written just before it exits
  return static_cast<double>(std::chrono::nanoseconds(ended).count() - quit_ns) / 1e6;
}

void Report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.1f ms, worst %.1f ms over %zu runs (goal < 500 ms)\n", name,
              ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const std::string old_pck = PatternPack(4 << 20, 31);
  const std::string new_pck = old_pck.substr(0, 1 << 20) + PatternPack(3 << 20, 17);

  const fs::path smoke_started = qvn::TemporaryDirectory() / "qvn-exit-bench-smoke.json";
  auto run_case = [&](std::size_t limit_rate, const std::vector<std::string>& env) {
    LauncherUpdateServer server(limit_rate);
    LauncherFolder folder;
    folder.AddBuild("1.2.0", 7, old_pck);
    auto release = qvn::testing::ReleaseOf("1.3.0", 8, folder.game(), new_pck, 65536);
    qvn::testing::PublishRelease(server.root(), "1.3.0", folder.game(), new_pck,
                                 qvn::testing::SignedManifest(release));
    std::vector<double> latencies;
    for (int i = 0; i < runs; ++i) {
      fs::remove(smoke_started);
      latencies.push_back(ExitLatencyMs(folder, env));
    }
    return latencies;
  };

  // (a) The game quits as soon as the pass announces the update; the server sends 64 KiB/s, so
  // the changed 3 MiB are still downloading.
  Report("exit while downloading", run_case(64 * 1024, {"QVN_FAKE_GAME_FOLLOW_STATUS=120",
                                                        "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"}));
  // (b) The game quits once the staged build's smoke run has started (and would run a minute).
  Report("exit during the smoke run",
         run_case(0, {"QVN_FAKE_GAME_SMOKE_SLEEP_MS=60000",
                      "QVN_FAKE_GAME_SMOKE_RECORD=" + qvn::PathToUtf8(smoke_started),
                      "QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(smoke_started),
                      "QVN_FAKE_GAME_FOLLOW_STATUS=1", "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"}));
  fs::remove(smoke_started);
  return 0;
}
