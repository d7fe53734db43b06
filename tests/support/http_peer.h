#pragma once
// The loopback HTTP peer (testbed_httpserver) serving a fresh folder, over
// https with a test CA of its own and, on a second port, over plain http.
#include <string>

#include "support/process.h"

namespace testsupport {

class HttpPeer {
 public:
  // Starts the server on ephemeral loopback ports; port() is 0 when it did not come up.
  HttpPeer();
  const std::string& dir() const { return files_.path(); }
  // The https port.
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + path (path starts with "/").
  std::string url(const std::string& path) const;
  // "http://127.0.0.1:PLAINPORT" + path.
  std::string httpUrl(const std::string& path) const;
  // The test CA the https certificate chains to (for the downloadCaFile
  // setting), and one that signed nothing here.
  std::string ca() const { return certs_.file("ca.pem"); }
  std::string otherCa() const { return certs_.file("other-ca.pem"); }
  void put(const std::string& name, const std::string& data) const;
  // Request lines served so far.
  std::string requests() const { return child_.output(); }

 private:
  TempDir files_;
  TempDir state_;
  TempDir certs_;
  Child child_;
  int port_ = 0;
  int plainPort_ = 0;
};

}  // namespace testsupport
