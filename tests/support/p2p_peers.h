#pragma once
// The outside parties of P2P routes: a STUN responder and the box's P2P side
// (testbed_stun, testbed_p2pbox), each optionally inside a test namespace.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace p2ptest {

// Puts argv inside a namespace (NetnsHost::wrap, BoxPeer::wrap); empty: here.
using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

class StunPeer {
 public:
  // Listens on ip (an ephemeral UDP port; 0.0.0.0 for every address);
  // `args` go to testbed_stun as they are ("--mode", "silent").
  explicit StunPeer(const std::string& ip = "127.0.0.1", const Wrap& wrap = nullptr,
                    const std::vector<std::string>& args = {});
  bool ok() const { return port_ > 0; }
  // "ip:port"
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const;
  std::string output() const { return child_.output(); }

 private:
  testsupport::Child child_;
  std::string ip_;
  int port_ = 0;
};

class P2PBoxPeer {
 public:
  // testbed_p2pbox with `args`; waits for "ready".
  explicit P2PBoxPeer(const std::vector<std::string>& args, const Wrap& wrap = nullptr);
  bool ok() const { return ok_; }
  // The number after "WORD " in the output ("CONTROL PORT", "ECHO PORT"), nth occurrence.
  int portAfter(const std::string& word, int nth = 0) const;
  std::string output() const { return child_.output(); }
  int countLines(const std::string& needle) const;
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const;
  void kill() { child_.kill(9); child_.wait(std::chrono::seconds(10)); }
  // SIGSTOP freezes the box without a word to its peers; SIGCONT thaws it.
  void signal(int sig) { child_.kill(sig); }

 private:
  testsupport::Child child_;
  bool ok_ = false;
};

}  // namespace p2ptest
