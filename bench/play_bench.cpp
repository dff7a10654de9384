// The player's experience of the stand-in game beside a real update pass, against the same game
// alone, in one run. Needs root: it makes three network namespaces (server, router, player).
//
// Network: nginx in the server's namespace serves a signed release over HTTPS; the router
// shapes the player's downloads with tbf at each rate and adds a base round trip with a
// userspace delay line (a TUN device); the server's TCP uses cubic. The game sends a 32-byte
// TCP echo every 50 ms and records round trips: idle, beside `curl` of a large file, and beside
// the update pass downloading the new game.pck whole and as 2 MiB ranges. The pass is the built
// launcher's (a launcher built with this server and the tests' key, started in the player's
// namespace with the stand-in game), so it runs as players get it.
// CPU and disk (the network unshaped): the pass rebuilds a large game.pck from the installed
// chunks plus a few ranges, while the game keeps every core busy with fixed units of work, or
// saves 64 KiB with fsync every 100 ms beside the install; against the game alone, and the
// pass's time with the game busy, with the game idle, and called directly (no game, the
// process's normal priority).
//
//   play_bench [--rates 20,100] [--delays 20,0] [--seconds 12] [--window 8] [--pack-mib 1024]
//              [--runs 3] [--phases network,cpu,disk]
//   --rates    link rates in Mbit/s          --delays  base round trips in ms (0: no delay line)
//   --seconds  length of each download at its rate     --window  seconds of each idle measure
//   --pack-mib game.pck of the CPU and disk passes   --runs  passes each of the two idle ones
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/play/delay_line.h"
#include "bench/play/delay_probe.h"
#include "bench/play/echo_game.h"
#include "bench/play/figures.h"
#include "bench/play/local_games.h"
#include "bench/play/network.h"
#include "bench/play/pass_runs.h"
#include "bench/play/signal_cleanup.h"
#include "bench/play/tools.h"
#include "bench/play/update_server.h"
#include "platform/path_text.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvn::play::Clock;
using qvn::play::Die;
using qvn::play::Percentile;
using qvn::play::RoundTripText;
using qvn::play::Verdict;

constexpr std::int64_t kChunk = 2 << 20;
constexpr char kNextVersion[] = "1.3.0";
constexpr double kRoundTripAllowanceMs = 25;
constexpr double kThroughputGoal = 0.70;
constexpr double kWorkRateGoal = 0.95;
constexpr double kIdleSlowdownGoal = 1.10;
constexpr double kSaveGoal = 1.5;

struct Options {
  std::vector<int> rates_mbit = {20, 100};
  std::vector<int> delays_ms = {20, 0};
  double seconds = 12;
  double window = 8;
  std::size_t pack_mib = 1024;
  int runs = 3;
  std::set<std::string> phases = {"network", "cpu", "disk"};
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Die("usage: see the top of bench/play_bench.cpp (" + flag + ")");
    const std::string value = argv[++i];
    if (flag == "--rates" || flag == "--delays") {
      auto& list = flag == "--rates" ? options.rates_mbit : options.delays_ms;
      list.clear();
      for (const std::string& part : Split(value)) list.push_back(std::stoi(part));
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--window") {
      options.window = std::stod(value);
    } else if (flag == "--pack-mib") {
      options.pack_mib = std::stoul(value);
    } else if (flag == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (flag == "--phases") {
      const auto phases = Split(value);
      options.phases = {phases.begin(), phases.end()};
    } else {
      Die("unknown option " + flag);
    }
  }
  return options;
}

// The machine's load average over the last minute: the cores are shared, and figures taken
// while other work runs say less.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void Pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Format(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Publishes 1.3.0 with `pack` as game.pck, listed in chunks of `chunk_bytes` (none: 0, so that
// a player downloads it whole).
void Publish(const fs::path& root, const std::string& exe, const std::string& pack,
             std::int64_t chunk_bytes) {
  const auto release = qvn::testing::ReleaseOf(kNextVersion, 8, exe, pack, chunk_bytes);
  qvn::testing::PublishRelease(root, kNextVersion, exe, pack,
                               qvn::testing::SignedManifest(release));
}

struct Network {
  qvn::play::BenchNetwork& net;
  qvn::play::UpdateServer& server;
};

void NetworkPhase(const Options& options, Network network) {
  auto& net = network.net;
  auto& server = network.server;
  // The installed build's chunks are none of the new pack's: every chunk is fetched.
  const std::string small_pack = qvn::testing::RandomBytes(4 << 20, 1);
  const qvn::play::PlayerInstall install(net.player(), small_pack, kChunk);
  const std::string exe = install.game_bytes();
  qvn::play::DelayLine line(net.router(), qvn::play::kDelayDevice, 0ms);
  const qvn::play::EchoGame echo(net.server(), net.player());
  std::vector<double> idle_p50_by_delay;

  for (const int delay : options.delays_ms) {
    line.SetDelay(std::chrono::milliseconds(delay));
    net.RouteThroughDelayLine(delay > 0);
    for (const int rate : options.rates_mbit) {
      net.Shape(std::to_string(rate) + "mbit");
      const double link_bytes_per_second = rate * 1e6 / 8;
      const std::string name = Format("network %3d Mbit/s, base RTT %2d ms:", rate, delay);
      Pause(1);

      const auto probe = qvn::play::ProbeDownloadPath(net.server(), net.player(), 100);
      Print(
          Format("%s download path check: one-way p50 %.2f / max %.2f ms (asked %d), %zu of %d "
                 "datagrams arrived, %d out of order",
                 name.c_str(), Percentile(probe.one_way_ms, 50), Percentile(probe.one_way_ms, 100),
                 delay, probe.one_way_ms.size(), probe.sent, probe.out_of_order));

      auto from = Clock::now();
      Pause(options.window);
      const auto idle = echo.RoundTrips(from, Clock::now());
      const double idle_p95 = Percentile(idle, 95);
      Print(Format("%s game idle:                 %s", name.c_str(), RoundTripText(idle).c_str()));

      const auto pack_bytes = static_cast<std::int64_t>(link_bytes_per_second * options.seconds);
      const std::string pack = qvn::testing::RandomBytes(static_cast<std::size_t>(pack_bytes),
                                                         static_cast<std::uint64_t>(rate + delay));
      Publish(server.root(), exe, pack, 0);

      from = Clock::now();
      qvn::play::Run(qvn::play::In(
          net.player(),
          {"/usr/bin/curl", "-sf", "-o", "/dev/null", "--cacert", qvn::PathToUtf8(server.ca_file()),
           server.base_url() + "/releases/v" + kNextVersion + "/game.pck"}));
      const auto to = Clock::now();
      const double curl_share = pack_bytes / Seconds(to - from) / link_bytes_per_second;
      Print(Format("%s beside curl:              %s | curl %.1f Mbit/s, %.0f%% of the link",
                   name.c_str(), RoundTripText(echo.RoundTrips(from, to)).c_str(),
                   curl_share * rate, 100 * curl_share));
      Pause(2);

      for (const bool ranges : {false, true}) {
        if (ranges) Publish(server.root(), exe, pack, kChunk);
        const auto pass = install.RunLauncher(pack_bytes);
        const auto trips = echo.RoundTrips(pass.preparing, pass.pack_complete);
        const double share = pack_bytes / pass.download_seconds() / link_bytes_per_second;
        const bool met =
            Percentile(trips, 95) <= idle_p95 + kRoundTripAllowanceMs && share >= kThroughputGoal;
        Print(
            Format("%s beside the pass (%s): %s | pass %.1f Mbit/s, %.0f%% of the link | goal "
                   "p95 <= %.1f ms (idle + 25) and >= 70%%: %s",
                   name.c_str(), ranges ? "ranges" : "whole ", RoundTripText(trips).c_str(),
                   share * rate, 100 * share, idle_p95 + kRoundTripAllowanceMs, Verdict(met)));
        install.Reset();
        Pause(2);
      }
      if (options.rates_mbit.front() == rate) idle_p50_by_delay.push_back(Percentile(idle, 50));
    }
  }
  net.Shape("");
  net.RouteThroughDelayLine(false);
  if (idle_p50_by_delay.size() >= 2) {
    Print(Format(
        "network delay line: the idle game's p50 round trip at %d Mbit/s is %.1f ms "
        "with %d ms asked, %.1f ms with %d ms (difference %.1f ms); %llu packets "
        "delayed, %llu written back over 1 ms late",
        options.rates_mbit.front(), idle_p50_by_delay[0], options.delays_ms[0],
        idle_p50_by_delay[1], options.delays_ms[1], idle_p50_by_delay[0] - idle_p50_by_delay[1],
        static_cast<unsigned long long>(line.packets()),
        static_cast<unsigned long long>(line.late())));
  }
}

// The large pack's update: the installed 1.2.0 holds `pack`; 1.3.0 changes eight chunks
// spread over it, so that the pass rebuilds from local chunks and fetches eight ranges.
std::int64_t PublishLocalRebuild(const fs::path& root, const std::string& exe, std::string pack) {
  const std::size_t chunks = pack.size() / kChunk;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t chunk = (2 * i + 1) * chunks / 16;
    std::fill_n(pack.begin() + static_cast<std::ptrdiff_t>(chunk * kChunk), kChunk,
                static_cast<char>('A' + i));
  }
  Publish(root, exe, pack, kChunk);
  return static_cast<std::int64_t>(pack.size());
}

void LocalPhases(const Options& options, Network network) {
  auto& net = network.net;
  auto& server = network.server;
  net.Shape("");
  net.RouteThroughDelayLine(false);
  std::int64_t pack_bytes = 0;
  std::unique_ptr<qvn::play::PlayerInstall> install;
  {
    const std::string pack = qvn::testing::RandomBytes(options.pack_mib << 20, 3);
    install = std::make_unique<qvn::play::PlayerInstall>(net.player(), pack, kChunk);
    pack_bytes = PublishLocalRebuild(server.root(), install->game_bytes(), pack);
  }
  ::sync();
  Pause(1);
  const auto in_process = [&] {
    return install->RunInProcess(pack_bytes, server.base_url(), server.ca_file());
  };
  const auto through_launcher = [&] { return install->RunLauncher(pack_bytes); };
  const auto pass_text = [&](const qvn::play::PassTimes& pass) {
    return Format("%.2f s", pass.seconds());
  };

  if (options.phases.contains("cpu")) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Taken in turns, so that both meet the disk alike; medians.
    std::vector<double> direct, idle;
    for (int run = 0; run < options.runs; ++run) {
      direct.push_back(in_process().seconds());
      install->Reset();
      idle.push_back(through_launcher().seconds());
      install->Reset();
    }
    const double ratio = Percentile(idle, 50) / Percentile(direct, 50);
    Print(
        Format("cpu: %zu MiB pass called directly, no game: %.2f s; through the launcher, game "
               "idle: %.2f s (medians of %d); ratio %.2f | goal <= %.2f: %s",
               options.pack_mib, Percentile(direct, 50), Percentile(idle, 50), options.runs, ratio,
               kIdleSlowdownGoal, Verdict(ratio <= kIdleSlowdownGoal)));
    qvn::play::CpuGame game(cores);
    const auto from = Clock::now();
    Pause(options.window);
    const double rate_alone = game.Rate(from, Clock::now());
    const auto busy = through_launcher();
    const double rate_beside = game.Rate(busy.preparing, busy.ready);
    install->Reset();
    Print(
        Format("cpu: game on %u threads: %.0f units/s alone, %.0f beside the pass (%.0f%%) | "
               "goal >= 95%%: %s",
               cores, rate_alone, rate_beside, 100 * rate_beside / rate_alone,
               Verdict(rate_beside >= kWorkRateGoal * rate_alone)));
    Print(
        Format("cpu: pass with the game busy: %s (%.2f times the pass with the game idle), of "
               "which %.2f s after the pack was staged (its check, the smoke run, the rename)",
               pass_text(busy).c_str(), busy.seconds() / Percentile(idle, 50),
               std::chrono::duration<double>(busy.ready - busy.pack_complete).count()));
  }
  if (options.phases.contains("disk")) {
    qvn::play::SaveGame saver(install->directory() / "save.dat");
    const auto from = Clock::now();
    Pause(options.window);
    const auto alone = saver.SaveTimes(from, Clock::now());
    const auto pass = through_launcher();
    const auto beside = saver.SaveTimes(pass.preparing, pass.ready);
    install->Reset();
    const double idle_p99 = Percentile(alone, 99);
    Print(
        Format("disk: 64 KiB save + fsync every 100 ms: alone p50 %.1f / p99 %.1f ms (n %zu); "
               "beside the pass (%s) p50 %.1f / p99 %.1f ms (n %zu) | goal p99 <= %.1f ms "
               "(1.5 x idle): %s",
               Percentile(alone, 50), idle_p99, alone.size(), pass_text(pass).c_str(),
               Percentile(beside, 50), Percentile(beside, 99), beside.size(), kSaveGoal * idle_p99,
               Verdict(Percentile(beside, 99) <= kSaveGoal * idle_p99)));
  }
}

int Benchmark(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (::geteuid() != 0)
    Die("needs root (network namespaces): sudo build/linux-release/bin/play_bench");
  const auto started = Clock::now();

  // Every file of the run (the install, the server's folder, the launcher's check folders) lies
  // under one folder, so that a signal's way out can remove them all at once.
  const qvn::testing::TempDir scratch("qvn-play-bench");
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  const qvn::play::SignalCleanup on_signal([scratch_path = scratch.path()] {
    for (const std::string& ns : qvn::play::BenchNamespaces()) qvn::play::RemoveNamespace(ns);
    std::error_code ignored;
    fs::remove_all(scratch_path, ignored);
    fs::remove(QVN_PLAY_BENCH_CA_FILE, ignored);
  });

  qvn::play::BenchNetwork net;
  qvn::play::UpdateServer server(net.server(), net.player(), QVN_PLAY_BENCH_CA_FILE);
  const auto join = [](const std::vector<int>& values) {
    std::string text;
    for (const int value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
  };
  Print(
      Format("play_bench: rates %s Mbit/s, base RTTs %s ms, downloads of %.0f s, windows of "
             "%.0f s, %zu MiB pack; %u cores, load average %s",
             join(options.rates_mbit).c_str(), join(options.delays_ms).c_str(), options.seconds,
             options.window, options.pack_mib, std::thread::hardware_concurrency(),
             LoadAverage().c_str()));
  if (options.phases.contains("network")) NetworkPhase(options, {net, server});
  if (options.phases.contains("cpu") || options.phases.contains("disk")) {
    LocalPhases(options, {net, server});
  }
  Print(Format("play_bench: done in %.0f s, load average %s", Seconds(Clock::now() - started),
               LoadAverage().c_str()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Benchmark(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "play_bench: %s\n", failure.what());
    return 1;
  }
}
