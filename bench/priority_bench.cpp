// The smoke run on a busy machine: a stand-in game that keeps every core busy at normal
// priority, and the smoke run's two parts at candidate priorities of the update pass's thread:
// the check of the staged build (OpenAndCheck on the pass's thread) and the staged game's
// headless start (a process that begins at that thread's priority, as the smoke run's does).
// Last, the launcher's own `smoke` from a thread lowered as the pass's is
// (LowerThreadToBackground). The smoke run has 45 seconds for both parts; each part here is cut
// off at 120 s. The staged build is the stand-in game and a patterned game.pck of N MiB,
// in the page cache as a freshly staged build is.
//
//   priority_bench [pack MiB, default 2048] [candidates, default "0 5 10 15 19 idle"]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/open_build.h"
#include "cmd/launcher/smoke.h"
#include "platform/background_priority.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCutOff = 120s;

std::vector<pid_t> spinners;

void StopSpinners() {
  for (pid_t pid : spinners) ::kill(pid, SIGKILL);
  for (pid_t pid : spinners) ::waitpid(pid, nullptr, 0);
  spinners.clear();
}

[[noreturn]] void Die(const std::string& what) {
  StopSpinners();
  std::fprintf(stderr, "priority_bench: %s\n", what.c_str());
  std::exit(1);
}

// One process per core that does nothing but compute, at the launcher's own priority: the
// player's game at its busiest.
void StartSpinners() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      volatile std::uint64_t counter = 0;
      while (true) counter = counter + 1;
    }
    spinners.push_back(pid);
  }
}

// Processor seconds the spinners have used so far (utime and stime of /proc/<pid>/stat).
double SpinnerSeconds() {
  double ticks = 0;
  for (pid_t pid : spinners) {
    std::string stat = qvn::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 4096).value();
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets the calling thread to a candidate: a nice value, or "idle" (SCHED_IDLE).
void SetThreadPriority(const std::string& candidate) {
  if (candidate == "idle") {
    sched_param param{};
    if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) Die("SCHED_IDLE");
    return;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::stoi(candidate)) != 0) {
    Die("setpriority " + candidate);
  }
}

std::string Figure(double seconds, bool done) {
  char text[32];
  if (!done) return "> " + std::to_string(static_cast<int>(kCutOff.count())) + " s";
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

struct Parts {
  std::string check;
  std::string run;
  double total = 0;
  bool done = true;
};

// The smoke run's two parts on a fresh thread at `candidate`.
Parts MeasureParts(const std::string& candidate, const fs::path& staged,
                   const qvn::update::Release& release, const fs::path& scratch) {
  Parts parts;
  std::thread([&] {
    SetThreadPriority(candidate);
    qvn::Signal check_limit(kCutOff);
    auto start = std::chrono::steady_clock::now();
    auto build = qvn::launcher::OpenAndCheck(staged, release, &check_limit);
    const double check = SecondsSince(start);
    parts.check = Figure(check, build.has_value());
    parts.total += check;
    if (!build) {
      parts.done = false;
      parts.run = "not started";
      return;
    }
    qvn::ProcessOptions game = build->GameProcess();
    game.kill_scope = qvn::KillScope::kGroup;
    game.arguments = {qvn::PathToUtf8(game.executable),        "--headless",   "--log-file",
                      qvn::PathToUtf8(scratch / "engine.log"), "--quit-after", "10"};
    game.environment = qvn::Environment();
    qvn::Signal run_limit(kCutOff);
    start = std::chrono::steady_clock::now();
    auto process = qvn::Process::Start(game, &run_limit);
    if (!process) Die(process.error().message());
    auto code = process->Wait(&run_limit);
    const double run = SecondsSince(start);
    parts.run = Figure(run, code.has_value());
    parts.total += run;
    parts.done = code.has_value();
  }).join();
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  std::vector<std::string> candidates;
  std::istringstream list(argc > 2 ? argv[2] : "0 5 10 15 19 idle");
  for (std::string candidate; list >> candidate;) candidates.push_back(candidate);

  const std::string exe = qvn::ReadWholeFile(qvn::testing::FakeGamePath(), 64 << 20).value();
  qvn::testing::TempDir dir("qvn-priority-bench");
  const fs::path staged = qvn::testing::WriteBuild(dir / "versions", "1.3.0", 8, exe,
                                                   qvn::testing::PatternPack(mib << 20, 11));
  fs::permissions(staged / "game.exe", fs::perms::owner_exec, fs::perm_options::add);
  const auto manifest = qvn::launcher::ReadVersionDirectory(staged, qvn::testing::TestPublicKey());
  if (!manifest) Die("the staged build does not read");
  const qvn::update::Release& release = manifest->release;

  std::printf("smoke run of a build with a %zu MiB game.pck, %u cores\n", mib,
              std::max(1u, std::thread::hardware_concurrency()));
  Parts quiet = MeasureParts("0", staged, release, dir.path());
  std::printf("idle machine, nice 0:      check %s, headless run %s, together %.2f s\n",
              quiet.check.c_str(), quiet.run.c_str(), quiet.total);

  StartSpinners();
  for (const std::string& candidate : candidates) {
    const double spun = SpinnerSeconds();
    const auto start = std::chrono::steady_clock::now();
    Parts busy = MeasureParts(candidate, staged, release, dir.path());
    const double game_share =
        (SpinnerSeconds() - spun) / SecondsSince(start) / static_cast<double>(spinners.size());
    const std::string name = candidate == "idle" ? "SCHED_IDLE" : "nice " + candidate;
    std::printf(
        "busy machine, %-11s check %s, headless run %s, together %s%s; the game kept %.0f%% "
        "of the processor\n",
        (name + ":").c_str(), busy.check.c_str(), busy.run.c_str(),
        Figure(busy.total, busy.done).c_str(),
        busy.done && busy.total < 45 ? "" : " (over the 45 s limit)", 100 * game_share);
    std::fflush(stdout);
  }

  // The launcher's own smoke run, from a thread lowered as the update pass's thread is.
  qvn::Status smoked;
  double seconds = 0;
  std::thread([&] {
    if (auto lowered = qvn::LowerThreadToBackground(); !lowered) Die(lowered.error().message());
    qvn::Signal pass(1500s);
    const auto start = std::chrono::steady_clock::now();
    auto build = qvn::launcher::OpenAndCheck(staged, release, &pass);
    if (!build) Die("check: " + build.error().message());
    qvn::launcher::PassWorld world;
    world.environment = qvn::Environment();
    world.temporary_directory = qvn::TemporaryDirectory();
    smoked = qvn::launcher::smoke(pass, *build, world);
    seconds = SecondsSince(start);
  }).join();
  StopSpinners();
  std::printf(
      "busy machine, the launcher's check and smoke run (pass thread at nice %d): %.2f s, %s\n",
      qvn::kBackgroundNice, seconds,
      smoked ? "passed" : ("failed: " + smoked.error().message()).c_str());
  return smoked ? 0 : 1;
}
