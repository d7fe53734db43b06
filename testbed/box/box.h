#pragma once
// The simulated boxes of one testbed_box process: one per local address,
// each with its own token and account name, sharing one UDP port 9000 and
// one HTTP port 80 (the process binds the wildcard address for both).
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace testbed::box {

struct Options {
  std::vector<std::string> addrs;  // the boxes; default every non-loopback IPv4 address here
  std::string password = "vurko";
  std::string impostor;            // this address answers every command at once, whatever its token
  bool muteCommands = false;       // answer pings only
  bool noHttp = false;
  bool pingWithoutUsername = false;  // the account name only through the web API
  int udpPort = 9000;
  int httpPort = 80;
};

struct Box {
  std::string addr;
  std::string token;     // reported in discovery; signs UDP commands
  std::string username;  // the box's account name (its device id)
  tessaly::Json info() const;

  // Web API state.
  std::string webToken;
  std::set<std::string> staleTokens;
  std::string expiredMsg = "token expired";
  bool alwaysExpired = false;
  int logins = 0;
  int configCalls = 0;
  std::vector<std::string> tokenHeaderNames;
};

class Boxes {
 public:
  explicit Boxes(const Options& opt);
  const Options& options() const { return opt_; }
  std::vector<std::string> addrs() const;
  // Runs fn on the box at addr under the lock; false when there is none.
  template <class Fn>
  bool with(const std::string& addr, Fn fn) {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(addr);
    if (it == boxes_.end()) return false;
    fn(it->second);
    return true;
  }
  Box snapshot(const std::string& addr);

 private:
  Options opt_;
  std::mutex mu_;
  std::map<std::string, Box> boxes_;
};

std::string RandomHex(size_t n);
// Prints one line to standard output at once (the tests read it).
void Say(const std::string& line);

// Serve until the process is killed; each returns false when it cannot start.
bool StartUdp(Boxes& boxes);
bool StartHttp(Boxes& boxes);

}  // namespace testbed::box
