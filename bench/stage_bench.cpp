// Staging speed and memory, each against a baseline measured in the same run:
//   local   staging a file entirely from local chunks, against a plain loop that reads each
//           chunk at its offset, hashes it, writes it sequentially and flushes;
//   ranges  fetching a file as sequential 2 MiB rangeBytes calls through one Client from
//           nginx over HTTPS on loopback, against one full download of it through that client;
//   memory  peak resident memory of this process while it stages a file (run it alone).
//
//   stage_bench local|ranges|memory [MiB, default 1024 (memory: 2048)]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "update/client.h"
#include "update/download_plan.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/release_json.h"
#include "update/release_json_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvn::update::Chunk;
using qvn::update::File;
using qvn::update::Release;

constexpr std::size_t kChunk = 2 * 1024 * 1024;

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Die(const std::string& what) {
  std::fprintf(stderr, "stage_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes `mib` MiB of pseudo-random bytes in 2 MiB chunks and describes them, streaming: the
// file is never held in memory.
File WriteFile(const fs::path& path, const std::string& name, std::size_t mib, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> words(kChunk / 8);
  std::ofstream out(path, std::ios::binary);
  File file{name, 0, "", {}};
  qvn::Sha256 whole;
  for (std::size_t done = 0; done < mib * 1024 * 1024; done += kChunk) {
    for (auto& word : words) word = random();
    auto bytes = std::as_bytes(std::span(words));
    out.write(reinterpret_cast<const char*>(words.data()), kChunk);
    whole.Update(bytes);
    file.Chunks.push_back({static_cast<std::int64_t>(kChunk), qvn::update::HashText(bytes)});
    file.Bytes += kChunk;
  }
  file.Hash = qvn::update::HexEncode(whole.Finish());
  return file;
}

Release ReleaseOf(const std::string& version, File exe, File pck) {
  Release release;
  release.Schema = 1;
  release.Version = version;
  release.Serial = 1;
  release.Expires = qvn::update::ParseTimestamp("2099-01-01T00:00:00Z").value();
  release.Files = {std::move(exe), std::move(pck)};
  return release;
}

// The plain loop: positional read of each chunk, hash, sequential write, flush.
void PlainLoop(const fs::path& source, const fs::path& destination, const File& file) {
  auto in = qvn::FileHandle::OpenForRead(source).value();
  auto out = qvn::FileHandle::Create(destination, 0666).value();
  std::vector<std::byte> buffer(kChunk);
  std::int64_t offset = 0;
  for (const Chunk& chunk : file.Chunks) {
    if (!in.ReadAt(offset, buffer)) Die("read");
    if (qvn::update::HashText(buffer) != chunk.Hash) Die("hash");
    if (!out.Write(buffer)) Die("write");
    offset += chunk.Bytes;
  }
  if (!out.Sync()) Die("sync");
}

// A figure of /proc/self/status in KiB: "VmHWM:" (peak resident) or "VmRSS:" (resident now).
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

struct Servers {
  qvn::testing::TempDir pki_dir{"qvn-bench-pki"};
  qvn::testing::TempDir root{"qvn-bench-root"};
  std::unique_ptr<qvn::testing::NginxServer> nginx;
  qvn::update::Client client;
  std::string ca_file;
  Servers() {
    auto pki = qvn::testing::TestPki::Create(pki_dir.path());
    if (!pki) Die(pki.error().message());
    auto started = qvn::testing::NginxServer::Start(pki->localhost(), root.path());
    if (!started) Die(started.error().message());
    nginx = std::move(*started);
    qvn::HttpSettings settings;
    settings.ca_file = ca_file = qvn::PathToUtf8(pki->ca_file());
    client = {nginx->base_url(), qvn::HttpClient::Create(settings).value()};
  }
};

// Stages `mib` MiB whose chunks all lie in the installed file (reversed order, so none sits at
// the same offset), with a tiny game.exe fetched whole.
void Local(std::size_t mib) {
  qvn::testing::TempDir dir("qvn-bench-local");
  fs::create_directories(dir / "installed");
  fs::create_directories(dir / "staging");
  File pck = WriteFile(dir / "installed" / "game.pck", "game.pck", mib, 1);
  File exe = WriteFile(dir / "installed" / "game.exe", "game.exe", 2, 2);
  Release current = ReleaseOf("1.0.0", exe, pck);
  Release next = current;
  next.Version = "1.1.0";
  next.Files[1].Hash = std::string(64, '0');  // a new identity: forces the chunk rebuild
  Servers servers;
  qvn::Signal signal(1h);
  double plain = Seconds([&] { PlainLoop(dir / "installed" / "game.pck", dir / "plain", pck); });
  fs::remove(dir / "plain");
  double staged = Seconds([&] {
    const auto plan = qvn::update::PlanDownload(current, next);
    auto counted =
        servers.client.patch(signal, "/unused", dir / "installed" / "game.pck",
                             dir / "staging" / "game.pck", plan.files[1].sources, next.Files[1]);
    if (!counted.status || counted.count != 0) Die("patch: " + counted.status.error().message());
  });
  double plain_again =
      Seconds([&] { PlainLoop(dir / "installed" / "game.pck", dir / "plain", pck); });
  double baseline = std::min(plain, plain_again);
  std::printf("local rebuild of %zu MiB: patch %.3f s, plain loop %.3f s (best of 2)\n", mib,
              staged, baseline);
  std::printf("ratio patch / plain loop (throughput): %.3f (goal >= 0.8)\n", baseline / staged);
}

void Ranges(std::size_t mib) {
  Servers servers;
  fs::create_directories(servers.root / "releases" / "v1.0.0");
  File pck = WriteFile(servers.root / "releases" / "v1.0.0" / "game.pck", "game.pck", mib, 3);
  qvn::testing::TempDir dir("qvn-bench-ranges");
  qvn::Signal signal(1h);
  const std::string path = "/releases/v1.0.0/game.pck";
  auto full = [&] {
    auto counted = servers.client.full(signal, path, dir / "game.pck", pck);
    if (!counted.status || counted.count != pck.Bytes) Die("full download");
  };
  auto ranges = [&] {
    std::int64_t offset = 0;
    for (const Chunk& chunk : pck.Chunks) {
      auto body =
          servers.client.rangeBytes(signal, path, offset, offset + chunk.Bytes - 1, pck.Bytes);
      if (!body.status || static_cast<std::int64_t>(body.bytes.size()) != chunk.Bytes) {
        Die("range");
      }
      offset += chunk.Bytes;
    }
  };
  full();  // warm the page cache and the connection
  double whole = std::min(Seconds(full), Seconds(full));
  double ranged = std::min(Seconds(ranges), Seconds(ranges));
  std::printf("fetch %zu MiB over HTTPS: %zu ranges of 2 MiB %.3f s, one full download %.3f s\n",
              mib, pck.Chunks.size(), ranged, whole);
  std::printf("ratio ranges / full (throughput): %.3f (goal >= 0.8)\n", whole / ranged);
}

void WriteRelease(const fs::path& path, const Release& release) {
  if (!qvn::WriteWholeFile(path, qvn::update::EncodeRelease(release).value(), 0644)) Die("write");
}

Release ReadRelease(const fs::path& path) {
  auto release = qvn::update::DecodeRelease(qvn::ReadWholeFile(path, 1 << 20).value());
  if (!release) Die(release.error().message());
  return *release;
}

void Memory(std::size_t mib) {
  qvn::testing::TempDir dir("qvn-bench-memory");
  fs::create_directories(dir / "installed");
  fs::create_directories(dir / "staging");
  Servers servers;
  File old_pck = WriteFile(dir / "installed" / "game.pck", "game.pck", mib, 4);
  File exe = WriteFile(dir / "installed" / "game.exe", "game.exe", 2, 5);
  // The new file: the old one with every fourth chunk changed, served by nginx.
  fs::create_directories(servers.root / "releases" / "v1.1.0");
  File new_pck = WriteFile(servers.root / "releases" / "v1.1.0" / "game.pck", "game.pck", mib, 4);
  fs::copy_file(dir / "installed" / "game.exe", servers.root / "releases" / "v1.1.0" / "game.exe");
  {
    std::fstream patched(servers.root / "releases" / "v1.1.0" / "game.pck",
                         std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> junk(kChunk, 'z');
    qvn::Sha256 whole;
    for (std::size_t i = 0; i < new_pck.Chunks.size(); ++i) {
      patched.seekg(static_cast<std::streamoff>(i * kChunk));
      std::vector<char> piece(kChunk);
      if (i % 4 == 3) {
        piece = junk;
        patched.seekp(static_cast<std::streamoff>(i * kChunk));
        patched.write(piece.data(), kChunk);
        new_pck.Chunks[i].Hash = qvn::update::HashText(std::as_bytes(std::span(piece)));
      } else {
        patched.read(piece.data(), kChunk);
      }
      whole.Update(std::as_bytes(std::span(piece)));
    }
    new_pck.Hash = qvn::update::HexEncode(whole.Finish());
  }
  // The staging runs in a fresh process of its own, so that its peak is not the set-up's.
  WriteRelease(dir / "current.json", ReleaseOf("1.0.0", exe, old_pck));
  WriteRelease(dir / "next.json", ReleaseOf("1.1.0", exe, new_pck));
  qvn::ProcessOptions child{qvn::ExecutablePath().value(), {}, dir.path(), qvn::Environment(), {}};
  child.arguments = {"stage_bench", "stage-only", qvn::PathToUtf8(dir.path()),
                     servers.nginx->base_url(), servers.ca_file};
  child.standard_error_file = dir / "child.txt";
  auto process = qvn::Process::Start(child, nullptr);
  if (!process || process->Wait(nullptr).value_or(1) != 0) {
    Die("the staging process failed: " +
        qvn::ReadWholeFile(dir / "child.txt", 1 << 20).value_or(""));
  }
  std::printf("%s", qvn::ReadWholeFile(dir / "child.txt", 1 << 20).value_or("").c_str());
}

// The child of `memory`: stages <dir>/next.json over <dir>/current.json from <dir>/installed
// into <dir>/staging, and reports on standard error.
void StageOnly(const fs::path& dir, const std::string& base_url, const std::string& ca_file) {
  long resident = StatusKiB("VmRSS:");
  qvn::HttpSettings settings;
  settings.ca_file = ca_file;
  qvn::update::Client client{base_url, qvn::HttpClient::Create(settings).value()};
  Release current = ReadRelease(dir / "current.json");
  Release next = ReadRelease(dir / "next.json");
  qvn::Signal signal(1h);
  // One small request first: what TLS and the HTTP client bring in is not the staging's.
  auto warm_up = client.rangeBytes(signal, "/releases/v1.1.0/game.exe", 0, 0, next.Files[0].Bytes);
  if (!warm_up.status) Die("warm-up: " + warm_up.status.error().message());
  long warm = StatusKiB("VmRSS:");
  qvn::update::Staged staged;
  double took = Seconds(
      [&] { staged = client.Stage(signal, dir / "installed", dir / "staging", current, next); });
  if (!staged.status) Die("stage: " + staged.status.error().message());
  std::fprintf(stderr,
               "staged %lld MiB (%lld MiB of it fetched by range) in %.2f s\n"
               "peak resident memory of the staging process: %.1f MiB (goal < 16 MiB; %.1f MiB "
               "resident at its start, %.1f MiB after one request)\n",
               static_cast<long long>(next.Files[1].Bytes >> 20),
               static_cast<long long>(staged.count >> 20), took, StatusKiB("VmHWM:") / 1024.0,
               resident / 1024.0, warm / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::size_t mib =
      argc > 2 && mode != "stage-only" ? std::stoul(argv[2]) : (mode == "memory" ? 2048 : 1024);
  if (mode == "local") {
    Local(mib);
  } else if (mode == "ranges") {
    Ranges(mib);
  } else if (mode == "memory") {
    Memory(mib);
  } else if (mode == "stage-only" && argc == 5) {
    StageOnly(argv[2], argv[3], argv[4]);
  } else {
    std::fprintf(stderr, "usage: stage_bench local|ranges|memory [MiB]\n");
    return 2;
  }
  return 0;
}
