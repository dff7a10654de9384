// How fast the launcher verifies an installed build, against the best single-core hashing of
// the same files measured in the same run: a plain OpenSSL EVP loop with 1 MiB reads and
// `openssl dgst -sha256`; the memory the chosen build holds while the game runs (the sealed copy
// of game.exe). And the launcher's own time outside the hashing: a launcher run with tiny
// files, less a direct run of the same stand-in game.
//
//   verify_bench [MiB per file, default 512] [work folder, default the temporary directory]
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/sealed_copy.h"
#include "platform/self.h"
#include "tests/support/signed_build.h"
#include "update/hex.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `runs`: the figure least disturbed by the rest of the machine.
double Best(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(work));
  return best;
}

void WriteRandomFile(const fs::path& path, std::size_t bytes) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, bytes - done)));
  }
}

void PlainEvpLoop(const fs::path& path) {
  std::vector<unsigned char> buffer(1 << 20);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::FILE* file = std::fopen(qvn::PathToUtf8(path).c_str(), "rb");
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    EVP_DigestUpdate(context, buffer.data(), n);
  }
  std::fclose(file);
  unsigned char digest[32];
  EVP_DigestFinal_ex(context, digest, nullptr);
  EVP_MD_CTX_free(context);
}

double RunProgram(const qvn::ProcessOptions& options) {
  return Seconds([&] {
    auto process = qvn::Process::Start(options, nullptr);
    if (!process || process->Wait(nullptr).value_or(1) != 0) {
      std::fprintf(stderr, "a benchmark process failed\n");
      std::exit(1);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : qvn::TemporaryDirectory()) /
                        ("qvn-verify-bench-" + std::to_string(::getpid()));
  const fs::path bin = qvn::ExecutablePath().value().parent_path();
  const auto key = qvn::testing::TestPublicKey();

  // A large build: both files hashed in full on every run.
  const fs::path big = work / "big" / "versions";
  fs::create_directories(big / "v1.0.0");
  WriteRandomFile(big / "v1.0.0" / "game.exe", mib << 20);
  WriteRandomFile(big / "v1.0.0" / "game.pck", mib << 20);
  {
    auto exe = qvn::ReadWholeFile(big / "v1.0.0" / "game.exe", mib << 20).value();
    auto pck = qvn::ReadWholeFile(big / "v1.0.0" / "game.pck", mib << 20).value();
    qvn::testing::WriteBuild(big, "1.0.0", 1, exe, pck);
  }
  const int runs = 5;
  auto files = {big / "v1.0.0" / "game.exe", big / "v1.0.0" / "game.pck"};
  double plain = Best(runs, [&] {
    for (const auto& f : files) PlainEvpLoop(f);
  });
  double dgst = Best(runs, [&] {
    std::string command = "openssl dgst -sha256";
    for (const auto& f : files) command += " '" + qvn::PathToUtf8(f) + "'";
    command += " >/dev/null";
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  double launcher = Best(runs, [&] {
    if (!qvn::launcher::activeInstall(big, key)) std::exit(1);
  });
  const double gib = 2.0 * static_cast<double>(mib) / 1024.0;
  std::printf(
      "verify %.2f GiB: activeInstall %.3f s (%.2f GB/s), plain EVP loop %.3f s, "
      "openssl dgst %.3f s\n",
      gib, launcher, gib * 1.073741824 / launcher, plain, dgst);
  std::printf("ratio activeInstall / plain EVP loop (throughput): %.3f (goal >= 0.95)\n",
              plain / launcher);
  std::printf("ratio activeInstall / openssl dgst (throughput):   %.3f\n", dgst / launcher);
  // The part of activeInstall that makes game.exe's sealed copy, alone.
  double copy = Best(runs, [&] {
    auto exe = qvn::FileHandle::OpenRegular(big / "v1.0.0" / "game.exe");
    if (!exe || !qvn::SealedCopy(*exe, static_cast<std::int64_t>(mib << 20), "game.exe")) {
      std::exit(1);
    }
  });
  std::printf("sealed copy of game.exe alone: %.3f s (%.2f GB/s), %.1f%% of activeInstall\n", copy,
              static_cast<double>(mib << 20) / 1e9 / copy, 100.0 * copy / launcher);
  {
    // What the chosen build holds in memory until the game ends: where the system makes one,
    // the sealed copy of game.exe that the game runs from.
    auto chosen = qvn::launcher::activeInstall(big, key);
    if (!chosen) std::exit(1);
    double held_mib = 0;
    const qvn::update::CheckedFile* exe = chosen->files.Find(qvn::launcher::kGameExecutable);
    if (const auto* program = exe != nullptr && exe->program ? &*exe->program : nullptr) {
      struct stat status {};
      if (::fstat(static_cast<int>(program->NativeHandle()), &status) != 0) std::exit(1);
      held_mib = static_cast<double>(status.st_blocks) * 512.0 / (1 << 20);
    }
    std::printf(
        "memory held while the game runs (sealed copy of game.exe): %.1f MiB for a "
        "game.exe of %zu MiB\n",
        held_mib, mib);
  }

  // Launcher time outside the hashing: from the launcher's start to the game's, with a tiny
  // build, against the same stand-in game started directly. The game records when it started.
  const fs::path small = work / "small";
  fs::create_directories(small);
  fs::copy_file(bin / "launcher-test-key", small / "launcher");
  auto game = qvn::ReadWholeFile(bin / "game", 1u << 30).value();
  auto build = qvn::testing::WriteBuild(small / "versions", "1.0.0", 1, game, "tiny pack");
  const fs::path record = small / "record.json";
  auto environment = qvn::Environment();
  environment.push_back("QVN_FAKE_GAME_RECORD=" + qvn::PathToUtf8(record));
  environment.push_back("XDG_RUNTIME_DIR=" + qvn::PathToUtf8(small));
  // The launcher's journal goes there too, and is written at every start as in the product.
  environment.push_back("XDG_STATE_HOME=" + qvn::PathToUtf8(small));
  environment.push_back("LOCALAPPDATA=" + qvn::PathToUtf8(small));
  qvn::ProcessOptions direct{build / "game.exe", {"game.exe"}, build, environment, {}};
  qvn::ProcessOptions through{small / "launcher", {"launcher"}, small, environment, {}};
  auto time_to_game = [&](const qvn::ProcessOptions& options) {
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      RunProgram(options);
      auto started =
          nlohmann::json::parse(qvn::ReadWholeFile(record, 1 << 20).value())["started_ns"]
              .get<std::int64_t>();
      best = std::min(best, (started - start.time_since_epoch().count()) / 1e6);
    }
    return best;
  };
  double game_alone = time_to_game(direct);
  double with_launcher = time_to_game(through);
  std::printf(
      "start to game start, tiny files: through the launcher %.2f ms, game alone %.2f ms, "
      "launcher's own time %.2f ms (goal < 20 ms; includes hashing the game's %.0f KiB)\n",
      with_launcher, game_alone, with_launcher - game_alone,
      static_cast<double>(game.size()) / 1024.0);

  fs::remove_all(work);
  return 0;
}
