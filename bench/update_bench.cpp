// The whole update pass of a large build with one changed 2 MiB chunk, against hashing alone:
// the installed build is a stand-in game.exe and a pseudo-random game.pck of N MiB cut into
// 2 MiB chunks; the new release changes one chunk in the middle. nginx serves it over HTTPS on
// loopback. `stageUpdate` (check, staging from the local chunks plus one range, smoke run,
// rename) is timed against `openssl dgst -sha256` over the new build's files, both with the
// files in the page cache; medians of a few runs. The pass's phases are read off the launcher's
// journal, as support would read them: each event's time (to the millisecond) less the one
// before it.
//
//   update_bench [MiB, default 1024] [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/journal.h"
#include "cmd/launcher/update_pass.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "update/integrity.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 2 * 1024 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string RandomPack(std::size_t bytes) {
  std::mt19937_64 random(7);
  std::string pack(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(pack.data() + i, &word, 8);
  }
  return pack;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Work>
double Seconds(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `openssl dgst -sha256` over the files, as a process with its output discarded.
void HashWithOpenssl(const std::vector<fs::path>& files, const fs::path& scratch) {
  qvn::ProcessOptions options;
  options.executable = "/usr/bin/openssl";
  options.arguments = {"openssl", "dgst", "-sha256"};
  for (const fs::path& file : files) options.arguments.push_back(qvn::PathToUtf8(file));
  options.working_directory = scratch;
  options.environment = qvn::Environment();
  options.standard_error_file = scratch / "openssl-stderr.txt";
  auto process = qvn::Process::Start(options, nullptr);
  if (!process || process->Wait(nullptr).value_or(1) != 0) Die("openssl dgst failed");
}

using WallClock = std::chrono::system_clock;

// The value of "name":"..." in a journal line, or "".
std::string Member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  return line.substr(begin, line.find('"', begin) - begin);
}

// A journal time ("2026-12-17T21:07:16.123Z") as a point of the wall clock.
WallClock::time_point JournalTime(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    Die("journal time " + text);
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return WallClock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

// The pass's phases from its journal: a name for the span that ends at each event, and its
// seconds. The smoke run's own duration is split from the writing of the manifest before it.
std::vector<std::pair<std::string, double>> Phases(const fs::path& journal,
                                                   WallClock::time_point start) {
  auto text = qvn::ReadWholeFile(journal, 1 << 20);
  if (!text) Die("journal: " + text.error().message());
  std::vector<std::pair<std::string, double>> phases;
  auto last = start;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string event = Member(line, "event");
    const auto at = JournalTime(Member(line, "time"));
    double seconds = std::chrono::duration<double>(at - last).count();
    last = at;
    std::string name;
    if (event == "check") {
      name = "release check";
    } else if (event == "status" && phases.size() == 1) {
      name = "leftovers, staging folder";
    } else if (event == "file") {
      name = "stage " + Member(line, "name") + " (" + Member(line, "strategy") + ")";
    } else if (event == "smoke run") {
      const auto ms_at = line.find("\"ms\":");
      const double smoke =
          ms_at == std::string::npos ? 0 : std::stod(line.substr(ms_at + 5)) / 1000;
      phases.emplace_back("manifest", std::max(0.0, seconds - smoke));
      name = "smoke run";
      seconds = smoke;
    } else if (event == "rename") {
      name = "flush, rename";
    } else if (event == "pass end") {
      name = "versions/ flush, status, cache";
    } else {
      continue;
    }
    phases.emplace_back(name, seconds);
  }
  return phases;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  const std::string exe = qvn::ReadWholeFile(qvn::testing::FakeGamePath(), 64 << 20).value();
  std::string pck = RandomPack(mib << 20);
  qvn::testing::TempDir dir("qvn-update-bench");
  const fs::path versions = dir / "versions";
  qvn::testing::WriteBuild(versions, "1.0.0", 1, exe, pck, kChunk);

  // The new release: one chunk in the middle changed.
  const std::size_t changed = (pck.size() / kChunk / 2) * kChunk;
  std::fill_n(pck.begin() + static_cast<std::ptrdiff_t>(changed), kChunk, 'Q');
  auto next = qvn::testing::ReleaseOf("1.1.0", 2, exe, pck, kChunk);

  qvn::testing::TempDir pki_dir("qvn-update-bench-pki");
  qvn::testing::TempDir root("qvn-update-bench-root");
  auto pki = qvn::testing::TestPki::Create(pki_dir.path());
  if (!pki) Die(pki.error().message());
  qvn::testing::PublishRelease(root.path(), "1.1.0", exe, pck, qvn::testing::SignedManifest(next));
  pck = {};  // only files from here on
  auto nginx = qvn::testing::NginxServer::Start(pki->localhost(), root.path());
  if (!nginx) Die(nginx.error().message());

  const auto key = qvn::testing::TestPublicKey();
  auto current = qvn::launcher::activeInstall(versions, key);
  if (!current) Die(current.error().message());
  qvn::launcher::UpdateSettings settings;
  settings.base_url = (*nginx)->base_url();
  settings.http.request_timeout = 240s;
  settings.http.ca_file = qvn::PathToUtf8(pki->ca_file());
  settings.world.environment = qvn::Environment();
  settings.world.temporary_directory = qvn::TemporaryDirectory();
  const fs::path status = dir / "update-status.txt";
  const fs::path installed = versions / "v1.1.0";
  const std::string ready = qvn::launcher::ReadyMessage("1.1.0");

  std::vector<double> updates, hashes, reads;
  std::vector<std::string> phase_names;
  std::map<std::string, std::vector<double>> phase_seconds;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(installed);
    const fs::path state = dir / ("state-" + std::to_string(run));
    fs::create_directories(state);
    settings.world.journal = qvn::launcher::Journal::Start({"XDG_STATE_HOME=" + state.string()},
                                                           dir.path(), qvn::TemporaryDirectory());
    qvn::Signal signal(1500s);
    const auto start = WallClock::now();
    updates.push_back(Seconds([&] {
      qvn::launcher::stageUpdate(signal, versions, status, key, current->build, settings);
    }));
    settings.world.journal.Finish(qvn::launcher::Journal::Clock::now() + 10s);
    if (qvn::ReadWholeFile(status, 4096).value_or("") != ready) Die("the update did not install");
    for (const auto& [name, seconds] : Phases(state / "quorvane" / "launcher.log", start)) {
      if (run == 0) phase_names.push_back(name);
      phase_seconds[name].push_back(seconds);
    }
    hashes.push_back(Seconds([&] {
      HashWithOpenssl({installed / "game.exe", installed / "game.pck"}, dir.path());
    }));
    reads.push_back(Seconds([&] {
      if (!qvn::update::CheckFile(installed / "game.pck", next.Files[1])) Die("check");
    }));
  }
  const auto requests = (*nginx)->Requests();
  std::int64_t ranges = 0;
  for (const auto& request : requests) {
    ranges += request.range && !request.range->empty();
  }

  const double update = Median(updates), hash = Median(hashes);
  std::printf(
      "update of a %zu MiB build with one changed 2 MiB chunk (%lld range requests over "
      "%d runs): %.3f s\n",
      mib, static_cast<long long>(ranges), runs, update);
  std::printf("openssl dgst -sha256 over the new build's files: %.3f s\n", hash);
  std::printf("update / hashing: %.2f (medians of %d runs)\n", update / hash, runs);
  std::printf("phases of the update (medians):\n");
  for (const std::string& name : phase_names) {
    std::printf("  %-36s %.3f s\n", name.c_str(), Median(phase_seconds[name]));
  }
  std::printf("one read-back check of the new game.pck: %.3f s; the update takes %.2f of them\n",
              Median(reads), update / Median(reads));
  return 0;
}
