// A check of the download path's delay and order: numbered UDP datagrams stamped with the
// monotonic clock (which every namespace shares), sent from the server's namespace to the
// player's at a slow pace, so that no queue forms. Gives the one-way delays and whether every
// datagram arrived in the order sent.
#pragma once

#include <string>
#include <vector>

namespace qvn::play {

struct ProbeResult {
  std::vector<double> one_way_ms;  // of the datagrams that arrived
  int sent = 0;
  int out_of_order = 0;  // datagrams that arrived after one sent later
};

ProbeResult ProbeDownloadPath(const std::string& server_ns, const std::string& player_ns,
                              int datagrams);

}  // namespace qvn::play
