#pragma once
// Test hosts in network namespaces made by the test run itself, joined to
// the test's own namespace (or to each other) by veth pairs. The whole suite
// already runs in a private namespace, so nothing here reaches a real network.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// A fresh network namespace with loopback up, held by a small child process.
// The namespace (and every veth end inside it) disappears when it is destroyed.
class NetnsHost {
 public:
  NetnsHost();
  ~NetnsHost();
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // argv wrapped so that it runs inside this namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  RunResult run(const std::vector<std::string>& argv) const;

 private:
  pid_t pid_ = -1;
  int holdFd_ = -1;
};

// A veth pair. A null host means the test process's own namespace. Each side
// gets its addresses ("10.77.1.1/24"; the first is the primary) and is up.
class VethLink {
 public:
  VethLink(const NetnsHost* a, const std::vector<std::string>& aAddrs, const NetnsHost* b,
           const std::vector<std::string>& bAddrs);
  ~VethLink();
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& nameA() const { return nameA_; }
  const std::string& nameB() const { return nameB_; }
  std::string error() const { return error_; }

 private:
  const NetnsHost* a_;
  std::string nameA_, nameB_, error_;
  bool ok_ = false;
};

// True when this process may create namespaces and links (root in its namespace).
bool CanUseNetns();

}  // namespace testsupport
