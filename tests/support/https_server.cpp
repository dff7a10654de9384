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
#include <ranges>
#include <sstream>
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

Status WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Fail("cannot write " + PathToUtf8(path));
  return {};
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

// Runs the openssl command line: `words` are its fixed arguments separated by spaces, `more`
// the ones that may hold spaces (paths, names).
Status Openssl(std::string_view words, std::vector<std::string> more, const fs::path& log) {
  std::vector<std::string> arguments = {"/usr/bin/openssl"};
  for (auto word : std::views::split(words, ' ')) arguments.emplace_back(word.begin(), word.end());
  arguments.insert(arguments.end(), more.begin(), more.end());
  return RunTool(std::move(arguments), log);
}

constexpr std::string_view kNewEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A self-signed CA certificate and key in `directory`: ca.pem and ca.key.
Status MakeCa(const fs::path& directory, const std::string& name) {
  fs::create_directories(directory);
  return Openssl("req -x509 " + std::string(kNewEcKey) +
                     " -days 30 -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign",
                 {"-subj", "/CN=" + name, "-keyout", PathToUtf8(directory / "ca.key"), "-out",
                  PathToUtf8(directory / "ca.pem")},
                 directory / "openssl.log");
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

std::string NginxConfig(const fs::path& work, const fs::path& root,
                        const ServerCertificate& certificate, int port, std::size_t limit_rate) {
  // Quoted, so that folders with spaces in their names work.
  auto path = [&](const fs::path& p) { return "\"" + PathToUtf8(p) + "\""; };
  std::ostringstream config;
  // One process: nothing to hand to workers (no "user" needed as root), and a SIGKILL from
  // the test's Process ends the whole server.
  config << "daemon off;\n"
         << "master_process off;\n"
         << "pid " << path(work / "nginx.pid") << ";\n"
         << "lock_file " << path(work / "nginx.lock") << ";\n"
         << "error_log " << path(work / "error.log") << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format qvn escape=json '{\"connection\":$connection,"
            "\"method\":\"$request_method\",\"path\":\"$request_uri\",\"status\":$status,"
            "\"range\":\"$http_range\",\"accept_encoding\":\"$http_accept_encoding\"}';\n"
         << "  access_log " << path(work / "requests.log") << " qvn;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  gzip off;\n"
         << "  keepalive_requests 10000;\n"
         << "  keepalive_timeout 300s;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config << "  " << temp << "_temp_path " << path(work / "temp" / temp) << ";\n";
  }
  config << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl;\n"
         << "    server_name localhost;\n"
         << "    ssl_certificate " << path(certificate.certificate) << ";\n"
         << "    ssl_certificate_key " << path(certificate.key) << ";\n"
         << "    root " << path(root) << ";\n";
  if (limit_rate != 0) config << "    limit_rate " << limit_rate << ";\n";
  config << "  }\n"
         << "}\n";
  return config.str();
}

}  // namespace

Result<TestPki> TestPki::Create(const fs::path& directory) {
  TestPki pki;
  pki.directory_ = directory;
  pki.ca_file_ = directory / "ca.pem";
  if (auto made = MakeCa(directory, "Quorvane Test CA"); !made) return Fail(made.error());
  if (auto made = MakeCa(directory / "other-ca", "Untrusted Test CA"); !made) {
    return Fail(made.error());
  }
  auto localhost = pki.Issue(CertificateOptions{});
  if (!localhost) return Fail(localhost.error());
  pki.localhost_ = *localhost;
  return pki;
}

Result<ServerCertificate> TestPki::Issue(const CertificateOptions& options) const {
  static std::atomic<int> counter = 0;
  int serial = counter++;
  fs::path folder = directory_ / ("server-" + std::to_string(serial));
  fs::create_directories(folder);
  fs::path ca = options.other_ca ? directory_ / "other-ca" : directory_;
  ServerCertificate made{folder / "server.pem", folder / "server.key"};
  fs::path log = folder / "openssl.log";

  std::string names = "DNS:" + options.host;
  if (options.host == "localhost") names += ",IP:127.0.0.1";
  if (auto written = WriteText(folder / "extensions.cnf", "subjectAltName=" + names +
                                                              "\nbasicConstraints=CA:FALSE\n"
                                                              "keyUsage=critical,digitalSignature\n"
                                                              "extendedKeyUsage=serverAuth\n");
      !written) {
    return Fail(written.error());
  }
  if (auto run = Openssl("req -new " + std::string(kNewEcKey),
                         {"-subj", "/CN=" + options.host, "-keyout", PathToUtf8(made.key), "-out",
                          PathToUtf8(folder / "server.csr")},
                         log);
      !run) {
    return Fail(run.error());
  }
  // "-days -1" puts the end a day before the start: expired as of now.
  if (auto run = Openssl(
          options.expired ? "x509 -req -days -1" : "x509 -req -days 30",
          {"-in", PathToUtf8(folder / "server.csr"), "-CA", PathToUtf8(ca / "ca.pem"), "-CAkey",
           PathToUtf8(ca / "ca.key"), "-set_serial", std::to_string(1000 + serial), "-extfile",
           PathToUtf8(folder / "extensions.cnf"), "-out", PathToUtf8(made.certificate)},
          log);
      !run) {
    return Fail(run.error());
  }
  return made;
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
  const fs::path& work = server->work_.path();
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    fs::create_directories(work / "temp" / temp);
  }
  // A port found free may be taken before nginx binds it: try a few.
  std::string errors;
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = port != 0 ? port : FreePort();
    fs::path config = work / "nginx.conf";
    if (auto written =
            WriteText(config, NginxConfig(work, server->root_, certificate, server->port_, limit_rate));
        !written) {
      return Fail(written.error());
    }
    // nginx logs to the error log only: nginx.log can only hold what it says before that.
    auto process = StartServerProcess({"/usr/sbin/nginx", "-p", PathToUtf8(work), "-e",
                                       PathToUtf8(work / "error.log"), "-c", PathToUtf8(config)},
                                      work / "nginx.log");
    if (!process) return Fail(process.error());
    server->process_ = std::move(*process);
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(server->port_)) return server;
      // nginx reports a failed start as [emerg] and exits.
      if (ReadText(work / "error.log").find("[emerg]") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    server->process_.reset();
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
