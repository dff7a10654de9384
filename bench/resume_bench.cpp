// Updates that arrive across short sessions: a release whose update needs 256 MiB by range
// (a rebuilt pack) and 64 MiB whole (a new game.exe), from nginx slowed so that one session
// gets about a quarter of it before the player quits. Each session stages from scratch into a
// fresh folder, as a launch's update pass does, with the download cache carried over between
// sessions, and then once more without it. Prints the session on which the update is ready and
// the bytes fetched over all sessions against one uninterrupted update.
//
//   resume_bench [range MiB, default 256] [whole MiB, default 64] [max sessions, default 8]
//                [MiB/s a response, default 8]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/path_text.h"
#include "platform/signal.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "update/client.h"
#include "update/download_cache.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/server_layout.h"
#include "update/timestamp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvn::update::File;
using qvn::update::Release;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// Every third chunk of the pack is unchanged; the other two are new.
constexpr std::size_t kUnchangedEvery = 3;

void Die(const std::string& what) {
  std::fprintf(stderr, "resume_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes `chunks` chunks of pseudo-random bytes, chunk i drawn from seed(i), and describes
// them; with `chunked` false the file has no chunk list (it can only be downloaded whole).
File WriteFile(const fs::path& path, const std::string& name, std::size_t chunks, bool chunked,
               const std::function<unsigned(std::size_t)>& seed) {
  std::vector<std::uint64_t> words(kChunk / 8);
  std::ofstream out(path, std::ios::binary);
  File file{name, 0, "", {}};
  qvn::Sha256 whole;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::mt19937_64 random(seed(i));
    for (auto& word : words) word = random();
    auto bytes = std::as_bytes(std::span(words));
    out.write(reinterpret_cast<const char*>(words.data()), kChunk);
    whole.Update(bytes);
    if (chunked) {
      file.Chunks.push_back({static_cast<std::int64_t>(kChunk), qvn::update::HashText(bytes)});
    }
    file.Bytes += kChunk;
  }
  if (!out) Die("write " + path.string());
  file.Hash = qvn::update::HexEncode(whole.Finish());
  return file;
}

Release ReleaseOf(const std::string& version, std::int64_t serial, File exe, File pck) {
  Release release;
  release.Schema = 1;
  release.Version = version;
  release.Serial = serial;
  release.Expires = qvn::update::ParseTimestamp("2099-01-01T00:00:00Z").value();
  release.Files = {std::move(exe), std::move(pck)};
  return release;
}

struct Setup {
  qvn::testing::TempDir pki_dir{"qvn-bench-pki"};
  qvn::testing::TempDir root{"qvn-bench-root"};
  qvn::testing::TempDir dir{"qvn-bench-resume"};
  std::string ca_file;
  Release current, next;
};

struct Outcome {
  int ready_on = 0;          // the session whose staging succeeded; 0: none did
  std::int64_t fetched = 0;  // bodies the client received
  std::int64_t sent = 0;     // bodies nginx sent, from its log ("sent" of each request)
};

// The body bytes nginx's log says it sent, over all requests so far.
std::int64_t SentSoFar(const qvn::testing::NginxServer& nginx) {
  std::int64_t sent = 0;
  for (const auto& request : nginx.Requests()) sent += request.sent;
  return sent;
}

// Sessions of `session` each, until one stages the release or `max_sessions` have run.
Outcome Sessions(const Setup& setup, const qvn::testing::NginxServer& nginx,
                 const qvn::update::Client& client, std::chrono::milliseconds session,
                 int max_sessions, bool keep_downloads) {
  const std::int64_t sent_before = SentSoFar(nginx);
  const fs::path cache_folder = setup.dir / ".download-cache";
  qvn::update::DownloadCache::Remove(cache_folder);
  Outcome outcome;
  for (int launch = 1; launch <= max_sessions; ++launch) {
    const fs::path staging = setup.dir / ("staging-" + std::to_string(launch));
    fs::create_directories(staging);
    qvn::update::DownloadCache cache =
        keep_downloads ? qvn::update::DownloadCache::Open(cache_folder, setup.next, "document")
                       : qvn::update::DownloadCache();
    qvn::Signal signal(session);
    auto staged = client.Stage(signal, setup.dir / "installed", staging, setup.current, setup.next,
                               keep_downloads ? &cache : nullptr);
    outcome.fetched += staged.count;
    std::printf("  session %d: fetched %6.1f MiB, %s\n", launch,
                static_cast<double>(staged.count) / kMiB,
                staged.status ? "staged" : staged.status.error().message().c_str());
    fs::remove_all(staging);
    if (staged.status) {
      outcome.ready_on = launch;
      break;
    }
  }
  qvn::update::DownloadCache::Remove(cache_folder);
  // nginx writes a request's line once its answer is over.
  std::this_thread::sleep_for(1s);
  outcome.sent = SentSoFar(nginx) - sent_before;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t range_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t whole_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const int max_sessions = argc > 3 ? std::atoi(argv[3]) : 8;
  // Slowed per response, as a player's line would be: slow enough that a session's local work
  // (reading and checking what is already on disk) is small beside its downloading.
  const std::size_t rate = (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8) * kMiB;

  Setup setup;
  // The pack: 2 of every 3 chunks new, so that `range_mib` MiB are fetched by range.
  const std::size_t changed = range_mib * kMiB / kChunk;
  const std::size_t pack_chunks = changed * kUnchangedEvery / (kUnchangedEvery - 1);
  auto same = [](std::size_t i) { return static_cast<unsigned>(i * 2 + 1); };
  auto renewed = [&](std::size_t i) {
    return i % kUnchangedEvery == 0 ? same(i) : static_cast<unsigned>(i * 2 + 2);
  };
  fs::create_directories(setup.dir / "installed");
  const fs::path served = setup.root / qvn::update::kReleasesFolder / "v2.0.0";
  fs::create_directories(served);
  File old_exe = WriteFile(setup.dir / "installed" / "game.exe", "game.exe", 4, false,
                           [](std::size_t i) { return static_cast<unsigned>(90000 + i); });
  File old_pck =
      WriteFile(setup.dir / "installed" / "game.pck", "game.pck", pack_chunks, true, same);
  File new_exe = WriteFile(served / "game.exe", "game.exe", whole_mib * kMiB / kChunk, false,
                           [](std::size_t i) { return static_cast<unsigned>(70000 + i); });
  File new_pck = WriteFile(served / "game.pck", "game.pck", pack_chunks, true, renewed);
  setup.current = ReleaseOf("1.0.0", 1, old_exe, old_pck);
  setup.next = ReleaseOf("2.0.0", 2, new_exe, new_pck);

  auto pki = qvn::testing::TestPki::Create(setup.pki_dir.path());
  if (!pki) Die(pki.error().message());
  setup.ca_file = qvn::PathToUtf8(pki->ca_file());
  auto nginx = qvn::testing::NginxServer::Start(pki->localhost(), setup.root.path(), 0, rate);
  if (!nginx) Die(nginx.error().message());
  qvn::HttpSettings settings;
  settings.ca_file = setup.ca_file;
  const qvn::update::Client client{(*nginx)->base_url(), qvn::HttpClient::Create(settings).value()};

  std::printf(
      "update: %zu MiB by range (%zu chunks of %zu KiB) + %zu MiB whole, nginx at %zu "
      "MiB/s a response\n",
      range_mib, changed, kChunk / 1024, whole_mib, rate / kMiB);
  std::printf("one uninterrupted update:\n");
  const auto start = std::chrono::steady_clock::now();
  Outcome whole = Sessions(setup, **nginx, client, 1h, 1, false);
  const double took = Seconds(start);
  if (whole.ready_on != 1) Die("the uninterrupted update failed");
  const auto session = std::chrono::milliseconds(static_cast<long>(took * 1000 / 4));
  std::printf("  took %.2f s; a session is a quarter of that: %.2f s\n", took,
              static_cast<double>(session.count()) / 1000);

  std::printf("with the download cache:\n");
  Outcome cached = Sessions(setup, **nginx, client, session, max_sessions, true);
  std::printf("without it:\n");
  Outcome uncached = Sessions(setup, **nginx, client, session, max_sessions, false);

  auto ready = [&](const Outcome& outcome) {
    return outcome.ready_on == 0 ? "not ready after " + std::to_string(max_sessions)
                                 : "session " + std::to_string(outcome.ready_on);
  };
  auto ratio = [&](std::int64_t bytes, std::int64_t baseline) {
    return static_cast<double>(bytes) / static_cast<double>(baseline);
  };
  std::printf(
      "\n| | update ready on | fetched over all sessions | sent by nginx | sent against "
      "one uninterrupted update |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& [name, outcome] :
       {std::pair{"download cache", cached}, {"no cache", uncached}}) {
    std::printf("| %s | %s | %.1f MiB (%.3fx) | %.1f MiB | %.3fx |\n", name, ready(outcome).c_str(),
                static_cast<double>(outcome.fetched) / kMiB, ratio(outcome.fetched, whole.fetched),
                static_cast<double>(outcome.sent) / kMiB, ratio(outcome.sent, whole.sent));
  }
  std::printf("goals with the cache: ready by session 5, at most 1.05x the bytes sent\n");
  return 0;
}
