// One port mapping of the agent against stunnel4, on loopback, in the same
// two-hop chain: plain -> TLS -> plain.
//   ours:     client -> agent (tessaly call, startAgent) -TLS-> testbed broker -> box port
//   stunnel4: client -> stunnel client mode -TLS-> stunnel server mode -> box port
// Prints bulk throughput of one connection, and for 1000 concurrent
// connections each echoing 64 KiB: how many completed and the peak resident
// memory of each hop's process.
//
// Run inside a private network namespace (see README):
//   unshare --net -- sh -c 'ip link set lo up; build/ci/bench/bench_agent_forward [--mib N] [--conns N]'
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "net/tcp.h"
#include "support/box_peer.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = tessaly::net;

constexpr const char* kBrokerIp = "127.0.0.31";
constexpr const char* kStunnelServerIp = "127.0.0.32";
constexpr int kStunnelServerPort = 9443;
constexpr int kAgentPort = 17631;
constexpr int kStunnelClientPort = 17632;
constexpr size_t kEchoBytes = 64 * 1024;

// ---- the box port: 'S' + 8-byte length = sink then one byte of receipt; 'E' = echo until the end.
void serveBox(net::ConnPtr c) {
  char mode;
  if (!c->read(&mode, 1).ok()) return;
  std::vector<char> buf(1 << 16);
  if (mode == 'S') {
    uint64_t want = 0;
    std::string len;
    while (len.size() < 8) {
      auto n = c->read(buf.data(), 8 - len.size());
      if (!n.ok()) return;
      len.append(buf.data(), n.value);
    }
    std::memcpy(&want, len.data(), 8);
    uint64_t got = 0;
    while (got < want) {
      auto n = c->read(buf.data(), std::min<uint64_t>(buf.size(), want - got));
      if (!n.ok()) return;
      got += n.value;
    }
    c->write("K");
  } else {
    for (;;) {
      auto n = c->read(buf.data(), buf.size());
      if (!n.ok() || !c->write(std::string_view(buf.data(), n.value)).ok()) break;
    }
  }
  c->close();
}

// ---- processes with a pipe on standard input (the agent reads its calls there).
struct Proc {
  pid_t pid = -1;
  int in = -1;
  std::string outPath;
};

Proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
           const std::string& outPath) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(p[0], 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(p[0]);
  return {pid, p[1], outPath};
}

void stop(Proc& p) {
  if (p.pid <= 0) return;
  if (p.in >= 0) close(p.in);
  kill(-p.pid, SIGKILL);
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  p.pid = -1;
}

// Peak and current resident memory of a process, in KiB.
struct Rss {
  long peak = 0, now = 0;
};
Rss rssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Rss r;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::atol(line.c_str() + 6);
  }
  return r;
}

bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (auto c = net::DialTcp(addr, 1s); c.ok()) {
      c.value->close();
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- bulk: one connection sends `bytes` to the sink and waits for its receipt.
double bulkMiBps(const std::string& addr, size_t bytes) {
  auto c = net::DialTcp(addr, 5s);
  if (!c.ok()) return 0;
  std::string head = "S";
  uint64_t n = bytes;
  head.append(reinterpret_cast<const char*>(&n), 8);
  std::string chunk(1 << 16, 'x');
  std::mt19937 rng(7);
  for (auto& ch : chunk) ch = static_cast<char>(rng());
  auto start = Clock::now();
  if (!c.value->write(head).ok()) return 0;
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    if (!c.value->write(std::string_view(chunk.data(), std::min(chunk.size(), bytes - sent))).ok()) return 0;
  char k = 0;
  auto r = c.value->read(&k, 1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c.value->close();
  if (!r.ok() || k != 'K') return 0;
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
}

double bestOf(int runs, const std::string& addr, size_t bytes) {
  double best = 0;
  for (int i = 0; i < runs; ++i) best = std::max(best, bulkMiBps(addr, bytes));
  return best;
}

// ---- many: `conns` connections open at once, each echoing kEchoBytes.
struct ManyResult {
  int completed = 0;
  double seconds = 0;
};

ManyResult echoMany(const std::string& addr, int conns) {
  std::string payload(kEchoBytes, '\0');
  std::mt19937 rng(11);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  std::string wire = "E" + payload;

  ManyResult res;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  std::atomic<int> completed{0};
  // A few client threads, each with a share of the connections, so the
  // client side is not what limits the chain.
  const int threads = 8;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<net::ConnPtr> mine;
      for (int i = t; i < conns; i += threads) {
        auto c = net::DialTcp(addr, 10s);
        if (c.ok()) mine.push_back(c.value);
      }
      // Each connection: one writer task and the reader here, in turn over all.
      std::vector<std::thread> writers;
      for (auto& c : mine)
        writers.emplace_back([c, &wire] { c->write(wire); });
      std::vector<char> buf(1 << 16);
      for (auto& c : mine) {
        c->setReadDeadline(net::deadlineIn(120s));
        std::string back;
        bool ok = true;
        while (back.size() < payload.size()) {
          auto n = c->read(buf.data(), buf.size());
          if (!n.ok()) {
            ok = false;
            break;
          }
          back.append(buf.data(), n.value);
        }
        if (ok && back == payload) ++completed;
      }
      for (auto& w : writers) w.join();
      for (auto& c : mine) c->close();
    });
  }
  for (auto& w : workers) w.join();
  res.completed = completed;
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return res;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int conns = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    if (a == "--conns") conns = std::stoi(argv[i + 1]);
  }
  if (!lantest::PrivateNamespaceHere()) {
    std::fprintf(stderr, "run me inside a private network namespace: unshare --net -- sh -c 'ip link set lo up; %s'\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  testsupport::TempDir dir;
  if (testsupport::RunProcess({testsupport::TestbedBin("broker"), "certs", dir.path(), "broker.test"}).status != 0) {
    std::fprintf(stderr, "cannot make the test certificates\n");
    return 1;
  }

  auto boxListener = net::TcpListener::Listen("127.0.0.1:0");
  if (!boxListener.ok()) return 1;
  std::thread boxThread([ln = boxListener.value] {
    for (;;) {
      auto c = ln->accept();
      if (!c.ok()) return;
      tessaly::goTask("box", [c = c.value] { serveBox(c); });
    }
  });
  int boxPort = boxListener.value->port();
  // Starting a device first checks the box's port 80 through the broker.
  auto box80 = net::TcpListener::Listen("127.0.0.1:80");
  if (!box80.ok()) {
    std::fprintf(stderr, "%s\n", box80.err.text().c_str());
    return 1;
  }
  std::thread box80Thread([ln = box80.value] {
    for (;;) {
      auto c = ln->accept();
      if (!c.ok()) return;
      c.value->close();
    }
  });

  // Ours: the testbed broker and the agent through `tessaly call`.
  Proc broker = spawn({testsupport::TestbedBin("broker"), "serve", "--listen", std::string(kBrokerIp) + ":9999", "--cert",
                       dir.file("cert.pem"), "--key", dir.file("key.pem"), "--device", "bench:benchpw"},
                      {}, "", dir.file("broker.log"));
  auto brokerUp = Clock::now() + 20s;
  while (readText(broker.outPath).find("ready") == std::string::npos && Clock::now() < brokerUp)
    std::this_thread::sleep_for(50ms);
  std::vector<std::string> agentEnv = {"WRAPPER_IP=" + std::string(kBrokerIp), "TESSALY_BROKER_CA_FILE=" + dir.file("ca.pem"),
                                       "TESSALY_BROKER_TLS_SERVER_NAME=broker.test", "TESSALY_SETTINGS=" + dir.file("none.json"),
                                       "HOME=" + dir.path()};
  Proc agent = spawn({TESSALY_BIN, "call"}, agentEnv, dir.path(), dir.file("agent.log"));
  std::string calls = "[1,\"setAgent\",{\"deviceId\":\"bench\",\"deviceKey\":\"benchpw\",\"localIp\":\"127.0.0.1\","
                      "\"localPort\":" + std::to_string(kAgentPort) + ",\"remotePort\":" + std::to_string(boxPort) +
                      "}]\n[2,\"startAgent\",{\"deviceId\":\"bench\"}]\n";
  if (write(agent.in, calls.data(), calls.size()) != static_cast<ssize_t>(calls.size())) return 1;

  // stunnel4: client mode verifying the same CA and name, server mode with the broker's certificate.
  std::string serverConf = dir.file("server.conf"), clientConf = dir.file("client.conf");
  testsupport::WriteFile(serverConf, "foreground = yes\npid =\n[relay]\naccept = " + std::string(kStunnelServerIp) + ":" +
                                         std::to_string(kStunnelServerPort) + "\nconnect = 127.0.0.1:" +
                                         std::to_string(boxPort) + "\ncert = " + dir.file("cert.pem") +
                                         "\nkey = " + dir.file("key.pem") + "\n");
  testsupport::WriteFile(clientConf, "foreground = yes\npid =\n[map]\nclient = yes\naccept = 127.0.0.1:" +
                                         std::to_string(kStunnelClientPort) + "\nconnect = " + kStunnelServerIp + ":" +
                                         std::to_string(kStunnelServerPort) + "\nverifyChain = yes\nCAfile = " +
                                         dir.file("ca.pem") + "\ncheckHost = broker.test\nsni = broker.test\n");
  Proc stunnelServer = spawn({"stunnel4", serverConf}, {}, "", dir.file("stunnel-server.log"));
  Proc stunnelClient = spawn({"stunnel4", clientConf}, {}, "", dir.file("stunnel-client.log"));

  std::string ours = "127.0.0.1:" + std::to_string(kAgentPort);
  std::string theirs = "127.0.0.1:" + std::to_string(kStunnelClientPort);
  bool up = waitForPort(ours, 20s) && waitForPort(theirs, 20s);
  int rc = 0;
  if (!up) {
    std::fprintf(stderr, "a chain did not come up\nbroker:\n%s\nagent:\n%s\nstunnel client:\n%s\n", readText(broker.outPath).c_str(), readText(agent.outPath).c_str(),
                 readText(stunnelClient.outPath).c_str());
    rc = 1;
  } else {
    Rss agentBase = rssOf(agent.pid), stunnelBase = rssOf(stunnelClient.pid);
    // Many connections first, so each process's peak memory is that of this load.
    ManyResult manyOurs = echoMany(ours, conns);
    Rss agentPeak = rssOf(agent.pid), brokerPeak = rssOf(broker.pid);
    ManyResult manyTheirs = echoMany(theirs, conns);
    Rss stunnelPeak = rssOf(stunnelClient.pid), stunnelServerPeak = rssOf(stunnelServer.pid);

    size_t bytes = mib << 20;
    bulkMiBps(ours, 1 << 20);  // warm-up
    bulkMiBps(theirs, 1 << 20);
    double tOurs = bestOf(3, ours, bytes);
    double tTheirs = bestOf(3, theirs, bytes);

    std::printf("one port mapping, loopback, plain -> TLS -> plain (best of 3 runs of %zu MiB)\n", mib);
    std::printf("%-44s %14s %14s %8s\n", "", "agent+broker", "stunnel4", "ratio");
    std::printf("%-44s %14.1f %14.1f %8.2f\n", "bulk throughput, MiB/s", tOurs, tTheirs, tTheirs > 0 ? tOurs / tTheirs : 0);
    std::printf("%-44s %9d/%-4d %9d/%-4d\n", ("concurrent echo of 64 KiB, completed"), manyOurs.completed, conns,
                manyTheirs.completed, conns);
    std::printf("%-44s %14.2f %14.2f %8.2f\n", "  time for all, s", manyOurs.seconds, manyTheirs.seconds,
                manyTheirs.seconds > 0 ? manyOurs.seconds / manyTheirs.seconds : 0);
    std::printf("%-44s %14.1f %14.1f %8.2f\n", "  peak RSS, plain->TLS hop (agent | client), MiB", agentPeak.peak / 1024.0,
                stunnelPeak.peak / 1024.0, stunnelPeak.peak > 0 ? double(agentPeak.peak) / stunnelPeak.peak : 0);
    std::printf("%-44s %14.1f %14.1f\n", "  RSS of that hop before the load, MiB", agentBase.now / 1024.0,
                stunnelBase.now / 1024.0);
    std::printf("%-44s %14.1f %14.1f\n", "  peak RSS, TLS->plain hop (broker | server), MiB", brokerPeak.peak / 1024.0,
                stunnelServerPeak.peak / 1024.0);
    if (manyOurs.completed != conns || manyTheirs.completed != conns) rc = 1;
  }
  stop(agent);
  stop(broker);
  stop(stunnelClient);
  stop(stunnelServer);
  boxListener.value->close();
  boxThread.join();
  box80.value->close();
  box80Thread.join();
  return rc;
}
