// How long the launcher takes to end once the player's game has ended, in each phase of the
// update pass, with a large game.pck (2 GiB by default): the download of a range from a slow
// server, the rebuild of the pack from the installed build's chunks and its flush, the read-back
// check of a copied pack, the flush of the new build before its rename, the smoke run, the
// removal of the staging folder after a failed smoke run, and a pass that does not end at all
// (held in an open of a FIFO by the test launcher's hook). Times count from the end of the
// game's process (seen through a pidfd) to the launcher's process reaped, and to its lock free
// for the next launcher (polled every millisecond). This program watches the staging folder
// and tells the game to quit (through the file it waits for) once the pass is inside the
// phase.
//
//   exit_bench [runs per phase, default 5] [MiB of the large game.pck, default 2048]
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/launch.h"
#include "cmd/launcher/update_pass.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/blocking_read.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvn::testing::LauncherFolder;
using qvn::testing::LauncherUpdateServer;

constexpr std::int64_t kChunk = 2 << 20;
constexpr double kGoalMs = 500;

// Ends the benchmark through main, so that the servers, the launchers and the folders of the
// phase under way are stopped and removed on the way.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// When the game ends (its process, seen through a pidfd) and when, after that, this program can
// take the launcher's lock (taken and let go at once); both polled every millisecond.
class EndWatch {
 public:
  // `pid_dir` is the game's QVN_FAKE_GAME_PID_DIR, empty until it starts; `game_record` is
  // written as it starts.
  EndWatch(const fs::path& pid_dir, const fs::path& game_record, const fs::path& lock_file)
      : thread_([=, this] { Watch(pid_dir, game_record, lock_file); }) {}
  ~EndWatch() {
    launcher_gone_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Call once the launcher has been reaped: the game has ended and the lock is free by then.
  void Join() {
    launcher_gone_ = true;
    thread_.join();
    if (!failure_.empty()) Die(failure_);
  }
  std::int64_t game_end_ns() const { return game_end_ns_; }
  std::int64_t lock_free_ns() const { return lock_free_ns_; }

 private:
  void Watch(const fs::path& pid_dir, const fs::path& game_record, const fs::path& lock_file) {
    while (!fs::exists(game_record)) {
      if (launcher_gone_) return Fail("the game never started");
      Sleep();
    }
    // The game's file is the only one: a smoke run, which writes one too, starts later.
    const fs::directory_iterator entry(pid_dir);
    if (entry == fs::directory_iterator()) return Fail("the game ended before it was watched");
    const pid_t game = static_cast<pid_t>(std::stol(qvn::testing::PathName(entry->path())));
    const int game_fd = static_cast<int>(::syscall(SYS_pidfd_open, game, 0));
    const int lock_fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    pollfd ended{game_fd, POLLIN, 0};
    // A launcher that is gone has seen its game end, unless this program killed it.
    while (game_fd >= 0 && lock_fd >= 0 && ::poll(&ended, 1, 1) == 0 && !launcher_gone_) {
    }
    game_end_ns_ = NowNs();
    while (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && !launcher_gone_) Sleep();
    lock_free_ns_ = NowNs();
    if (game_fd < 0 || lock_fd < 0) Fail("cannot watch the game or the lock");
    if (game_fd >= 0) ::close(game_fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }
  void Fail(std::string what) { failure_ = std::move(what); }
  static void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

  std::atomic<bool> launcher_gone_ = false;
  std::string failure_;
  std::int64_t game_end_ns_ = 0;
  std::int64_t lock_free_ns_ = 0;
  std::thread thread_;
};

struct ExitTimes {
  double gone_ms;       // from the game's end to the launcher's process reaped
  double lock_free_ms;  // from the game's end to its lock free for the next launcher
};

// How the game of a phase is told to quit: its variables, what runs before the launcher starts,
// and what runs while it does (it decides when the game quits); both may be empty.
struct Quitting {
  std::vector<std::string> env;
  std::function<void()> prepare;
  std::function<void()> trigger;
};

// One launch.
ExitTimes MeasureExit(const LauncherFolder& folder, const Quitting& quitting) {
  fs::remove(folder.record());
  const qvn::testing::TempDir pid_dir("qvn-exit-bench-pids");
  if (quitting.prepare) quitting.prepare();
  std::vector<std::string> env = quitting.env;
  env.push_back("QVN_FAKE_GAME_PID_DIR=" + qvn::PathToUtf8(pid_dir.path()));
  auto process = qvn::Process::Start(folder.Options({}, env), nullptr);
  if (!process) Die("the launcher did not start");
  EndWatch watch(pid_dir.path(), folder.record(), folder.lock_file());
  if (quitting.trigger) quitting.trigger();
  if (!process->Wait(nullptr)) Die("the launcher did not run");
  const std::int64_t gone_ns = NowNs();
  watch.Join();
  // Free by the reaping at the latest, whenever the watch gets to see it.
  const std::int64_t free_ns = std::min(watch.lock_free_ns(), gone_ns);
  return {static_cast<double>(gone_ns - watch.game_end_ns()) / 1e6,
          static_cast<double>(free_ns - watch.game_end_ns()) / 1e6};
}

struct PhaseTimes {
  std::vector<ExitTimes> runs;
  // Runs after which a staging folder was left behind (the launcher ended while its pass was
  // still removing it); this program removes it before the next run.
  int left_behind = 0;
};

void Report(const char* name, PhaseTimes phase) {
  std::vector<double> gone;
  std::vector<double> lock_free;
  for (const ExitTimes& run : phase.runs) {
    gone.push_back(run.gone_ms);
    lock_free.push_back(run.lock_free_ms);
  }
  std::sort(gone.begin(), gone.end());
  std::sort(lock_free.begin(), lock_free.end());
  std::printf(
      "%-44s gone: worst %7.1f ms, median %7.1f | lock free: worst %7.1f ms | staging left %d "
      "of %zu | %s\n",
      name, gone.back(), gone[gone.size() / 2], lock_free.back(), phase.left_behind, gone.size(),
      gone.back() < kGoalMs ? "ok" : "OVER the 500 ms goal");
  std::fflush(stdout);
}

// The first staging folder in `versions`, if there is one.
std::optional<fs::path> StagingFolder(const fs::path& versions) {
  std::error_code error;
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    if (qvn::testing::PathName(it->path()).starts_with(qvn::launcher::kStagingPrefix)) {
      return it->path();
    }
  }
  return std::nullopt;
}

// Polls every millisecond until `reached` says the pass is in its phase, then creates `quit`
// (the file the game waits for).
void CreateWhen(const std::function<bool()>& reached, const fs::path& quit) {
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  bool in_phase;
  while (!(in_phase = reached()) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The game quits either way, and its launcher ends with it.
  if (!qvn::WriteWholeFile(quit, "", 0644)) Die("cannot write " + quit.string());
  if (!in_phase) Die("the pass never reached its phase");
}

// The staged game.pck has at least `bytes`.
std::function<bool()> StagedPackHas(const fs::path& versions, std::uintmax_t bytes) {
  return [=] {
    std::error_code no_file;
    auto staging = StagingFolder(versions);
    return staging && fs::file_size(*staging / "game.pck", no_file) >= bytes && !no_file;
  };
}

// manifest.json is in the staging folder: the files are staged and checked, and the flush of
// the new build begins.
std::function<bool()> StagedManifestWritten(const fs::path& versions) {
  return [=] {
    auto staging = StagingFolder(versions);
    return staging && fs::exists(*staging / "manifest.json");
  };
}

// The game quits once `reached` says the pass is in its phase (it waits for `quit`).
Quitting QuitWhen(const fs::path& quit, std::function<bool()> reached) {
  return {{"QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(quit)},
          [quit] { fs::remove(quit); },
          [quit, reached] { CreateWhen(reached, quit); }};
}

// An installed 1.2.0 whose game.pck is `pack` in 2 MiB chunks, and a published 1.3.0 whose pack
// is `pack` with the chunk at `changed_chunk` (if any) filled with 'Q'. `pack` is the same
// again on return.
struct Setup {
  std::size_t limit_rate = 0;
  std::optional<std::size_t> changed_chunk;
};

class LargeCase {
 public:
  LargeCase(std::string& pack, const Setup& setup) : server_(setup.limit_rate) {
    qvn::testing::WriteBuild(folder_.versions(), "1.2.0", 7, folder_.game(), pack, kChunk);
    std::string saved;
    if (setup.changed_chunk) {
      auto chunk = pack.begin() + static_cast<std::ptrdiff_t>(*setup.changed_chunk * kChunk);
      saved.assign(chunk, chunk + kChunk);
      std::fill(chunk, chunk + kChunk, 'Q');
    }
    auto release = qvn::testing::ReleaseOf("1.3.0", 8, folder_.game(), pack, kChunk);
    qvn::testing::PublishRelease(server_.root(), "1.3.0", folder_.game(), pack,
                                 qvn::testing::SignedManifest(release));
    if (setup.changed_chunk) {
      std::copy(saved.begin(), saved.end(),
                pack.begin() + static_cast<std::ptrdiff_t>(*setup.changed_chunk * kChunk));
    }
  }

  const LauncherFolder& folder() const { return folder_; }
  fs::path versions() const { return folder_.versions(); }

  PhaseTimes Run(int runs, const Quitting& quitting) const {
    PhaseTimes times;
    for (int i = 0; i < runs; ++i) {
      times.runs.push_back(MeasureExit(folder_, quitting));
      // Left for a later pass to sweep; removed here, so that the next run watches its own.
      if (auto staging = StagingFolder(versions())) {
        ++times.left_behind;
        fs::remove_all(*staging);
      }
    }
    return times;
  }

 private:
  LauncherUpdateServer server_;
  LauncherFolder folder_;
};

int Benchmark(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const std::size_t large_mib = argc > 2 ? std::stoul(argv[2]) : 2048;
  std::printf("exit_bench: %d runs per phase, game.pck of %zu MiB, exit deadline %lld ms\n", runs,
              large_mib, static_cast<long long>(qvn::launcher::kPassExitWait.count()));
  qvn::testing::TempDir scratch("qvn-exit-bench");
  const fs::path quit = scratch / "quit";

  {
    // A pass that never ends: the launcher goes at its exit deadline.
    LauncherFolder folder;
    folder.AddBuild("1.2.0", 7);
    qvn::testing::BlockingRead hold(scratch.path(), "hold");
    const fs::path held = scratch / "held";
    const Quitting quitting{{"QVN_TEST_PASS_HOLD=" + qvn::PathToUtf8(hold.path()),
                             "QVN_TEST_PASS_HELD=" + qvn::PathToUtf8(held),
                             "QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(held)},
                            [held] { fs::remove(held); },
                            {}};
    PhaseTimes times;
    for (int i = 0; i < runs; ++i) times.runs.push_back(MeasureExit(folder, quitting));
    Report("a pass that does not end (held in open)", times);
  }

  std::string pack = qvn::testing::RandomBytes(large_mib << 20, 7);
  const std::size_t chunks = pack.size() / kChunk;
  {
    // The middle chunk differs and comes from a server that sends 64 KiB/s: the game quits once
    // the rebuild has reached it, while the range is downloading.
    LargeCase c(pack, {LauncherUpdateServer::kSlowRate, chunks / 2});
    Report("downloading a range (slow server)",
           c.Run(runs, QuitWhen(quit, StagedPackHas(c.versions(), chunks / 2 * kChunk))));
  }
  {
    // The last chunk differs: the rest is rebuilt from the installed pack's chunks.
    LargeCase c(pack, {0, chunks - 1});
    Report("rebuilding from local chunks (a quarter in)",
           c.Run(runs, QuitWhen(quit, StagedPackHas(c.versions(), pack.size() / 4))));
    // Whole: the rebuilt pack is flushed before its read-back check.
    Report("flushing the rebuilt pack",
           c.Run(runs, QuitWhen(quit, StagedPackHas(c.versions(), pack.size()))));
  }
  {
    // The pack is unchanged, so copied.
    LargeCase c(pack, {});
    Report("the read-back check of the copied pack",
           c.Run(runs, QuitWhen(quit, StagedPackHas(c.versions(), pack.size()))));
    Report("flushing the new build before its rename",
           c.Run(runs, QuitWhen(quit, StagedManifestWritten(c.versions()))));

    // The smoke run starts (and would run a minute); the game quits once it has.
    const fs::path smoke_started = scratch / "smoke-started.json";
    Report("the smoke run",
           c.Run(runs, {{"QVN_FAKE_GAME_SMOKE_SLEEP_MS=60000",
                         "QVN_FAKE_GAME_SMOKE_RECORD=" + qvn::PathToUtf8(smoke_started),
                         "QVN_FAKE_GAME_WAIT_FOR=" + qvn::PathToUtf8(smoke_started)},
                        [smoke_started] { fs::remove(smoke_started); },
                        {}}));

    // The smoke run fails; the game quits as the failure message appears, just before the
    // staging folder, with its copy of the pack, is removed.
    Report(
        "removing the staging folder after a failure",
        c.Run(runs, {{"QVN_FAKE_GAME_SMOKE_EXIT=1", "QVN_FAKE_GAME_FOLLOW_STATUS=600"}, {}, {}}));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Benchmark(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "exit_bench: %s\n", failure.what());
    return 1;
  }
}
