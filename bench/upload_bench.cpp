// How fast `qvn-release upload` sends a release to an S3 server, against the curl program's own
// SigV4 PUTs of the same files (one curl per file, as a script would), both into fresh buckets
// of a one-node Ceph's radosgw on loopback (tests/servers/start-ceph), taken in turn so that a
// busy machine slows both; medians compared. Then the bytes a second upload sends: of the same
// release (goal: none) and of a next release with one changed file (goal: that file, the
// unchanged ones copied inside the bucket).
//
//   upload_bench [MiB, default 256] [runs, default 3]
//
// The release is game.exe (8 MiB), game.pck (the rest) and a small manifest.json, pseudo-random
// from a fixed seed; the tool sends the pack in parts of 64 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/ceph_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvn::testing::CephServer;

constexpr std::size_t kExeBytes = 8 << 20;

void Die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void WriteRandom(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block((4 << 20) / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, bytes - done)));
  }
  if (!out.good()) Die("cannot write " + qvn::PathToUtf8(path));
}

// A release folder and latest.json as publish lays them out (the manifest is stand-in text:
// upload does not read it).
void LayRelease(const fs::path& root, const std::string& version, std::size_t pack_bytes,
                std::uint64_t exe_seed) {
  const fs::path folder = root / "releases" / ("v" + version);
  fs::create_directories(folder);
  WriteRandom(folder / "game.exe", kExeBytes, exe_seed);
  WriteRandom(folder / "game.pck", pack_bytes, 2);
  const std::string manifest = "{\"stand-in manifest of\":\"" + version + "\"}\n";
  std::ofstream(folder / "manifest.json", std::ios::binary) << manifest;
  fs::create_directories(root / "updates" / "friends" / "windows-x64");
  std::ofstream(root / "updates" / "friends" / "windows-x64" / "latest.json", std::ios::binary)
      << manifest;
}

struct Run {
  double seconds = 0;
  std::string out;
};

// Runs a program to its end; its standard output through a shell redirection into a file.
Run Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const fs::path& work) {
  static int runs = 0;
  const fs::path out = work / ("out-" + std::to_string(runs));
  const fs::path err = work / ("err-" + std::to_string(runs++));
  qvn::ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$QVN_BENCH_OUT\""};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = environment;
  options.environment.push_back("QVN_BENCH_OUT=" + qvn::PathToUtf8(out));
  options.standard_error_file = err;
  const auto start = std::chrono::steady_clock::now();
  auto process = qvn::Process::Start(options, nullptr);
  if (!process) Die(process.error().message());
  auto code = process->Wait(nullptr);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(out, std::ios::binary);
  run.out.assign(std::istreambuf_iterator<char>(in), {});
  if (!code || *code != 0) {
    std::ifstream error(err, std::ios::binary);
    Die(arguments.front() + " failed: " + std::string(std::istreambuf_iterator<char>(error), {}));
  }
  return run;
}

std::int64_t BytesSent(const std::string& summary) {
  const auto at = summary.rfind(" bytes sent");
  if (at == std::string::npos) Die("no bytes sent in: " + summary);
  const auto start = summary.find_last_not_of("0123456789", at - 1) + 1;
  return std::stoll(summary.substr(start, at - start));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (mib < 16 || runs < 1) Die("usage: upload_bench [MiB >= 16] [runs >= 1]");
  const std::size_t pack_bytes = (mib << 20) - kExeBytes;
  const std::string tool =
      qvn::PathToUtf8(qvn::ExecutablePath().value().parent_path() / "qvn-release");

  qvn::testing::TempDir root("qvn-upload-bench-root"), work("qvn-upload-bench-work");
  LayRelease(root.path(), "1.0.0", pack_bytes, 1);
  std::printf("starting Ceph...\n");
  auto ceph = CephServer::Start();
  if (!ceph) Die(ceph.error().message());
  const std::vector<std::string> environment = (*ceph)->Environment();

  // curl reads the secret from a config file, never from its command line.
  const fs::path config = work / "curl.config";
  std::ofstream(config) << "user = \"" << (*ceph)->access_key() << ":" << (*ceph)->secret_key()
                        << "\"\n";
  const std::vector<std::string> tree = {"releases/v1.0.0/game.exe", "releases/v1.0.0/game.pck",
                                         "releases/v1.0.0/manifest.json",
                                         "updates/friends/windows-x64/latest.json"};
  const double total_mib = static_cast<double>(kExeBytes + pack_bytes) / (1 << 20);

  std::vector<double> tool_rates, curl_rates;
  std::string last_bucket;
  for (int run = 0; run < runs; ++run) {
    const std::string tool_bucket = "bench-tool-" + std::to_string(run);
    const std::string curl_bucket = "bench-curl-" + std::to_string(run);
    for (const std::string& bucket : {tool_bucket, curl_bucket}) {
      if (auto made = (*ceph)->CreateBucket(bucket); !made) Die(made.error().message());
    }
    auto time_tool = [&] {
      Run upload = Start({tool, "upload", "--root", qvn::PathToUtf8(root.path()), "--to",
                          "s3://" + tool_bucket + "/live", "--endpoint", (*ceph)->url()},
                         environment, work.path());
      tool_rates.push_back(total_mib / upload.seconds);
    };
    auto time_curl = [&] {
      double seconds = 0;
      for (const std::string& path : tree) {
        seconds += Start({"/usr/bin/curl", "-sS", "-f", "-K", qvn::PathToUtf8(config),
                          "--aws-sigv4", "aws:amz:" + (*ceph)->region() + ":s3", "-H",
                          "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T",
                          qvn::PathToUtf8(root.path() / path),
                          (*ceph)->url() + "/" + curl_bucket + "/live/" + path},
                         environment, work.path())
                       .seconds;
      }
      curl_rates.push_back(total_mib / seconds);
    };
    if (run % 2 == 0) {
      time_tool();
      time_curl();
    } else {
      time_curl();
      time_tool();
    }
    std::printf("run %d: qvn-release upload %.0f MiB/s, curl PUTs %.0f MiB/s\n", run + 1,
                tool_rates.back(), curl_rates.back());
    last_bucket = tool_bucket;
  }
  std::printf(
      "throughput of %zu MiB (median of %d): qvn-release upload %.0f MiB/s (every body hashed "
      "and checked by the server, each object checked after), curl --aws-sigv4 PUTs %.0f MiB/s "
      "(unsigned payload, nothing checked): %.2f times curl's\n",
      mib, runs, Median(tool_rates), Median(curl_rates), Median(tool_rates) / Median(curl_rates));

  const auto upload_again = [&] {
    return BytesSent(Start({tool, "upload", "--root", qvn::PathToUtf8(root.path()), "--to",
                            "s3://" + last_bucket + "/live", "--endpoint", (*ceph)->url()},
                           environment, work.path())
                         .out);
  };
  std::printf("second upload of the same release: %lld bytes sent (goal 0)\n",
              static_cast<long long>(upload_again()));
  // The next release changes game.exe only.
  LayRelease(root.path(), "1.0.1", pack_bytes, 99);
  const std::int64_t next = upload_again();
  const auto changed =
      static_cast<long long>(kExeBytes) +
      static_cast<long long>(fs::file_size(root.path() / "releases" / "v1.0.1" / "manifest.json"));
  std::printf(
      "upload of a next release with one changed file: %lld bytes sent (goal: that file and the "
      "small manifest, %lld bytes; the unchanged pack of %zu bytes copied inside the bucket)\n",
      static_cast<long long>(next), changed, pack_bytes);
  return 0;
}
