#include "bench/play/network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/play/tools.h"

namespace qvn::play {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kTc[] = "/usr/sbin/tc";
constexpr char kPlayerSubnet[] = "10.213.2.0/24";
constexpr char kDelayTable[] = "100";
// The router's veths: toward the server, toward the player.
constexpr char kRouterServerSide[] = "pbsrv";
constexpr char kRouterPlayerSide[] = "pbply";

std::filesystem::path NamespaceFile(const std::string& name) {
  return std::filesystem::path("/run/netns") / name;
}

void Sysctl(const std::string& ns, const std::vector<std::string>& settings) {
  std::vector<std::string> arguments = {"/usr/sbin/sysctl", "-q", "-w"};
  arguments.insert(arguments.end(), settings.begin(), settings.end());
  Run(In(ns, arguments));
}

}  // namespace

std::vector<std::string> BenchNamespaces() {
  const std::string prefix = "qvn-play-" + std::to_string(::getpid());
  return {prefix + "-server", prefix + "-router", prefix + "-player"};
}

BenchNetwork::BenchNetwork() {
  const auto names = BenchNamespaces();
  server_ = names[0];
  router_ = names[1];
  player_ = names[2];
  try {
    for (const std::string* ns : {&server_, &router_, &player_}) Run({kIp, "netns", "add", *ns});
    // Made inside the namespaces: no name of the machine's own is ever taken.
    Run({kIp, "-n", router_, "link", "add", kRouterServerSide, "type", "veth", "peer", "name",
         "eth0", "netns", server_});
    Run({kIp, "-n", router_, "link", "add", kRouterPlayerSide, "type", "veth", "peer", "name",
         "eth0", "netns", player_});
    // Forwarding, and no reverse-path check: what comes back out of the delay line's device
    // has the server's source address.
    Sysctl(router_, {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                     "net.ipv4.conf.default.rp_filter=0"});
    Run({kIp, "-n", router_, "addr", "add", "10.213.1.1/24", "dev", kRouterServerSide});
    Run({kIp, "-n", router_, "addr", "add", "10.213.2.1/24", "dev", kRouterPlayerSide});
    Run({kIp, "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", "eth0"});
    Run({kIp, "-n", player_, "addr", "add", std::string(kPlayerAddress) + "/24", "dev", "eth0"});
    for (const std::string* ns : {&server_, &router_, &player_}) {
      Run({kIp, "-n", *ns, "link", "set", "lo", "up"});
    }
    Run({kIp, "-n", router_, "link", "set", kRouterServerSide, "up"});
    Run({kIp, "-n", router_, "link", "set", kRouterPlayerSide, "up"});
    Run({kIp, "-n", server_, "link", "set", "eth0", "up"});
    Run({kIp, "-n", player_, "link", "set", "eth0", "up"});
    // The machine's default congestion control (BBR) keeps a short queue by itself; players'
    // downloads mostly meet loss-based ones.
    Run({kIp, "-n", server_, "route", "add", kPlayerSubnet, "via", "10.213.1.1", "congctl",
         "cubic"});
    Run({kIp, "-n", player_, "route", "add", "default", "via", "10.213.2.1"});
  } catch (...) {
    for (const std::string* ns : {&server_, &router_, &player_}) RemoveNamespace(*ns);
    throw;
  }
}

BenchNetwork::~BenchNetwork() {
  for (const std::string* ns : {&player_, &router_, &server_}) RemoveNamespace(*ns);
}

void BenchNetwork::Shape(const std::string& rate) {
  if (shaped_) Run({kTc, "-n", router_, "qdisc", "del", "dev", kRouterPlayerSide, "root"});
  shaped_ = false;
  if (rate.empty()) return;
  Run({kTc, "-n", router_, "qdisc", "add", "dev", kRouterPlayerSide, "root", "tbf", "rate", rate,
       "burst", "16kb", "latency", "300ms"});
  shaped_ = true;
}

void BenchNetwork::RouteThroughDelayLine(bool on) {
  if (on == delayed_) return;
  if (on) {
    Sysctl(router_, {std::string("net.ipv4.conf.") + kDelayDevice + ".rp_filter=0"});
    Run({kIp, "-n", router_, "link", "set", kDelayDevice, "up"});
    Run({kIp, "-n", router_, "route", "replace", kPlayerSubnet, "dev", kDelayDevice, "table",
         kDelayTable});
    Run({kIp, "-n", router_, "rule", "add", "iif", kRouterServerSide, "table", kDelayTable,
         "priority", "100"});
  } else {
    Run({kIp, "-n", router_, "rule", "del", "iif", kRouterServerSide, "table", kDelayTable,
         "priority", "100"});
  }
  delayed_ = on;
}

void EnterNamespace(const std::string& name) {
  const int fd = ::open(NamespaceFile(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open namespace " + name + ": " + std::strerror(errno));
  const int entered = ::setns(fd, CLONE_NEWNET);
  const int error = errno;
  ::close(fd);
  if (entered != 0) Die("cannot enter namespace " + name + ": " + std::strerror(error));
}

void RemoveNamespace(const std::string& name) {
  struct stat target {};
  if (::stat(NamespaceFile(name).c_str(), &target) != 0) return;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat ns {};
    if (::stat((it->path() / "ns" / "net").c_str(), &ns) == 0 && ns.st_dev == target.st_dev &&
        ns.st_ino == target.st_ino) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
  RunIgnoringFailure({kIp, "netns", "del", name});
}

}  // namespace qvn::play
