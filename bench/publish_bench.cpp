// How fast `qvn-release publish` lays out a build, against `openssl dgst -sha256` over the same
// files measured in the same run: both run as processes on a warm page cache, each run of
// publish into a fresh server root, the two taken in turn so that a busy machine slows both;
// the median of each is compared. Then, in this process, the pieces that bound publish's time on
// the same files: one SHA-256 pass, the gear cut alone, and a copy written and flushed.
//
//   publish_bench [MiB, default 1024] [runs, default 5] [work folder, default the temporary
//   directory]
//
// The build is game.exe (8 MiB) and game.pck (the rest), pseudo-random from a fixed seed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qvn-release/chunker.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "update/release.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kExeBytes = 8 << 20;
constexpr std::size_t kBlock = 4 << 20;

void Die(const std::string& what) {
  std::fprintf(stderr, "publish_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void WriteRandomFile(const fs::path& path, std::size_t bytes, std::mt19937_64& random) {
  std::vector<std::uint64_t> block(kBlock / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kBlock, bytes - done)));
  }
  if (!out.good()) Die("cannot write " + qvn::PathToUtf8(path));
}

fs::path OnPath(const std::string& program) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) {
      return fs::path(folder) / program;
    }
  }
  Die(program + " is not on PATH");
  return {};
}

void Run(const fs::path& executable, std::vector<std::string> arguments, const fs::path& log) {
  arguments.insert(arguments.begin(), qvn::PathToUtf8(executable));
  qvn::ProcessOptions options{executable, arguments, log.parent_path(), qvn::Environment(), log};
  auto process = qvn::Process::Start(options, nullptr);
  if (!process) Die(process.error().message());
  auto code = process->Wait(nullptr);
  if (!code || *code != 0) {
    Die(qvn::PathToUtf8(executable) + " failed: " + qvn::ReadWholeFile(log, 1 << 16).value_or(""));
  }
}

// Reads `path` in 4 MiB blocks, handing each to `use`.
void ForEachBlock(const fs::path& path,
                  const std::function<void(std::span<const std::byte>)>& use) {
  auto file = qvn::FileHandle::OpenForRead(path);
  if (!file) Die(file.error().message());
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBlock);
  while (true) {
    auto read = file->Read(std::span(buffer.get(), kBlock));
    if (!read) Die(read.error().message());
    if (*read == 0) return;
    use(std::span(buffer.get(), *read));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const fs::path work = (argc > 3 ? fs::path(argv[3]) : qvn::TemporaryDirectory()) /
                        ("qvn-publish-bench-" + std::to_string(::getpid()));
  const fs::path tool = qvn::ExecutablePath().value().parent_path() / "qvn-release";
  const fs::path openssl = OnPath("openssl");
  const fs::path build = work / "build";
  fs::create_directories(build);

  std::mt19937_64 random(20240611);
  const std::vector<fs::path> files = {build / "game.exe", build / "game.pck"};
  WriteRandomFile(files[0], kExeBytes, random);
  WriteRandomFile(files[1], (mib << 20) - kExeBytes, random);
  Run(tool, {"keygen", "--out", qvn::PathToUtf8(work / "key")}, work / "keygen.log");
  ::sync();  // the build's own write-back must not land in a timed run

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<std::string> dgst_arguments = {"dgst", "-sha256"};
  for (const fs::path& file : files) dgst_arguments.push_back(qvn::PathToUtf8(file));
  Run(openssl, dgst_arguments, work / "dgst.log");  // warms the page cache
  std::vector<double> dgst, publish;
  for (int run = 0; run < runs; ++run) {
    dgst.push_back(Seconds([&] { Run(openssl, dgst_arguments, work / "dgst.log"); }));
    const fs::path root = work / "root";
    publish.push_back(Seconds([&] {
      Run(tool,
          {"publish", "--key", qvn::PathToUtf8(work / "key"), "--build", qvn::PathToUtf8(build),
           "--version", "1.0.0", "--serial", "1", "--root", qvn::PathToUtf8(root)},
          work / "publish.log");
    }));
    fs::remove_all(root);
    ::sync();  // the removal's own disk work (discards, journal) stays out of the next run
  }
  std::printf("load average after:  %s\n", LoadAverage().c_str());
  const double gib = static_cast<double>(mib) / 1024.0;
  std::printf(
      "%.2f GiB build, median of %d runs: openssl dgst -sha256 %.3f s, "
      "qvn-release publish %.3f s\n",
      gib, runs, Median(dgst), Median(publish));
  std::printf("  openssl runs:");
  for (double seconds : dgst) std::printf(" %.3f", seconds);
  std::printf("\n  publish runs:");
  for (double seconds : publish) std::printf(" %.3f", seconds);
  std::printf("\nratio openssl dgst / publish (throughput): %.3f (goal >= 0.8)\n",
              Median(dgst) / Median(publish));

  // The pieces of publish's work, one core each, best of three.
  auto best = [](const std::function<void()>& work) {
    double seconds = 1e9;
    for (int i = 0; i < 3; ++i) seconds = std::min(seconds, Seconds(work));
    return seconds;
  };
  const double hash = best([&] {
    for (const fs::path& file : files) {
      qvn::Sha256 sha;
      ForEachBlock(file, [&](std::span<const std::byte> block) { sha.Update(block); });
      sha.Finish();
    }
  });
  const double cut = best([&] {
    for (const fs::path& file : files) {
      auto size = qvn::FileSize(file);
      qvn::release_tool::Chunker chunker(
          qvn::release_tool::ChunkSizesFor(size.value_or(0), qvn::update::kMaxChunksPerFile));
      ForEachBlock(file, [&](std::span<const std::byte> block) {
        while (!block.empty()) block = block.subspan(chunker.Next(block).value_or(block.size()));
      });
    }
  });
  double write = 0, flush = 0;
  for (int i = 0; i < 3; ++i) {
    double written = 0, flushed = 0;
    for (const fs::path& file : files) {
      auto copy = qvn::FileHandle::Create(work / "copy", 0644);
      if (!copy) Die(copy.error().message());
      written += Seconds([&] {
        ForEachBlock(file, [&](std::span<const std::byte> block) {
          if (!copy->Write(block)) Die("write");
        });
      });
      flushed += Seconds([&] {
        if (!copy->Sync()) Die("sync");
      });
    }
    fs::remove(work / "copy");
    ::sync();
    if (i == 0 || written + flushed < write + flush) write = written, flush = flushed;
  }
  std::printf(
      "pieces, one core each: SHA-256 pass (4 MiB reads) %.3f s, gear cut %.3f s, "
      "copy written %.3f s + flushed %.3f s\n",
      hash, cut, write, flush);
  fs::remove_all(work);
  return 0;
}
