// Loopback name service standing in for the public DNS resolvers and the
// DNS-over-HTTPS service. Names are answered from host rules; a rule's
// pattern may hold shell wildcards ("box1-*.broker.test"), its address may
// be IPv4 (A) or IPv6 (AAAA). A name without a rule is NXDOMAIN over UDP and
// an empty list over HTTP.
//
// Usage: testbed_dns [--dns IP:PORT] [--doh IP:PORT] [--host PATTERN=ADDR]...
//                    [--mute-dns] [--doh-status N] [--doh-body TEXT]
//                    [--doh-cert PEM --doh-key PEM]
//   --mute-dns     read queries and never answer them
//   --doh-status   answer DoH with this HTTP status (the body as usual)
//   --doh-body     answer DoH with this body instead
//   --doh-cert/key serve DoH over https with this certificate
// Prints "dns ADDR" and "doh ADDR" for the bound addresses, then "ready";
// each question is logged as "dns query NAME TYPE" or "doh query NAME TYPE".
#include <arpa/inet.h>
#include <fnmatch.h>
#include <httplib.h>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Rule {
  std::string pattern;
  std::string addr;
  bool v6;
};
std::vector<Rule> gRules;
std::mutex gLogMu;

void logLine(const std::string& s) {
  std::lock_guard lock(gLogMu);
  std::cout << s << std::endl;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Addresses for the name: IPv4 ones when v6 is false, IPv6 ones otherwise.
// `known` tells whether any rule matched at all.
std::vector<std::string> lookup(const std::string& name, bool v6, bool& known) {
  std::vector<std::string> out;
  known = false;
  std::string n = lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (const auto& r : gRules) {
    if (fnmatch(lower(r.pattern).c_str(), n.c_str(), 0) != 0) continue;
    known = true;
    if (r.v6 == v6) out.push_back(r.addr);
  }
  return out;
}

bool splitAddr(const std::string& addr, sockaddr_in& sa) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  return inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) == 1;
}

std::string boundText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Reads the question of a query: name, type and where the question ends.
bool parseQuestion(const std::string& q, std::string& name, uint16_t& type, size_t& end) {
  if (q.size() < 12) return false;
  size_t pos = 12;
  name.clear();
  while (pos < q.size()) {
    auto len = static_cast<unsigned char>(q[pos++]);
    if (len == 0) break;
    if (len > 63 || pos + len > q.size()) return false;
    if (!name.empty()) name += '.';
    name.append(q, pos, len);
    pos += len;
  }
  if (pos + 4 > q.size()) return false;
  type = static_cast<uint16_t>((static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]));
  end = pos + 4;
  return true;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

std::string answerFor(const std::string& q) {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;
  if (!parseQuestion(q, name, type, end)) return "";
  logLine("dns query " + name + " " + std::to_string(type));
  bool known = false;
  std::vector<std::string> addrs;
  if (type == 1 || type == 28) addrs = lookup(name, type == 28, known);
  std::string out = q.substr(0, 2);
  uint16_t flags = 0x8000 | 0x0080 | (static_cast<unsigned char>(q[2]) & 0x01) << 8;  // QR, RA, RD copied
  if (!known) flags |= 3;                                                          // NXDOMAIN
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(addrs.size()));
  put16(out, 0);
  put16(out, 0);
  out += q.substr(12, end - 12);
  for (const auto& a : addrs) {
    put16(out, 0xC00C);  // the question's name
    put16(out, type);
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);  // TTL
    unsigned char raw[16];
    bool v6 = type == 28;
    inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw);
    put16(out, v6 ? 16 : 4);
    out.append(reinterpret_cast<const char*>(raw), v6 ? 16 : 4);
  }
  return out;
}

void serveDns(int fd, bool mute) {
  char buf[1500];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string q(buf, static_cast<size_t>(n));
    if (mute) {
      std::string name;
      uint16_t type = 0;
      size_t end = 0;
      if (parseQuestion(q, name, type, end)) logLine("dns query " + name + " " + std::to_string(type) + " (muted)");
      continue;
    }
    std::string a = answerFor(q);
    if (!a.empty()) sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dnsAddr, dohAddr, dohBody, dohCert, dohKey;
  bool mute = false;
  int dohStatus = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dns") {
      dnsAddr = next();
    } else if (a == "--doh") {
      dohAddr = next();
    } else if (a == "--host") {
      std::string rule = next();
      auto eq = rule.find('=');
      if (eq == std::string::npos) {
        std::cerr << "bad --host " << rule << "\n";
        return 2;
      }
      std::string addr = rule.substr(eq + 1);
      gRules.push_back({rule.substr(0, eq), addr, addr.find(':') != std::string::npos});
    } else if (a == "--mute-dns") {
      mute = true;
    } else if (a == "--doh-status") {
      dohStatus = std::stoi(next());
    } else if (a == "--doh-body") {
      dohBody = next();
    } else if (a == "--doh-cert") {
      dohCert = next();
    } else if (a == "--doh-key") {
      dohKey = next();
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }

  if (!dnsAddr.empty()) {
    sockaddr_in sa{};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (!splitAddr(dnsAddr, sa) || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::cerr << "cannot bind dns " << dnsAddr << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    logLine("dns " + boundText(fd));
    std::thread(serveDns, fd, mute).detach();
  }

  std::unique_ptr<httplib::Server> dohServer;
  if (dohCert.empty())
    dohServer = std::make_unique<httplib::Server>();
  else
    dohServer = std::make_unique<httplib::SSLServer>(dohCert.c_str(), dohKey.c_str());
  httplib::Server& doh = *dohServer;
  if (!dohAddr.empty()) {
    if (!doh.is_valid()) {
      std::cerr << "cannot load the doh certificate " << dohCert << "\n";
      return 1;
    }
    doh.Get("/resolve", [&](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.get_param_value("name");
      std::string type = req.get_param_value("type");
      logLine("doh query " + name + " " + type + " short=" + req.get_param_value("short"));
      res.status = dohStatus;
      if (!dohBody.empty()) {
        res.set_content(dohBody, "application/json");
        return;
      }
      bool known = false;
      nlohmann::json list = lookup(name, lower(type) == "aaaa", known);
      res.set_content(list.dump(), "application/json");
    });
    auto colon = dohAddr.rfind(':');
    std::string host = dohAddr.substr(0, colon);
    int port = std::stoi(dohAddr.substr(colon + 1));
    if (port == 0) {
      port = doh.bind_to_any_port(host);
    } else if (!doh.bind_to_port(host, port)) {
      port = -1;
    }
    if (port <= 0) {
      std::cerr << "cannot bind doh " << dohAddr << "\n";
      return 1;
    }
    logLine("doh " + host + ":" + std::to_string(port));
    std::thread([&] { doh.listen_after_bind(); }).detach();
  }
  logLine("ready");
  for (;;) pause();
}
