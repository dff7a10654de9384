// The update server of the benchmark: Debian's nginx in the server's namespace, over HTTPS on
// port 443 of the server's address, serving a release folder as the tests' origin does. Its
// certificate names that address and comes from the test CA, which is written where the bench's
// launcher looks for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace qvn::play {

class UpdateServer {
 public:
  // `ca_file`: where the CA that the bench's launcher trusts is to be written.
  UpdateServer(const std::string& server_ns, const std::string& player_ns,
               const std::filesystem::path& ca_file);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // The folder served: releases/ and updates/ of a published release go in here.
  std::filesystem::path root() const { return work_ / "root"; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string base_url() const;

 private:
  testing::TempDir work_{"qvn-play-server"};
  std::filesystem::path ca_file_;
  std::optional<Process> nginx_;
};

}  // namespace qvn::play
