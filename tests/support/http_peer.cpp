#include "support/http_peer.h"

#include <filesystem>

namespace testsupport {

HttpPeer::HttpPeer() {
  std::string portFile = state_.file("port");
  child_ = Child({TestbedBin("httpserver"), "--dir", files_.path(), "--port", "0", "--port-file", portFile});
  if (WaitUntil([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(20)))
    port_ = std::stoi(ReadFile(portFile));
}

std::string HttpPeer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void HttpPeer::put(const std::string& name, const std::string& data) const {
  std::filesystem::path p = std::filesystem::path(files_.path()) / name;
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p.string(), data);
}

}  // namespace testsupport
