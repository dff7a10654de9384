#include "bench/play/pass_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "bench/play/network.h"
#include "bench/play/tools.h"
#include "cmd/launcher/installed.h"
#include "cmd/launcher/launch.h"
#include "cmd/launcher/update_pass.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "platform/signal.h"

namespace qvn::play {
namespace {

namespace fs = std::filesystem;
constexpr char kNextVersion[] = "1.3.0";

// Watches a pass from outside, as the game sees it: each status text as it is written (inotify
// on the launcher folder), and the staged game.pck's length (every 5 ms).
class PassWatch {
 public:
  PassWatch(fs::path folder, std::int64_t pack_bytes)
      : folder_(std::move(folder)), pack_bytes_(pack_bytes) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, folder_.c_str(), IN_CLOSE_WRITE) < 0) {
      Die("cannot watch " + folder_.string());
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~PassWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(inotify_);
  }

  // Once the pass has ended; dies unless it staged and installed the release.
  PassTimes Times() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (failed_) Die("the update pass failed: the status file says so");
    if (!preparing_ || !ready_) {
      Die("the update pass did not install the release; the status file said \"" + last_text_ +
          "\" last");
    }
    return {*preparing_, pack_complete_.value_or(*ready_), *ready_};
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd readable{inotify_, POLLIN, 0};
      ::poll(&readable, 1, 5);
      Look();
    }
    // What was written just before the pass ended.
    Look();
  }

  void Look() {
    const auto now = Clock::now();
    alignas(inotify_event) char events[4096];
    if (::read(inotify_, events, sizeof events) > 0) {
      // Whatever was written, the text now in the file is what counts.
      const std::string text =
          ReadWholeFile(folder_ / launcher::kStatusFileName, 4096).value_or("");
      if (text == launcher::PreparingMessage(kNextVersion) && !preparing_) preparing_ = now;
      if (text == launcher::ReadyMessage(kNextVersion) && !ready_) ready_ = now;
      if (text == launcher::kFailureMessage) failed_ = true;
      if (!text.empty()) last_text_ = text;
    }
    if (preparing_ && !pack_complete_ && StagedPackBytes(folder_ / "versions") >= pack_bytes_) {
      pack_complete_ = now;
    }
  }

  static std::int64_t StagedPackBytes(const fs::path& versions) {
    std::error_code error;
    for (fs::directory_iterator it(versions, error), end; !error && it != end;
         it.increment(error)) {
      if (!PathToUtf8(it->path().filename()).starts_with(launcher::kStagingPrefix)) continue;
      const auto size = fs::file_size(it->path() / "game.pck", error);
      return error ? 0 : static_cast<std::int64_t>(size);
    }
    return 0;
  }

  const fs::path folder_;
  const std::int64_t pack_bytes_;
  int inotify_ = -1;
  std::atomic<bool> stop_ = false;
  std::optional<Clock::time_point> preparing_, pack_complete_, ready_;
  bool failed_ = false;
  std::string last_text_;
  std::thread thread_;
};

}  // namespace

PlayerInstall::PlayerInstall(const std::string& player_ns, const std::string& pack,
                             std::int64_t chunk_bytes)
    : player_ns_(player_ns) {
  testing::WriteBuild(folder_.versions(), "1.2.0", 7, folder_.game(), pack, chunk_bytes);
}

PassTimes PlayerInstall::RunLauncher(std::int64_t pack_bytes) const {
  // The game follows the status file and quits once the update is ready (or failed).
  ProcessOptions options = folder_.Options({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=600"});
  options.arguments = In(player_ns_, {PathToUtf8(options.executable)});
  options.executable = options.arguments.front();
  PassWatch watch(directory(), pack_bytes);
  auto launcher = Process::Start(options, nullptr);
  if (!launcher) Die(launcher.error().message());
  auto code = launcher->Wait(nullptr);
  if (!code || *code != 0) Die("the launcher failed");
  return watch.Times();
}

PassTimes PlayerInstall::RunInProcess(std::int64_t pack_bytes, const std::string& base_url,
                                      const fs::path& ca_file) const {
  const auto key = testing::TestPublicKey();
  auto current = launcher::activeInstall(folder_.versions(), key);
  if (!current) Die(current.error().message());
  launcher::UpdateSettings settings;
  settings.base_url = base_url;
  settings.http.request_timeout = std::chrono::seconds(240);
  settings.http.ca_file = PathToUtf8(ca_file);
  settings.world = {Environment(), TemporaryDirectory(), {}};
  PassWatch watch(directory(), pack_bytes);
  std::string failure;
  std::thread pass([&] {
    try {
      EnterNamespace(player_ns_);
    } catch (const std::exception& error) {
      failure = error.what();
      return;
    }
    Signal signal(launcher::kUpdatePassTimeLimit);
    launcher::stageUpdate(signal, folder_.versions(), folder_.status_file(), key, current->build,
                          settings);
  });
  pass.join();
  if (!failure.empty()) Die(failure);
  return watch.Times();
}

void PlayerInstall::Reset() const {
  for (const auto& entry : fs::directory_iterator(folder_.versions())) {
    if (entry.path().filename() != "v1.2.0") fs::remove_all(entry.path());
  }
  fs::remove(folder_.status_file());
  ::sync();
}

}  // namespace qvn::play
