#pragma once
// TCP connections and listeners (IPv4 and IPv6) with deadlines and a close
// that wakes blocked callers.
#include <chrono>
#include <memory>
#include <string>

#include "net/conn.h"

namespace tessaly::net {

// Splits "host:port" or "[v6]:port". False when the form is wrong.
bool SplitHostPort(const std::string& addr, std::string& host, int& port);
// "host:port", brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

// Connects within the time-out. A host name is resolved by the system
// resolver. Refusal has the Refused kind (text ends with kRefusedText); the
// time-out the Timeout kind. Errors read "dial tcp ADDR: ...".
Result<ConnPtr> DialTcp(const std::string& addr, std::chrono::milliseconds timeout);

// True when this process cannot open one more descriptor right now (EMFILE, ENFILE).
bool OutOfDescriptors();
// True when err tells of the same shortage.
bool IsDescriptorShortage(const Error& err);

class TcpListener {
 public:
  // Listens on "ip:port" (port 0: any free port). `ipv4Only` refuses an
  // IPv6 address. Errors read "listen tcp ADDR: ...".
  static Result<std::shared_ptr<TcpListener>> Listen(const std::string& addr, bool ipv4Only = false);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks for the next connection; after close() fails with the Closed kind.
  Result<ConnPtr> accept();
  // Stops listening and frees the port at once; wakes a blocked accept().
  Error close();
  // The bound address with the chosen port.
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

 private:
  struct State;
  TcpListener(std::shared_ptr<State> s, std::string addr, int port);
  std::shared_ptr<State> s_;
  std::string addr_;
  int port_;
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

}  // namespace tessaly::net
