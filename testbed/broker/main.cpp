// Loopback relay broker for tests and benchmarks: TLS (GnuTLS) with a
// certificate from the test CA, one JSON request line in, one JSON answer
// line out, then the raw stream relayed to the box port on --box-host.
// With the compression suffix in the target, what goes to the agent is raw
// DEFLATE and what comes from it is brotli, decoded before the box sees it.
//
// Usage:
//   testbed_broker certs DIR NAME
//   testbed_broker serve --listen IP:PORT --cert FILE --key FILE [--box-host IP] [--coalesce]
//                        [--account JSON] [--device ID:PASSWORD[:MODE[:ARG]]]... [--p2p-box IP:PORT]
//                        [--half-close] [--delay PORT:MS]...
// Devices and what the broker does for them (MODE):
//   relay          (default) connect to the box port; "connection refused" text when that fails
//   answer:LINE    write LINE as the answer, then hold the connection until the client closes
//   silent         never answer
// An unknown device id is answered 404 "device not found", a wrong password
// "password not match". --coalesce waits up to 2 s for the box's first bytes
// and sends them in the same record as the answer line. The P2P control
// target is answered like a relay and then its lines are logged; with
// --p2p-box IP:PORT the exchange is relayed to the box's P2P side there
// instead (logged "p2p closed ID up=N down=M", never as a stream).
// By default the end of the agent's stream ends both directions towards the
// box (as many relays do); with --half-close it ends only that one and the
// box's answers after it are still relayed until the box ends too.
// --delay PORT:MS holds the answer to a stream request for box port PORT
// for MS milliseconds (a slow broker or box, seen from the agent).
// Prints "ready ADDR"; logs "request LINE", "answer LINE", "closed ID PORT up=N down=M".
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "certs.h"

namespace {

using Json = nlohmann::json;

struct Device {
  std::string password;
  std::string mode = "relay";
  std::string arg;
};

std::map<std::string, Device> gDevices;
std::string gBoxHost = "127.0.0.1";
bool gCoalesce = false;
bool gHalfClose = false;
std::map<int, int> gDelayMs;
std::string gP2PBoxIp;
int gP2PBoxPort = 0;
Json gAccount = {{"totalTx", 100},        {"totalRx", 200},         {"periodTx", 10},
                 {"periodRx", 20},        {"totalMaxTx", 1 << 30},  {"totalMaxRx", 1 << 30},
                 {"periodMaxTx", 1 << 20}, {"periodMaxRx", 1 << 20}, {"nextPeriod", 1767225600},
                 {"speedLimit", 0},       {"maxConn", 16},          {"version", "v-test"},
                 {"versionType", "basic"}, {"premiumVersion", "premium"}, {"premiumTime", "2030-01-01T00:00:00Z"},
                 {"p2pEnable", false}};
gnutls_certificate_credentials_t gCreds;
std::mutex gLogMu;

void logLine(const std::string& s) {
  std::lock_guard lock(gLogMu);
  std::cout << s << std::endl;
}

bool tlsSend(gnutls_session_t s, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = gnutls_record_send(s, data, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The request line; what the record that held its end carried behind it goes to `rest`.
bool readLine(gnutls_session_t s, std::string& line, std::string& rest) {
  std::string buf;
  char chunk[4096];
  while (buf.size() < 65536) {
    ssize_t r = gnutls_record_recv(s, chunk, sizeof chunk);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      rest = buf.substr(nl + 1);
      return true;
    }
  }
  return false;
}

struct Target {
  std::string scheme, id, password, query;
  int port = 0;
};

bool parseTarget(const std::string& t, Target& out) {
  auto sep = t.find("://");
  if (sep == std::string::npos) return false;
  out.scheme = t.substr(0, sep);
  auto at = t.rfind('@');
  if (at == std::string::npos || at < sep) return false;
  std::string user = t.substr(sep + 3, at - sep - 3);
  auto colon = user.find(':');
  out.id = user.substr(0, colon);
  out.password = colon == std::string::npos ? "" : user.substr(colon + 1);
  std::string hostPart = t.substr(at + 1);
  auto q = hostPart.find('?');
  if (q != std::string::npos) {
    out.query = hostPart.substr(q + 1);
    hostPart = hostPart.substr(0, q);
  }
  auto pc = hostPart.rfind(':');
  if (pc != std::string::npos) out.port = std::atoi(hostPart.c_str() + pc + 1);
  return true;
}

std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key && eq != std::string::npos) return kv.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

int connectBox(int port, std::string& err, const std::string& host = gBoxHost) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = "dial tcp " + host + ":" + std::to_string(port) + ": connect: " + std::strerror(errno);
    if (errno == ECONNREFUSED) err = "dial tcp " + host + ":" + std::to_string(port) + ": connect: connection refused";
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Box -> agent, raw DEFLATE pieces (sync-flushed, so each ends on a byte boundary) when asked.
void downstream(gnutls_session_t s, int box, bool deflateOut, std::string first, std::atomic<int64_t>& count) {
  z_stream z{};
  if (deflateOut) deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  auto encode = [&](const char* data, size_t n, int flush) {
    if (!deflateOut) {
      out.assign(data, n);
      return;
    }
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    char buf[32768];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  char buf[16384];
  bool ok = true;
  if (!first.empty()) {
    count += static_cast<int64_t>(first.size());
    encode(first.data(), first.size(), Z_SYNC_FLUSH);
    ok = tlsSend(s, out.data(), out.size());
  }
  while (ok) {
    ssize_t n = ::recv(box, buf, sizeof buf, 0);
    if (n <= 0) break;
    count += n;
    encode(buf, static_cast<size_t>(n), Z_SYNC_FLUSH);
    ok = tlsSend(s, out.data(), out.size());
  }
  if (ok && deflateOut) {
    encode(nullptr, 0, Z_FINISH);
    tlsSend(s, out.data(), out.size());
  }
  if (deflateOut) deflateEnd(&z);
  gnutls_bye(s, GNUTLS_SHUT_WR);
}

// Agent -> box, brotli decoded when asked.
void upstream(gnutls_session_t s, int box, bool brotliIn, const std::string& rest, std::atomic<int64_t>& count) {
  BrotliDecoderState* dec = brotliIn ? BrotliDecoderCreateInstance(nullptr, nullptr, nullptr) : nullptr;
  bool finished = false;
  auto deliver = [&](const char* data, size_t n) -> bool {
    if (!dec) {
      count += static_cast<int64_t>(n);
      return sendAll(box, data, n);
    }
    if (finished) return true;
    size_t availIn = n;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
    for (;;) {
      uint8_t out[32768];
      size_t availOut = sizeof out;
      uint8_t* next = out;
      auto r = BrotliDecoderDecompressStream(dec, &availIn, &in, &availOut, &next, nullptr);
      size_t produced = sizeof out - availOut;
      count += static_cast<int64_t>(produced);
      if (produced && !sendAll(box, reinterpret_cast<char*>(out), produced)) return false;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) finished = true;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        logLine("brotli error");
        return false;
      }
      return true;
    }
  };
  bool ok = rest.empty() || deliver(rest.data(), rest.size());
  char buf[16384];
  while (ok) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    ok = deliver(buf, static_cast<size_t>(n));
  }
  if (dec) BrotliDecoderDestroyInstance(dec);
}

void answer(gnutls_session_t s, const Json& a, const std::string& extra = "") {
  std::string line = a.dump() + "\n";
  logLine("answer " + a.dump());
  line += extra;
  tlsSend(s, line.data(), line.size());
}

void holdUntilClosed(gnutls_session_t s, const char* label) {
  char buf[4096];
  std::string pending;
  for (;;) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      logLine(std::string(label) + " " + pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

void serveClient(int fd) {
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_SERVER);
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, gCreds);
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, 10000);
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  std::string line, rest;
  if (rc < 0) {
    logLine(std::string("handshake failed: ") + gnutls_strerror(rc));
  } else if (readLine(s, line, rest)) {
    logLine("request " + line);
    Json req = Json::parse(line, nullptr, false);
    Target t;
    auto dev = gDevices.end();
    if (req.is_object() && req.value("target", Json()).is_string() && parseTarget(req["target"].get<std::string>(), t))
      dev = gDevices.find(t.id);
    if (dev == gDevices.end()) {
      answer(s, {{"code", "404"}, {"msg", "device not found"}});
      holdUntilClosed(s, "after");
    } else if (dev->second.password != t.password) {
      answer(s, {{"code", "1"}, {"msg", "password not match"}});
      holdUntilClosed(s, "after");
    } else if (dev->second.mode == "answer") {
      std::string l = dev->second.arg + "\n";
      logLine("answer " + dev->second.arg);
      tlsSend(s, l.data(), l.size());
      holdUntilClosed(s, "after");
    } else if (dev->second.mode == "silent") {
      holdUntilClosed(s, "after");
    } else if (t.scheme == "p2p" && !gP2PBoxIp.empty()) {
      std::string err;
      int box = connectBox(gP2PBoxPort, err, gP2PBoxIp);
      if (box < 0) {
        answer(s, {{"code", "404"}, {"msg", "device not found"}});
        holdUntilClosed(s, "after");
      } else {
        Json ok = gAccount;
        ok["code"] = "0";
        ok["msg"] = "ok";
        answer(s, ok);
        std::atomic<int64_t> up{0}, down{0};
        std::thread d(downstream, s, box, false, std::string(), std::ref(down));
        upstream(s, box, false, rest, up);
        ::shutdown(box, SHUT_RDWR);
        d.join();
        close(box);
        logLine("p2p closed " + t.id + " up=" + std::to_string(up.load()) + " down=" + std::to_string(down.load()));
      }
    } else if (t.scheme == "p2p") {
      Json ok = gAccount;
      ok["code"] = "0";
      ok["msg"] = "ok";
      answer(s, ok);
      holdUntilClosed(s, "p2p");
    } else {
      if (auto delay = gDelayMs.find(t.port); delay != gDelayMs.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
      std::string err;
      int box = connectBox(t.port, err);
      if (box < 0) {
        answer(s, {{"code", "500"}, {"msg", err}});
        holdUntilClosed(s, "after");
      } else {
        bool deflateOut = queryValue(t.query, "txCompress") == "flate";
        bool brotliIn = queryValue(t.query, "rxCompress") == "br";
        std::string first;
        if (gCoalesce) {
          pollfd p{box, POLLIN, 0};
          if (poll(&p, 1, 2000) > 0) {
            char buf[16384];
            ssize_t n = ::recv(box, buf, sizeof buf, 0);
            if (n > 0) first.assign(buf, static_cast<size_t>(n));
          }
        }
        Json ok = gAccount;
        ok["code"] = "0";
        ok["msg"] = "ok";
        std::string firstOut;
        if (!first.empty() && !deflateOut) {
          firstOut = first;  // in the very record that carries the answer line
          first.clear();
        }
        answer(s, ok, firstOut);
        std::atomic<int64_t> up{0}, down{static_cast<int64_t>(firstOut.size())};
        std::thread d(downstream, s, box, deflateOut, first, std::ref(down));
        upstream(s, box, brotliIn, rest, up);
        // The agent's end: the box reads its end too; with --half-close its
        // answers still come back until it ends its side.
        ::shutdown(box, gHalfClose ? SHUT_WR : SHUT_RDWR);
        d.join();
        close(box);
        logLine("closed " + t.id + " " + std::to_string(t.port) + " up=" + std::to_string(up.load()) +
                " down=" + std::to_string(down.load()));
      }
    }
  }
  gnutls_deinit(s);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "certs") {
    std::string err = broker::MakeTestCerts(argv[2], argv[3]);
    if (!err.empty()) {
      std::cerr << err << "\n";
      return 1;
    }
    return 0;
  }
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: testbed_broker certs DIR NAME | serve --listen IP:PORT --cert F --key F ...\n";
    return 2;
  }
  std::string listenAddr, cert, key;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") {
      listenAddr = next();
    } else if (a == "--cert") {
      cert = next();
    } else if (a == "--key") {
      key = next();
    } else if (a == "--box-host") {
      gBoxHost = next();
    } else if (a == "--coalesce") {
      gCoalesce = true;
    } else if (a == "--half-close") {
      gHalfClose = true;
    } else if (a == "--delay") {
      std::string v = next();
      auto c = v.find(':');
      gDelayMs[std::atoi(v.c_str())] = c == std::string::npos ? 0 : std::atoi(v.c_str() + c + 1);
    } else if (a == "--p2p-box") {
      std::string v = next();
      auto c = v.rfind(':');
      gP2PBoxIp = v.substr(0, c);
      gP2PBoxPort = std::atoi(v.c_str() + c + 1);
    } else if (a == "--account") {
      gAccount = Json::parse(next());
    } else if (a == "--device") {
      std::string spec = next();
      // ID:PASSWORD[:MODE[:ARG]]; the argument may hold colons.
      auto c1 = spec.find(':');
      auto c2 = spec.find(':', c1 + 1);
      auto c3 = c2 == std::string::npos ? std::string::npos : spec.find(':', c2 + 1);
      Device d;
      d.password = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      if (c2 != std::string::npos) d.mode = spec.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
      if (c3 != std::string::npos) d.arg = spec.substr(c3 + 1);
      gDevices[spec.substr(0, c1)] = d;
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  // A client gone mid-write must not end the broker.
  signal(SIGPIPE, SIG_IGN);
  // Benchmarks hold a thousand relayed connections, two descriptors each.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  gnutls_certificate_allocate_credentials(&gCreds);
  if (int rc = gnutls_certificate_set_x509_key_file(gCreds, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM); rc < 0) {
    std::cerr << "cannot load " << cert << ": " << gnutls_strerror(rc) << "\n";
    return 1;
  }
  auto colon = listenAddr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(listenAddr.c_str() + colon + 1)));
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (colon == std::string::npos || inet_pton(AF_INET, listenAddr.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
    std::cerr << "cannot listen on " << listenAddr << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  logLine("ready " + std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port)));
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveClient, fd).detach();
  }
}
