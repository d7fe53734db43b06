#pragma once
// A testbed box in a network namespace of its own, joined to the test's
// namespace by a veth pair with its own /24: our side is 10.77.S.1, the
// boxes answer from 10.77.S.H for each host number H given.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace lantest {

// True when this namespace holds no links but loopback and our own veth
// ends: discovery pings every interface, so it must never run elsewhere.
bool PrivateNamespaceHere();

class BoxPeer {
 public:
  BoxPeer(int subnet, const std::vector<int>& hosts, const std::vector<std::string>& extraArgs = {});

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string localIp() const { return prefix_ + "1"; }
  std::string boxIp(size_t i = 0) const { return prefix_ + std::to_string(hosts_.at(i)); }
  std::string token(const std::string& ip) const { return tokens_.at(ip); }
  std::string username(const std::string& ip) const { return usernames_.at(ip); }

  // argv wrapped to run inside the boxes' namespace (a print port on a box address, say).
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const { return host_.wrap(argv); }

  // Everything the box printed so far, and how many lines hold `needle`.
  std::string output() const { return child_.output(); }
  int countLines(const std::string& needle) const;
  // The box's process (its own process group): stopping it freezes every box.
  pid_t pid() const { return child_.pid(); }
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  std::string prefix_;
  std::vector<int> hosts_;
  testsupport::NetnsHost host_;
  testsupport::VethLink link_;
  testsupport::Child child_;
  std::map<std::string, std::string> tokens_, usernames_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace lantest
