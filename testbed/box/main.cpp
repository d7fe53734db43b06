// testbed_box: stands for one or many Marlin boxes on a LAN. Answers the
// discovery ping and signed commands on UDP 9000 and serves the box's web
// API on HTTP 80, from every address it is given. Run it inside a test
// network namespace only.
//
//   testbed_box [--addr IP]... [--password P] [--impostor IP] [--mute-commands]
//               [--no-http] [--udp-port N] [--http-port N] [--ping-without-username]
//
// Prints "box IP token T username U" per box, then "ready"; afterwards one
// line per datagram and per web call, which the tests read.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "box.h"
#include "net/ipv4.h"

namespace testbed::box {

std::string RandomHex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex[rng() % 16];
  return out;
}

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

tessaly::Json Box::info() const {
  return {{"token", token}, {"username", username}, {"ip", addr}, {"model", "Marlin"},
          {"name", "Marlin-" + username.substr(username.size() - 4)}, {"version", "2.4.1"},
          {"mac", "02:4d:52:" + username.substr(3, 2) + ":" + username.substr(5, 2) + ":" + username.substr(7, 2)}};
}

Boxes::Boxes(const Options& opt) : opt_(opt) {
  for (const auto& a : opt_.addrs) {
    auto ip = tessaly::net::ParseIpv4(a);
    char name[16];
    std::snprintf(name, sizeof name, "MRL%03u%03u%02u", ip ? (*ip)[2] : 0, ip ? (*ip)[3] : 0,
                  static_cast<unsigned>(std::random_device{}() % 100));
    Box b;
    b.addr = a;
    b.token = RandomHex(32);
    b.username = name;
    boxes_[a] = b;
  }
}

std::vector<std::string> Boxes::addrs() const { return opt_.addrs; }

Box Boxes::snapshot(const std::string& addr) {
  Box out;
  with(addr, [&](Box& b) { out = b; });
  return out;
}

namespace {

std::vector<std::string> localIpv4Addrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    tessaly::net::Ipv4 ip;
    std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr, 4);
    if (ip[0] == 127) continue;
    out.push_back(tessaly::net::FormatIpv4(ip));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

}  // namespace testbed::box

int main(int argc, char** argv) {
  using namespace testbed::box;
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "testbed_box: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--addr") opt.addrs.push_back(next());
    else if (a == "--password") opt.password = next();
    else if (a == "--impostor") opt.impostor = next();
    else if (a == "--mute-commands") opt.muteCommands = true;
    else if (a == "--no-http") opt.noHttp = true;
    else if (a == "--ping-without-username") opt.pingWithoutUsername = true;
    else if (a == "--udp-port") opt.udpPort = std::atoi(next().c_str());
    else if (a == "--http-port") opt.httpPort = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "testbed_box: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.addrs.empty()) opt.addrs = localIpv4Addrs();
  if (opt.addrs.empty()) {
    std::fprintf(stderr, "testbed_box: no address to answer from\n");
    return 2;
  }
  Boxes boxes(opt);
  for (const auto& a : boxes.addrs()) {
    Box b = boxes.snapshot(a);
    Say("box " + a + " token " + b.token + " username " + b.username);
  }
  if (!StartUdp(boxes)) return 1;
  if (!opt.noHttp && !StartHttp(boxes)) return 1;
  Say("ready");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
