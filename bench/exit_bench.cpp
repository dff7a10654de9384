// How long the launcher takes to exit once the player's game has ended, in each phase of the
// update pass: (a) downloading from a slow server, (b) rebuilding a large game.pck from the
// installed build's chunks, (c) the read-back check of a large copied game.pck, (d) waiting for
// the smoke run of the staged build. The stand-in game records the monotonic time at which it
// quits; the launcher's end is taken when its process has been reaped. For (b) and (c) this
// program watches the staging folder and tells the game to quit (through the file it waits
// for) once the pass is inside that phase.
//
//   exit_bench [runs per case, default 5] [MiB of the large game.pck, default 2048]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using qvn::testing::LauncherFolder;
using qvn::testing::LauncherUpdateServer;
using qvn::testing::PatternPack;

constexpr std::int64_t kChunk = 2 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "exit_bench: %s\n", what.c_str());
  std::exit(1);
}

// One launch: milliseconds from the game's quitting to the launcher's end. `trigger`, when
// given, runs while the launcher does (it decides when the game quits).
double ExitLatencyMs(const LauncherFolder& folder, const std::vector<std::string>& env,
                     const std::function<void()>& trigger = {}) {
  fs::remove(folder.record());
  auto process = qvn::Process::Start(folder.Options({}, env), nullptr);
  if (process && trigger) trigger();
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

// The size of game.pck in the first staging folder of `versions`, if there is one.
std::optional<std::uintmax_t> StagedPackSize(const fs::path& versions) {
  std::error_code error;
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    if (!qvn::testing::PathName(it->path()).starts_with(".staging-")) continue;
    std::error_code no_file;
    const auto size = fs::file_size(it->path() / "game.pck", no_file);
    if (!no_file) return size;
  }
  return std::nullopt;
}

// Waits until the staged game.pck has reached `bytes`, then creates `quit` (the file the game
// waits for). Polled every millisecond, so that the quit lands in the phase that follows.
void QuitOnceStaged(const fs::path& versions, std::uintmax_t bytes, const fs::path& quit) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (StagedPackSize(versions).value_or(0) < bytes) {
    if (std::chrono::steady_clock::now() > give_up) Die("the staging never reached its phase");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!qvn::WriteWholeFile(quit, "", 0644)) Die("cannot write " + quit.string());
}

// (b) and (c): an installed 1.2.0 whose game.pck is `pack` in 2 MiB chunks, and a published
// 1.3.0 whose pack is `next_pack`; the game quits once the staged pack has `quit_at` bytes.
std::vector<double> RunLargeCase(int runs, const std::string& pack, const std::string& next_pack,
                                 std::uintmax_t quit_at) {
  LauncherUpdateServer server(0);
  LauncherFolder folder;
  qvn::testing::WriteBuild(folder.versions(), "1.2.0", 7, folder.game(), pack, kChunk);
  auto release = qvn::testing::ReleaseOf("1.3.0", 8, folder.game(), next_pack, kChunk);
  qvn::testing::PublishRelease(server.root(), "1.3.0", folder.game(), next_pack,
                               qvn::testing::SignedManifest(release));
  qvn::testing::TempDir scratch("qvn-exit-bench");
  const fs::path quit = scratch / "quit";
  std::vector<double> latencies;
  for (int i = 0; i < runs; ++i) {
    fs::remove(quit);
    latencies.push_back(
        // After the wait the game reads the status once ("Preparing" by then) and rewrites its
        // record, whose time is then that of its quitting.
        ExitLatencyMs(folder,
                      {"QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(quit),
                       "QVN_FAKE_GAME_FOLLOW_STATUS=1", "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"},
                      [&] { QuitOnceStaged(folder.versions(), quit_at, quit); }));
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const std::size_t large_mib = argc > 2 ? std::stoul(argv[2]) : 2048;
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
  // (d) The game quits once the staged build's smoke run has started (and would run a minute).
  Report("exit during the smoke run",
         run_case(0, {"QVN_FAKE_GAME_SMOKE_SLEEP_MS=60000",
                      "QVN_FAKE_GAME_SMOKE_RECORD=" + qvn::PathToUtf8(smoke_started),
                      "QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(smoke_started),
                      "QVN_FAKE_GAME_FOLLOW_STATUS=1", "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"}));
  fs::remove(smoke_started);

  {
    std::string pack = qvn::testing::RandomBytes(large_mib << 20, 7);
    std::string next_pack = pack;
    // The new pack differs in its last chunk only: the rest is rebuilt from the installed one.
    std::fill(next_pack.end() - kChunk, next_pack.end(), 'Q');
    // (b) The game quits a quarter into the rebuild of the pack from local chunks.
    Report("exit while rebuilding from local chunks",
           RunLargeCase(runs, pack, next_pack, next_pack.size() / 4));
    next_pack = {};
    // (c) The pack is unchanged, so copied; the game quits once the copy is whole, as the
    // read-back check of the copy starts.
    Report("exit during the read-back check", RunLargeCase(runs, pack, pack, pack.size()));
  }
  return 0;
}
