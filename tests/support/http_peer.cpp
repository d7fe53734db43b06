/*
 * Starts a loopback file server that speaks https, with a certificate from a freshly made test CA,
 * and plain http on a second port. The server reports its ports by writing them into files. put()
 * drops files into the served folder, and url() and httpUrl() build addresses from the ports read
 * at start-up.
 */
#include "support/http_peer.h"

#include <filesystem>

namespace testsupport {

HttpPeer::HttpPeer() {
  // The broker's certificate maker: a test CA and a certificate for 127.0.0.1.
  if (RunProcess({TestbedBin("broker"), "certs", certs_.path(), "127.0.0.1"}).status != 0) return;
  // Processes of other users in a test read the CA too.
  std::filesystem::permissions(certs_.path(), std::filesystem::perms(0755));
  for (const char* f : {"ca.pem", "other-ca.pem"})
    std::filesystem::permissions(certs_.file(f), std::filesystem::perms(0644));
  std::string portFile = state_.file("port"), tlsPortFile = state_.file("tls-port");
  child_ =
      Child({TestbedBin("httpserver"), "--dir", files_.path(), "--port", "0", "--port-file", portFile, "--tls-cert",
             certs_.file("cert.pem"), "--tls-key", certs_.file("key.pem"), "--tls-port-file", tlsPortFile});
  // Port 0 lets the server pick free ports. If the port file does not show up within 20 s, both
  // ports stay 0, so port() reads 0 on failure.
  if (WaitUntil([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(20))) {
    plainPort_ = std::stoi(ReadFile(portFile));
    port_ = std::stoi(ReadFile(tlsPortFile));
  }
}

std::string HttpPeer::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

std::string HttpPeer::httpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
}

void HttpPeer::put(const std::string& name, const std::string& data) const {
  std::filesystem::path p = std::filesystem::path(files_.path()) / name;
  // Names may hold subfolders ("a/b.txt"); these are created before the write.
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p.string(), data);
}

}  // namespace testsupport
