#pragma once
// The agent's outside parties on loopback: a test CA with a broker
// certificate, the relay broker (testbed_broker) and the name services
// (testbed_dns), plus small box ports (echo, greeter) inside the test.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp.h"
#include "support/process.h"

namespace agenttest {

// A fresh test CA and a broker certificate for `name`.
class TestCerts {
 public:
  explicit TestCerts(const std::string& name);
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string ca() const { return dir_.file("ca.pem"); }
  std::string otherCa() const { return dir_.file("other-ca.pem"); }
  std::string cert() const { return dir_.file("cert.pem"); }
  std::string key() const { return dir_.file("key.pem"); }

 private:
  testsupport::TempDir dir_;
  std::string name_;
  bool ok_ = false;
};

class BrokerPeer {
 public:
  // Serves on ip:9999 (or the port given) with the certificate of `certs`.
  BrokerPeer(const std::string& ip, const TestCerts& certs, const std::vector<std::string>& extraArgs, int port = 9999);
  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }
  std::string output() const { return child_.output(); }
  int countLines(const std::string& needle) const;
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return child_.pid(); }
  // Ends the broker at once, as a crash would (SIGKILL).
  void kill() { child_.kill(9); }

 private:
  testsupport::Child child_;
  std::string addr_;
  bool ok_ = false;
};

class DnsPeer {
 public:
  // Serves UDP DNS and DoH on ephemeral loopback ports; args add rules and modes.
  explicit DnsPeer(const std::vector<std::string>& args);
  bool ok() const { return ok_; }
  const std::string& dnsAddr() const { return dns_; }
  // "https://127.0.0.1:PORT"
  std::string dohUrl() const { return "https://" + doh_; }
  // The test CA of the DoH certificate, for the downloadCaFile setting.
  std::string ca() const { return certs_.file("ca.pem"); }
  std::string output() const { return child_.output(); }
  int countLines(const std::string& needle) const;

 private:
  testsupport::TempDir certs_;
  testsupport::Child child_;
  std::string dns_, doh_;
  bool ok_ = false;
};

// A box port on loopback: echoes everything back, optionally greeting first.
class EchoPort {
 public:
  explicit EchoPort(std::string greeting = "");
  ~EchoPort();
  int port() const { return listener_ ? listener_->port() : 0; }
  int accepted() const { return accepted_; }

 private:
  tessaly::net::TcpListenerPtr listener_;
  std::string greeting_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The environment of a `tessaly call` session in `dir` whose agent reaches
// the broker at brokerIp under `certs`, with no settings file, and asks the
// STUN servers `stun` ("ip:port") when given.
std::map<std::string, std::string> AgentSessionEnv(const testsupport::TempDir& dir, const TestCerts& certs,
                                                   const std::string& brokerIp, const std::string& stun = "");

// A loopback port nobody listens on right now.
int FreeLoopbackPort();
// n bytes from a seeded generator: the same seed, the same bytes.
std::string RandomBytes(size_t n, unsigned seed);
// Sends `data` and reads as many bytes back, writing on a task of its own so
// neither side waits on a full buffer; stops early at an error.
std::string EchoThrough(const tessaly::net::ConnPtr& c, const std::string& data);

// Everything a connection gives until it ends, and the error that ended it.
std::pair<std::string, tessaly::Error> ReadUntilEnd(tessaly::net::Conn& c);

// The box's web port: starting a device checks the box by a dial to its
// port 80, which the broker relays to loopback. Accepts and hangs up.
class HangUpPort {
 public:
  explicit HangUpPort(const std::string& addr = "127.0.0.1:80");
  ~HangUpPort();
  bool ok() const { return listener_ != nullptr; }

 private:
  tessaly::net::TcpListenerPtr listener_;
  std::thread thread_;
};

}  // namespace agenttest
