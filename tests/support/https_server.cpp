#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/path_text.h"
#include "platform/self.h"

namespace qvn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartTimeout = 10s;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a tool to its end, its error output in `log`; fails with that output.
Status RunTool(std::vector<std::string> arguments, const fs::path& log) {
  ProcessOptions options;
  options.executable = PathFromUtf8(arguments.front());
  options.arguments = std::move(arguments);
  options.environment = Environment();
  options.standard_error_file = log;
  auto process = Process::Start(options, nullptr);
  if (!process) return Fail(process.error());
  auto code = process->Wait(nullptr);
  if (!code) return Fail(code.error());
  if (*code != 0) {
    return Fail(options.arguments.front() + " " + options.arguments[1] + " exited with " +
                std::to_string(*code) + ": " + ReadText(log));
  }
  return {};
}

// Runs tests/servers/server-setup, the one maker of the test CA, the certificates and the
// nginx configuration (the servers beside Wine and the demo use it too).
Status ServerSetup(std::vector<std::string> arguments, const fs::path& log) {
  arguments.insert(arguments.begin(), QVN_SERVER_SETUP_SCRIPT);
  return RunTool(std::move(arguments), log);
}

// A free TCP port on 127.0.0.1 at this moment, 0 when none could be found.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

Result<Process> StartServerProcess(std::vector<std::string> arguments, const fs::path& log) {
  ProcessOptions options;
  options.executable = PathFromUtf8(arguments.front());
  options.arguments = std::move(arguments);
  options.environment = Environment();
  options.standard_error_file = log;
  return Process::Start(options, nullptr);
}

}  // namespace

Result<TestPki> TestPki::Create(const fs::path& directory) {
  TestPki pki;
  pki.directory_ = directory;
  pki.ca_file_ = directory / "ca.pem";
  fs::create_directories(directory);
  if (auto made = ServerSetup({"pki", PathToUtf8(directory)}, directory / "setup.log"); !made) {
    return Fail(made.error());
  }
  pki.localhost_ = {directory / "localhost" / "server.pem", directory / "localhost" / "server.key"};
  return pki;
}

Result<ServerCertificate> TestPki::Issue(const CertificateOptions& options) const {
  static std::atomic<int> counter = 0;
  fs::path folder = directory_ / ("server-" + std::to_string(counter++));
  fs::create_directories(folder);
  std::vector<std::string> arguments = {"certificate", PathToUtf8(directory_), PathToUtf8(folder),
                                        options.host};
  if (options.expired) arguments.push_back("--expired");
  if (options.other_ca) arguments.push_back("--other-ca");
  if (auto made = ServerSetup(std::move(arguments), folder / "setup.log"); !made) {
    return Fail(made.error());
  }
  return ServerCertificate{folder / "server.pem", folder / "server.key"};
}

TestServer::TestServer(fs::path root, std::string_view name)
    : work_(std::string("qvn-") + std::string(name)),
      root_(root.empty() ? work_ / "root" : std::move(root)),
      log_file_(work_ / "requests.log") {
  fs::create_directories(root_);
}

std::vector<RecordedRequest> TestServer::Requests(std::size_t at_least) const {
  return WaitForRequests([&] { return ReadText(log_file_); }, at_least);
}

Result<std::unique_ptr<NginxServer>> NginxServer::Start(const ServerCertificate& certificate,
                                                        fs::path root, int port,
                                                        std::size_t limit_rate) {
  std::unique_ptr<NginxServer> server(new NginxServer(std::move(root), "nginx"));
  std::vector<std::string> options = {"--root", PathToUtf8(server->root_)};
  if (limit_rate != 0) options.insert(options.end(), {"--limit-rate", std::to_string(limit_rate)});
  if (auto started = server->Run(certificate, port, std::move(options)); !started) {
    return Fail(started.error());
  }
  return server;
}

Result<std::unique_ptr<NginxServer>> NginxServer::StartEdge(const ServerCertificate& certificate,
                                                            const NginxServer& origin,
                                                            const fs::path& ca_file, int port,
                                                            std::string_view slice) {
  std::unique_ptr<NginxServer> server(new NginxServer({}, "nginx-edge"));
  if (auto started = server->Run(
          certificate, port,
          {"--proxy", std::to_string(origin.port()), "--ca", PathToUtf8(ca_file), "--cache",
           PathToUtf8(server->work_ / "cache"), "--slice", std::string(slice)});
      !started) {
    return Fail(started.error());
  }
  return server;
}

Result<std::unique_ptr<NginxServer>> NginxServer::StartS3Edge(const ServerCertificate& certificate,
                                                              const std::string& s3_url, int port,
                                                              std::string_view slice) {
  std::unique_ptr<NginxServer> server(new NginxServer({}, "nginx-s3-edge"));
  if (auto started = server->Run(certificate, port,
                                 {"--s3", s3_url, "--cache", PathToUtf8(server->work_ / "cache"),
                                  "--slice", std::string(slice)});
      !started) {
    return Fail(started.error());
  }
  return server;
}

Status NginxServer::Run(const ServerCertificate& certificate, int port,
                        std::vector<std::string> options) {
  const fs::path& work = work_.path();
  // A port found free may be taken before nginx binds it: try a few.
  std::string errors;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port != 0 ? port : FreePort();
    fs::path config = work / "nginx.conf";
    std::vector<std::string> arguments = {"nginx-conf",
                                          "--work",
                                          PathToUtf8(work),
                                          "--out",
                                          PathToUtf8(config),
                                          "--listen",
                                          std::to_string(port_),
                                          "--certificate",
                                          PathToUtf8(certificate.certificate),
                                          "--key",
                                          PathToUtf8(certificate.key),
                                          "--log",
                                          PathToUtf8(log_file_)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (auto written = ServerSetup(std::move(arguments), work / "setup.log"); !written) {
      return Fail(written.error());
    }
    // nginx logs to the error log only: nginx.log can only hold what it says before that.
    auto process = StartServerProcess({"/usr/sbin/nginx", "-p", PathToUtf8(work), "-e",
                                       PathToUtf8(work / "error.log"), "-c", PathToUtf8(config)},
                                      work / "nginx.log");
    if (!process) return Fail(process.error());
    process_ = std::move(*process);
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return {};
      // nginx reports a failed start as [emerg] and exits.
      if (ReadText(work / "error.log").find("[emerg]") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    process_.reset();
    errors = ReadText(work / "error.log") + ReadText(work / "nginx.log");
    if (port != 0 || errors.find("Address already in use") == std::string::npos) break;
    fs::remove(work / "error.log");
  }
  return Fail("nginx did not start: " + errors);
}

Result<std::unique_ptr<FaultServer>> FaultServer::Start(const ServerCertificate& certificate,
                                                        fs::path root) {
  std::unique_ptr<FaultServer> server(new FaultServer(std::move(root), "fault-server"));
  const fs::path& work = server->work_.path();
  fs::path port_file = work / "port";
  // The script binds port 0 itself and writes the port it got once it listens: no race.
  auto process = StartServerProcess(
      {"/usr/bin/python3", QVN_FAULT_SERVER_SCRIPT, "--root", PathToUtf8(server->root_),
       "--certificate", PathToUtf8(certificate.certificate), "--key", PathToUtf8(certificate.key),
       "--port-file", PathToUtf8(port_file), "--log", PathToUtf8(server->log_file_)},
      work / "python.log");
  if (!process) return Fail(process.error());
  server->process_ = std::move(*process);
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadText(port_file);
    int port = 0;
    std::from_chars(text.data(), text.data() + text.size(), port);
    if (port > 0) {
      server->port_ = port;
      return server;
    }
    std::this_thread::sleep_for(10ms);
  }
  server->process_.reset();
  return Fail("fault server did not start: " + ReadText(work / "python.log"));
}

}  // namespace qvn::testing
