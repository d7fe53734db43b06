/*
 * Starts the testbed STUN and P2P box programs, optionally wrapped into a namespace, and learns
 * about them only by scanning their combined output log. It looks for "PORT " to get the STUN port
 * and for "ready" from the box, and it counts or waits for lines to see what happened since.
 */
#include "support/p2p_peers.h"

namespace p2ptest {

namespace {

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts one character past each hit, so overlapping hits count: "aaa" holds "aa"
  // twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> inside(const Wrap& wrap, const std::vector<std::string>& argv) {
  return wrap ? wrap(argv) : argv;
}

}  // namespace

StunPeer::StunPeer(const std::string& ip, const Wrap& wrap, const std::vector<std::string>& args) : ip_(ip) {
  std::vector<std::string> argv = {testsupport::TestbedBin("stun"), "--listen", ip};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = testsupport::Child(inside(wrap, argv));
  testsupport::WaitUntil([&] { return output().find("PORT ") != std::string::npos; }, std::chrono::seconds(10));
  const std::string out = output();
  auto at = out.find("PORT ");
  // atoi reads the digits after "PORT ". If that line never appears within 10 s, port_ stays 0 and
  // ok() is false.
  if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 5);
}

int StunPeer::requests() const { return count(output(), "REQUEST "); }

P2PBoxPeer::P2PBoxPeer(const std::vector<std::string>& args, const Wrap& wrap) {
  std::vector<std::string> argv = {testsupport::TestbedBin("p2pbox")};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = testsupport::Child(inside(wrap, argv));
  ok_ = testsupport::WaitUntil([&] { return output().find("ready") != std::string::npos; }, std::chrono::seconds(10));
}

int P2PBoxPeer::portAfter(const std::string& word, int nth) const {
  const std::string out = output();
  size_t at = 0;
  // Finds the (nth+1)-th "WORD " from the start, so nth 1 with "ECHO PORT" skips the first echo
  // port line. Returns 0 when there are fewer hits.
  for (int i = 0; i <= nth; ++i) {
    at = out.find(word + " ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return 0;
  }
  return std::atoi(out.c_str() + at + word.size() + 1);
}

int P2PBoxPeer::countLines(const std::string& needle) const { return count(output(), needle); }

bool P2PBoxPeer::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) const {
  return testsupport::WaitUntil([&] { return output().find(needle) != std::string::npos; }, timeout);
}

}  // namespace p2ptest
