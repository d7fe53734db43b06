/*
 * Starts and watches the loopback parties an agent test talks to. TestCerts has the testbed broker
 * binary write a CA and certificate into a temporary folder. BrokerPeer and DnsPeer launch testbed
 * processes and scrape their printed output for a ready line and their listening addresses.
 * EchoPort and HangUpPort run accept loops on background threads. A BrokerPeer reads its
 * certificate paths from a TestCerts, so that TestCerts must have succeeded first. The free
 * functions build session environments and push bytes through connections.
 */
#include "support/agent_peers.h"

#include <future>
#include <random>
#include <sstream>

#include "core/json_util.h"
#include "core/task.h"

namespace agenttest {

namespace {

// Counts matching lines, not occurrences: a line holding the needle twice adds one, and a last
// line without a newline is still checked because getline returns it.
int count(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// The word after `key ` on the first line starting with it.
std::string wordAfter(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  // Empty when no line starts with the key, so an address field stays empty if the process never
  // printed it.
  return "";
}

}  // namespace

TestCerts::TestCerts(const std::string& name) : name_(name) {
  auto r = testsupport::RunProcess({testsupport::TestbedBin("broker"), "certs", dir_.path(), name});
  // Success rests only on the exit status; the file accessors build their paths from dir_ either
  // way.
  ok_ = r.status == 0;
}

std::map<std::string, std::string> AgentSessionEnv(const testsupport::TempDir& dir, const TestCerts& certs,
                                                   const std::string& brokerIp, const std::string& stun) {
  std::map<std::string, std::string> env{{"TESSALY_SETTINGS", dir.file("none.json")},
                                         {"WRAPPER_IP", brokerIp},
                                         {"TESSALY_BROKER_CA_FILE", certs.ca()},
                                         {"TESSALY_BROKER_TLS_SERVER_NAME", certs.name()}};
  // The single "ip:port" becomes a one-element JSON array string; with no STUN server given, the
  // variable is left unset.
  if (!stun.empty()) env["TESSALY_STUN_SERVERS"] = tessaly::Json::array({stun}).dump();
  return env;
}

BrokerPeer::BrokerPeer(const std::string& ip, const TestCerts& certs, const std::vector<std::string>& extraArgs,
                       int port) {
  std::vector<std::string> argv = {testsupport::TestbedBin("broker"), "serve", "--listen", ip + ":" + std::to_string(port),
                                   "--cert", certs.cert(), "--key", certs.key()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  child_ = testsupport::Child(argv);
  // Waiting for "ready " with its trailing space means the address is on the same line before it
  // is parsed; ok_ turns false after ten seconds without it.
  ok_ = testsupport::WaitUntil([&] { return output().find("ready ") != std::string::npos; }, std::chrono::seconds(10));
  addr_ = wordAfter(output(), "ready");
}

int BrokerPeer::countLines(const std::string& needle) const { return count(output(), needle); }

bool BrokerPeer::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const {
  return testsupport::WaitUntil([&] { return output().find(needle) != std::string::npos; }, timeout);
}

DnsPeer::DnsPeer(const std::vector<std::string>& args) {
  // DoH is https with a test CA of its own, like every download.
  if (testsupport::RunProcess({testsupport::TestbedBin("broker"), "certs", certs_.path(), "127.0.0.1"}).status != 0)
    return;
  std::vector<std::string> argv = {testsupport::TestbedBin("dns"), "--dns",      "127.0.0.1:0",
                                   "--doh",                        "127.0.0.1:0", "--doh-cert",
                                   certs_.file("cert.pem"),        "--doh-key",   certs_.file("key.pem")};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = testsupport::Child(argv);
  ok_ = testsupport::WaitUntil([&] { return output().find("ready") != std::string::npos; }, std::chrono::seconds(10));
  dns_ = wordAfter(output(), "dns");
  // doh_ holds host:port only; dohUrl adds the scheme.
  doh_ = wordAfter(output(), "doh");
}

int DnsPeer::countLines(const std::string& needle) const { return count(output(), needle); }

EchoPort::EchoPort(std::string greeting) : greeting_(std::move(greeting)) {
  auto ln = tessaly::net::TcpListener::Listen("127.0.0.1:0");
  if (!ln.ok()) return;
  listener_ = ln.value;
  // The thread holds its own copy of the listener pointer. Its loop ends only when accept fails,
  // which the destructor causes by closing the listener.
  thread_ = std::thread([this, ln = listener_] {
    for (;;) {
      auto c = ln->accept();
      if (!c.ok()) return;
      ++accepted_;
      // Each connection is served on its own task. The greeting is captured by value, so the task
      // never touches the EchoPort itself.
      tessaly::goTask("echo", [conn = c.value, greeting = greeting_] {
        // The greeting goes out before any echoing; if that write fails, the task returns without
        // echoing.
        if (!greeting.empty() && !conn->write(greeting).ok()) return;
        char buf[16384];
        for (;;) {
          auto n = conn->read(buf, sizeof buf);
          // Echoing stops at the first failed read or write.
          if (!n.ok() || !conn->write(std::string_view(buf, n.value)).ok()) break;
        }
        conn->close();
      });
    }
  });
}

// The listener must close before the join, or the thread would stay blocked in accept. Echo tasks
// already running are not waited for.
EchoPort::~EchoPort() {
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
}

// Returns 0 when no listener could be opened. The port is released before returning, so the caller
// can bind it.
int FreeLoopbackPort() {
  auto l = tessaly::net::TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) return 0;
  int port = l.value->port();
  l.value->close();
  return port;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each character keeps only the low bits of one generator draw, so equal seeds and lengths give
  // equal strings.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string EchoThrough(const tessaly::net::ConnPtr& c, const std::string& data) {
  // The write runs on another thread so that large data cannot stall with both directions' buffers
  // full. It captures by reference, which is why it is waited for before returning.
  auto writing = std::async(std::launch::async, [&] { return c->write(data).err; });
  std::string back;
  char buf[65536];
  // Stops once at least as many bytes as were sent have arrived; a last read may carry more, so
  // the result can be longer than data.
  while (back.size() < data.size()) {
    auto r = c->read(buf, sizeof buf);
    if (r.err) break;
    back.append(buf, r.value);
  }
  writing.wait();
  return back;
}

std::pair<std::string, tessaly::Error> ReadUntilEnd(tessaly::net::Conn& c) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    // The loop ends only on an error, which is returned with everything read before it.
    if (r.err) return {out, r.err};
    out.append(buf, r.value);
  }
}

HangUpPort::HangUpPort(const std::string& addr) {
  auto l = tessaly::net::TcpListener::Listen(addr);
  if (!l.ok()) return;
  listener_ = l.value;
  // Each accepted connection is closed at once; the loop ends when closing the listener makes
  // accept fail.
  thread_ = std::thread([ln = listener_] {
    for (;;) {
      auto c = ln->accept();
      if (!c.ok()) return;
      c.value->close();
    }
  });
}

HangUpPort::~HangUpPort() {
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace agenttest
