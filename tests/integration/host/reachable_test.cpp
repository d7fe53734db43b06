// isReachable's time-out against a name server that never answers and a name
// whose addresses all swallow connection attempts. The call runs in a mount
// namespace of its own whose /etc/hosts and /etc/resolv.conf point at them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "core/json_util.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;

// A socket bound on addr:port; TCP ones listen with a full queue, so that
// further connection attempts are dropped unanswered.
class Silent {
 public:
  Silent(const char* ip, int type, int port) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok_ || type != SOCK_STREAM) return;
    ok_ = ::listen(fd_, 0) == 0;
    // One connection fills a queue of length 0; nobody accepts it.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Silent() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1, filler_ = -1;
  bool ok_ = false;
};

// Seconds of a log line's "YYYY/MM/DD hh:mm:ss.uuuuuu" prefix.
double lineTime(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line);
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  double micros = std::stod(line.substr(20, 6));
  return static_cast<double>(std::mktime(&tm)) + micros / 1e6;
}

// Seconds from the call's start to its answer, from the log.
double callSeconds(const std::string& log) {
  double start = -1, end = -1;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("onJsCallEvent 1 isReachable") != std::string::npos) start = lineTime(line);
    if (line.find("onJsCall res 1 isReachable") != std::string::npos) end = lineTime(line);
  }
  return start < 0 || end < 0 ? -1 : end - start;
}

TEST(IsReachable, OneDeadlineCoversTheLookupAndEveryAddress) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root for a mount namespace";
  // Eight addresses that take no connection, and a name server that never answers.
  std::vector<std::unique_ptr<Silent>> hosts;
  std::string hostsFile = "127.0.0.1 localhost\n";
  for (int i = 2; i < 10; ++i) {
    std::string ip = "127.0.0." + std::to_string(i);
    hosts.push_back(std::make_unique<Silent>(ip.c_str(), SOCK_STREAM, 7001));
    ASSERT_TRUE(hosts.back()->ok()) << ip;
    hostsFile += ip + " many.test\n";
  }
  Silent dns("127.0.0.53", SOCK_DGRAM, 53);
  ASSERT_TRUE(dns.ok());
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("hosts"), hostsFile);
  testsupport::WriteFile(dir.file("resolv.conf"), "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");

  struct Case {
    const char* name;
    std::string host;
    int timeoutMs;
    double atMost;  // seconds; the faults this catches take 12 s and more
  } cases[] = {
      {"every address swallows the attempt", "many.test", 1500, 6},
      {"the name server never answers", "slow.test", 1500, 6},
      {"a negative time-out", "many.test", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.file("logs/tessaly.log").c_str());
    const std::string params =
        Json{{"host", c.host}, {"port", 7001}, {"timeout", c.timeoutMs}}.dump();
    const std::string script = "mount --bind " + dir.file("hosts") + " /etc/hosts && mount --bind " +
                               dir.file("resolv.conf") + " /etc/resolv.conf && exec \"$0\" call isReachable \"$1\"";
    auto r = testsupport::RunProcess({"unshare", "--mount", "--", "sh", "-c", script, testsupport::TessalyBin(), params},
                                     {.cwd = dir.path(), .timeout = 120s});
    auto env = tessaly::parseJson(r.out);
    ASSERT_TRUE(env.ok()) << r.out << r.err;
    EXPECT_EQ(env.value["data"], false);
    double took = callSeconds(testsupport::ReadFile(dir.file("logs/tessaly.log")));
    ASSERT_GE(took, 0);
    EXPECT_LE(took, c.atMost);
  }
}

}  // namespace
