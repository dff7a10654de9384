#include "bench/play/update_server.h"

#include <chrono>
#include <thread>

#include "bench/play/network.h"
#include "bench/play/tools.h"
#include "platform/path_text.h"
#include "tests/support/https_server.h"

namespace qvn::play {
namespace {

constexpr char kServerSetup[] = QVN_SERVER_SETUP_SCRIPT;

}  // namespace

UpdateServer::UpdateServer(const std::string& server_ns, const std::string& player_ns,
                           const std::filesystem::path& ca_file)
    : ca_file_(ca_file) {
  std::filesystem::create_directories(root());
  auto pki = testing::TestPki::Create(work_ / "pki");
  if (!pki) Die(pki.error().message());
  auto certificate = pki->Issue({.host = kServerAddress});
  if (!certificate) Die(certificate.error().message());
  std::filesystem::create_directories(ca_file_.parent_path());
  std::filesystem::copy_file(pki->ca_file(), ca_file_,
                             std::filesystem::copy_options::overwrite_existing);

  const std::string work = PathToUtf8(work_.path());
  const std::string config = PathToUtf8(work_ / "nginx.conf");
  Run({kServerSetup, "nginx-conf", "--work", work, "--out", config, "--listen", "443", "--address",
       kServerAddress, "--certificate", PathToUtf8(certificate->certificate), "--key",
       PathToUtf8(certificate->key), "--log", PathToUtf8(work_ / "requests.log"), "--root",
       PathToUtf8(root())});
  nginx_ = StartProgram(In(server_ns, {"/usr/sbin/nginx", "-p", work, "-e",
                                       PathToUtf8(work_ / "error.log"), "-c", config}),
                        {}, work_ / "nginx.log");
  // Up once the player can fetch from it through the router, its certificate checked.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto curl = StartProgram(In(player_ns, {"/usr/bin/curl", "-sf", "-o", "/dev/null", "--cacert",
                                            PathToUtf8(ca_file_), base_url() + "/"}),
                             {}, work_ / "curl.log")
                    .Wait(nullptr);
    // 22: nginx answered (an HTTP error for the folder): it serves.
    if (curl && (*curl == 0 || *curl == 22)) break;
    if (std::chrono::steady_clock::now() > give_up)
      Die("nginx did not start in the server's namespace");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

UpdateServer::~UpdateServer() {
  nginx_.reset();
  std::error_code ignored;
  std::filesystem::remove(ca_file_, ignored);
}

std::string UpdateServer::base_url() const { return std::string("https://") + kServerAddress; }

}  // namespace qvn::play
