// What a start costs when a new launcher waits beside the player's: the start that checks the
// waiting launcher, keeps a copy of the old one and starts the new one under its watch, which
// plays, reports, takes the lock over once the old one is done, checks itself again and renames
// itself into place (the extra start), against a start of the same launcher with nothing
// waiting, in the same run. Each start is timed until its game has run and no launcher holds the
// lock; the stand-in game exits at once, and no update server answers, so the pass ends at once.
//
//   switch_bench [runs, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/launcher_folder.h"
#include "tests/support/signed_build.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/launcher_release.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double TimedLaunch(const qvn::testing::LauncherFolder& folder) {
  const auto start = Clock::now();
  auto result = folder.Launch();
  qvn::Signal give_up(std::chrono::seconds(60));
  folder.WaitForSwitchToEnd(give_up);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.message.empty() || !folder.GameRan()) {
    std::fprintf(stderr, "switch_bench: a start failed: %s\n", result.message.c_str());
    std::exit(1);
  }
  return seconds;
}

// launcher-self-2 waiting beside the folder's launcher-self-1, as a pass leaves it.
void LeaveWaiting(const qvn::testing::LauncherFolder& folder, const std::string& program) {
  qvn::update::Release release = qvn::testing::ReleaseOf("1.5.0", 2, "x", "y");
  release.Kind = qvn::update::kLauncherKind;
  release.Files = {{"launcher",
                    static_cast<std::int64_t>(program.size()),
                    qvn::update::HashText(std::as_bytes(std::span(program))),
                    {}}};
  const fs::path dir = folder.dir().path();
  qvn::testing::WriteBytes(dir / "launcher.next", program);
  fs::permissions(dir / "launcher.next", fs::perms::owner_all, fs::perm_options::add);
  qvn::testing::WriteBytes(
      dir / "launcher.next.json",
      qvn::testing::SignedManifest(release,
                                   qvn::update::HexDecode(QVN_TEST_LAUNCHER_SEED_HEX).value()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string one =
      qvn::testing::ReadBytes(qvn::testing::BinaryBesideTests("launcher-self-1"));
  const std::string two =
      qvn::testing::ReadBytes(qvn::testing::BinaryBesideTests("launcher-self-2"));
  std::vector<double> plain, switching;
  for (int i = 0; i < runs; ++i) {
    {
      qvn::testing::LauncherFolder folder("launcher-self-1");
      folder.AddBuild("1.2.0", 7);
      plain.push_back(TimedLaunch(folder));
    }
    {
      qvn::testing::LauncherFolder folder("launcher-self-1");
      folder.AddBuild("1.2.0", 7);
      LeaveWaiting(folder, two);
      switching.push_back(TimedLaunch(folder));
      if (qvn::testing::ReadBytes(folder.dir() / "launcher") != two) {
        std::fprintf(stderr, "switch_bench: the waiting launcher was not switched in\n");
        return 1;
      }
    }
  }
  const double base = Median(plain), with = Median(switching);
  std::printf("launcher of %zu bytes; medians of %d starts each\n", one.size(), runs);
  std::printf("start with nothing waiting:        %7.1f ms\n", base * 1000);
  std::printf("start that switches a new one in:  %7.1f ms (%.2fx, +%.1f ms)\n", with * 1000,
              with / base, (with - base) * 1000);
  return 0;
}
