#pragma once
// The loopback HTTP peer (testbed_httpserver) serving a fresh folder.
#include <string>

#include "support/process.h"

namespace testsupport {

class HttpPeer {
 public:
  // Starts the server on an ephemeral loopback port; port() is 0 when it did not come up.
  HttpPeer();
  const std::string& dir() const { return files_.path(); }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (path starts with "/").
  std::string url(const std::string& path) const;
  void put(const std::string& name, const std::string& data) const;
  // Request lines served so far.
  std::string requests() const { return child_.output(); }

 private:
  TempDir files_;
  TempDir state_;
  Child child_;
  int port_ = 0;
};

}  // namespace testsupport
