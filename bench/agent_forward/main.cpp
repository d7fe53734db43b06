// One port mapping of the agent against stunnel4, on loopback, in the same
// two-hop chain: plain -> TLS -> plain.
//   ours:     client -> agent (tessaly call, startAgent) -TLS-> testbed broker -> box port
//   stunnel4: client -> stunnel client mode -TLS-> stunnel server mode -> box port
// Prints, each figure from the same runs for both chains (default 5):
// bulk throughput of one connection and the plain -> TLS hop's CPU time per
// GiB, and for 1000 and 4000 concurrent connections each echoing 64 KiB: how
// many completed, the time for all, and the peak resident memory of each
// hop's process (with what it was made of at the user-side hop's peak).
//
// Run inside a private network namespace (see README):
//   unshare --net -- sh -c 'ip link set lo up; build/ci/bench/bench_agent_forward [--runs N] [--mib N] [--conns N,M]'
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

#include "common/stats.h"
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

// Forgets a process's peak resident memory, so the next load starts its own.
void resetPeak(pid_t pid) { testsupport::WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

// Polls a process during a load and keeps what its memory was made of when
// it was largest: resident anonymous and file-backed memory and its threads.
class PeakSampler {
 public:
  struct Peak {
    long rss = 0, anon = 0, file = 0, threads = 0;
  };
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
  ~PeakSampler() { stop(); }
  Peak stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void loop() {
    while (!done_) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      Peak now;
      while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) now.rss = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) now.anon = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) now.file = std::atol(line.c_str() + 8);
        if (line.rfind("Threads:", 0) == 0) now.threads = std::atol(line.c_str() + 8);
      }
      if (now.rss > peak_.rss) peak_ = now;
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> done_{false};
  Peak peak_;
  std::thread thread_;
};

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

// One bulk run and the CPU seconds per GiB that the hop's process spent on it.
std::pair<double, double> bulkWithCpu(const std::string& addr, size_t bytes, pid_t hop) {
  const double cpu0 = benchstats::CpuSecondsOf(hop);
  const double mibps = bulkMiBps(addr, bytes);
  const double cpu = benchstats::CpuSecondsOf(hop) - cpu0;
  return {mibps, cpu / (static_cast<double>(bytes) / (1u << 30))};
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
  int runs = 5;
  std::vector<int> widths = {1000, 4000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--conns") {
      widths.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string w; std::getline(list, w, ',');) widths.push_back(std::stoi(w));
    }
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
  // Every call runs on a task of its own, so the start waits for the set's answer.
  std::string setCall = "[1,\"setAgent\",{\"deviceId\":\"bench\",\"deviceKey\":\"benchpw\",\"localIp\":\"127.0.0.1\","
                        "\"localPort\":" + std::to_string(kAgentPort) + ",\"remotePort\":" + std::to_string(boxPort) +
                        "}]\n";
  std::string startCall = "[2,\"startAgent\",{\"deviceId\":\"bench\"}]\n";
  if (write(agent.in, setCall.data(), setCall.size()) != static_cast<ssize_t>(setCall.size())) return 1;
  auto setUntil = Clock::now() + 20s;
  while (readText(agent.outPath).find("\"id\":1}") == std::string::npos && Clock::now() < setUntil)
    std::this_thread::sleep_for(20ms);
  if (write(agent.in, startCall.data(), startCall.size()) != static_cast<ssize_t>(startCall.size())) return 1;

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
    std::printf("one port mapping, loopback, plain -> TLS -> plain; ours = agent (tessaly call) + testbed broker, "
                "peer = stunnel4 client + server; %d runs\n", runs);
    std::printf("RSS of the plain -> TLS hop before any load: agent %.1f MiB, stunnel4 client %.1f MiB\n",
                agentBase.now / 1024.0, stunnelBase.now / 1024.0);
    benchstats::PrintHeader("ours", "stunnel4");

    // Many connections first, so the memory figures are not those of the bulk buffers.
    for (int conns : widths) {
      benchstats::Row done{"echo " + std::to_string(conns) + " x 64 KiB at once: completed"},
          time{"  time for all, s"}, peak{"  peak RSS plain->TLS hop (agent|client), MiB"},
          cpu{"  CPU of that hop, s"}, peak2{"  peak RSS TLS->plain hop (broker|server), MiB"};
      PeakSampler::Peak oursAt, theirsAt;
      for (int i = 0; i < runs; ++i) {
        const double load = benchstats::LoadAverage();
        ManyResult m[2];
        Rss hw[4];
        double c[2];
        PeakSampler::Peak at[2];
        for (int turn = 0; turn < 2; ++turn) {
          const bool oursNow = (turn == 0) == (i % 2 == 0);
          const int k = oursNow ? 0 : 1;
          pid_t hop = oursNow ? agent.pid : stunnelClient.pid, far = oursNow ? broker.pid : stunnelServer.pid;
          resetPeak(hop);
          resetPeak(far);
          const double c0 = benchstats::CpuSecondsOf(hop);
          PeakSampler sampler(hop);
          m[k] = echoMany(oursNow ? ours : theirs, conns);
          at[k] = sampler.stop();
          c[k] = benchstats::CpuSecondsOf(hop) - c0;
          hw[k] = rssOf(hop);
          hw[k + 2] = rssOf(far);
        }
        done.add(m[0].completed, m[1].completed, load);
        time.add(m[0].seconds, m[1].seconds, load);
        peak.add(hw[0].peak / 1024.0, hw[1].peak / 1024.0, load);
        peak2.add(hw[2].peak / 1024.0, hw[3].peak / 1024.0, load);
        cpu.add(c[0], c[1], load);
        if (at[0].rss > oursAt.rss) oursAt = at[0];
        if (at[1].rss > theirsAt.rss) theirsAt = at[1];
        if (m[0].completed != conns || m[1].completed != conns) rc = 1;
      }
      benchstats::PrintRow(done, 0);
      benchstats::PrintRow(time, 2);
      benchstats::PrintRow(cpu, 2);
      benchstats::PrintRow(peak);
      benchstats::PrintRow(peak2);
      std::printf("  at the largest sampled peak: agent %.1f MiB = anon %.1f + file %.1f, %ld threads; "
                  "stunnel4 client %.1f MiB = anon %.1f + file %.1f, %ld threads\n",
                  oursAt.rss / 1024.0, oursAt.anon / 1024.0, oursAt.file / 1024.0, oursAt.threads,
                  theirsAt.rss / 1024.0, theirsAt.anon / 1024.0, theirsAt.file / 1024.0, theirsAt.threads);
      benchstats::PrintRuns(time);
      benchstats::PrintRuns(peak);
    }

    size_t bytes = mib << 20;
    bulkMiBps(ours, 1 << 20);  // warm-up
    bulkMiBps(theirs, 1 << 20);
    benchstats::Row bulk{"bulk of " + std::to_string(mib) + " MiB, one connection, MiB/s"},
        bulkCpu{"  CPU s per GiB of the plain->TLS hop"};
    for (int i = 0; i < runs; ++i) {
      const double load = benchstats::LoadAverage();
      std::pair<double, double> r[2];
      for (int turn = 0; turn < 2; ++turn) {
        const bool oursNow = (turn == 0) == (i % 2 == 0);
        r[oursNow ? 0 : 1] = bulkWithCpu(oursNow ? ours : theirs, bytes, oursNow ? agent.pid : stunnelClient.pid);
      }
      bulk.add(r[0].first, r[1].first, load);
      bulkCpu.add(r[0].second, r[1].second, load);
    }
    benchstats::PrintRow(bulk);
    benchstats::PrintRow(bulkCpu, 2);
    benchstats::PrintRuns(bulk);
    benchstats::PrintRuns(bulkCpu);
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
