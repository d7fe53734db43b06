/*
 * Sets up testbed boxes behind a veth link in their own network namespace and parses what the box
 * process prints. The constructor relies on member order: prefix_ and hosts_ first, then the
 * namespace host, then the link, whose addresses come from both. Only after that is the box
 * started, with one --addr per host. Its "box" lines fill token and username maps keyed by IP. Any
 * failure goes to error_ and leaves ok_ false.
 */
#include "support/box_peer.h"

#include <net/if.h>

#include <sstream>

namespace lantest {

namespace {

std::vector<std::string> addrsOf(const std::string& prefix, const std::vector<int>& hosts) {
  std::vector<std::string> out;
  for (int h : hosts) out.push_back(prefix + std::to_string(h) + "/24");
  return out;
}

}  // namespace

bool PrivateNamespaceHere() {
  // Asked through netlink, which answers for this namespace (sysfs may show another).
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool onlyOurs = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    std::string name = n->if_name;
    // Any interface other than lo or one whose name starts with "va" makes the answer false.
    if (name != "lo" && name.rfind("va", 0) != 0) onlyOurs = false;
  }
  if_freenameindex(names);
  return onlyOurs;
}

BoxPeer::BoxPeer(int subnet, const std::vector<int>& hosts, const std::vector<std::string>& extraArgs)
    : prefix_("10.77." + std::to_string(subnet) + "."),
      hosts_(hosts),
      link_(nullptr, {prefix_ + "1/24"}, &host_, addrsOf(prefix_, hosts)) {
  if (!host_.ok()) {
    error_ = "no namespace";
    return;
  }
  if (!link_.ok()) {
    error_ = link_.error();
    return;
  }
  std::vector<std::string> argv = {testsupport::TestbedBin("box")};
  for (size_t i = 0; i < hosts.size(); ++i) {
    argv.push_back("--addr");
    argv.push_back(boxIp(i));
  }
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // The child runs inside the boxes' namespace through the host's wrapper.
  child_ = testsupport::Child(host_.wrap(argv));
  if (!waitForLine("ready", std::chrono::seconds(10))) {
    error_ = "box did not start: " + output();
    return;
  }
  std::istringstream in(output());
  std::string word, ip, token, username;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tokWord, userWord;
    // Reads lines shaped "box IP word TOKEN word NAME". Only the first word is checked, and lines
    // that do not split into six words are skipped.
    if (l >> word >> ip >> tokWord >> token >> userWord >> username && word == "box") {
      tokens_[ip] = token;
      usernames_[ip] = username;
    }
  }
  ok_ = true;
}

int BoxPeer::countLines(const std::string& needle) const {
  std::istringstream in(output());
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

bool BoxPeer::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const {
  return testsupport::WaitUntil([&] { return output().find(needle) != std::string::npos; }, timeout);
}

}  // namespace lantest
