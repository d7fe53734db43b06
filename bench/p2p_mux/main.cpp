// The tunnel's speed tests against the Go peer: our client (multiplexer,
// control messages and, for QUIC, our transport) and then a Go client
// (hashicorp yamux, quic-go) against the same peer, each run with a fresh
// tunnel, and the ratios ours / Go from the same runs:
//   - loopback QUIC: download and upload throughput, and the client's CPU
//     time per GiB moved (ours: this process; Go: the client process);
//   - loopback TCP: the same over a plain TCP tunnel;
//   - a long lossy path: QUIC through testbed_udprelay (20 ms each way,
//     1 % loss, the same seeded loss pattern for both clients).
//
// Moves itself into a network namespace of its own first (needs root, or
// run it under `unshare --net --map-root-user`).
//   bench_p2p_mux [--runs 5] [--mib 256] [--lossy-mib 16] [--rows quic,tcp,lossy] [--dirs down,up]
//                 [--quic-module PATH]
// (--quic-module measures another build of the QUIC module, e.g. one with
// another congestion controller.)
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/stats.h"
#include "p2p/control_msg.h"
#include "p2p/quic_module_loader.h"
#include "p2p/quic_transport.h"
#include "p2p/yamux.h"
#include "support/process.h"
#include "support/socket_conn.h"

using namespace tessaly;

namespace {

struct Options {
  int runs = 5;
  size_t bytes = 256u << 20;
  size_t lossyBytes = 16u << 20;
  std::string rows = "quic,tcp,lossy";
  std::string dirs = "down,up";
  std::string module = TESSALY_QUIC_MODULE;
};

// One transfer: throughput and the client's CPU seconds per GiB moved.
struct Sample {
  double mibps = -1;
  double cpuPerGiB = 0;
  double systemShare = 0;  // of that CPU time, the part in the kernel, %
};

double mibPerSecond(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(d).count();
}

p2p::yamux::StreamPtr request(p2p::yamux::Session& mux, const std::string& act, const std::string& addr) {
  auto s = mux.open();
  if (!s.ok() || p2p::WriteConnReq(*s.value, {act, addr}) || !p2p::ReadConnResp(*s.value).ok()) return nullptr;
  return s.value;
}

// Our client over a fresh tunnel to `port`: the download or the upload test.
Sample ours(bool quic, uint16_t port, bool down, size_t size) {
  net::ConnPtr conn;
  std::shared_ptr<p2p::QuicTransport> transport;
  if (quic) {
    transport = std::make_shared<p2p::QuicTransport>("127.0.0.1:0", "127.0.0.1:" + std::to_string(port));
    auto d = transport->DialRemote();
    if (!d.ok()) {
      std::fprintf(stderr, "bench_p2p_mux: %s\n", d.err.text().c_str());
      return {};
    }
    conn = d.value;
  } else {
    conn = testsupport::DialLoopback(port);
  }
  if (!conn) return {};
  auto mux = p2p::yamux::Session::Server(conn);
  Sample out;
  const double cpu0 = benchstats::CpuSeconds(RUSAGE_SELF), sys0 = benchstats::SystemSeconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  size_t moved = 0;
  if (down) {
    auto s = request(*mux, "speedTestDown", std::to_string(size));
    if (!s) return {};
    // The mapping's copy reads 16 KiB at a time; so does this.
    std::string buf(16384, '\0');
    for (;;) {
      auto r = s->read(buf.data(), buf.size());
      if (r.err) break;
      moved += r.value;
    }
    s->close();
    if (moved < size) return {};
  } else {
    auto s = request(*mux, "speedTestUp", std::to_string(size));
    if (!s) return {};
    // 1 KiB blocks whose byte i is i mod 256, as the Go client writes them.
    std::string block(1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
    for (size_t off = 0; off < size; off += block.size()) {
      if (s->write(block).err) return {};
      moved += block.size();
    }
    if (!p2p::ReadConnResp(*s).ok()) return {};
    s->close();
  }
  out.mibps = mibPerSecond(moved, std::chrono::steady_clock::now() - start);
  const double cpu = benchstats::CpuSeconds(RUSAGE_SELF) - cpu0;
  out.cpuPerGiB = cpu / (static_cast<double>(moved) / (1u << 30));
  out.systemShare = cpu > 0 ? 100 * (benchstats::SystemSeconds(RUSAGE_SELF) - sys0) / cpu : 0;
  mux->close();
  if (transport) transport->Close();
  return out;
}

// The Go client, one direction per process so that its CPU time is that direction's.
Sample goClient(bool quic, uint16_t port, bool down, size_t size) {
  const double cpu0 = benchstats::CpuSeconds(RUSAGE_CHILDREN), sys0 = benchstats::SystemSeconds(RUSAGE_CHILDREN);
  testsupport::RunOptions opt;
  opt.timeout = std::chrono::minutes(10);
  auto r = testsupport::RunProcess({testsupport::TestbedBin("gopeer"), quic ? "-bench-quic" : "-bench",
                                    "127.0.0.1:" + std::to_string(port), "-size", std::to_string(size), "-only",
                                    down ? "down" : "up"},
                                   opt);
  const double cpu = benchstats::CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  Sample out;
  if (std::sscanf(r.out.c_str(), down ? "DOWN %lf" : "UP %lf", &out.mibps) != 1) {
    std::fprintf(stderr, "bench_p2p_mux: the Go client failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return {};
  }
  out.cpuPerGiB = cpu / (static_cast<double>(size) / (1u << 30));
  out.systemShare = cpu > 0 ? 100 * (benchstats::SystemSeconds(RUSAGE_CHILDREN) - sys0) / cpu : 0;
  return out;
}

uint16_t portOf(const testsupport::Child& c) {
  const std::string out = c.output();
  return static_cast<uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));
}

bool started(const testsupport::Child& c, const char* what) {
  if (testsupport::WaitUntil([&] { return c.output().find("PORT ") != std::string::npos; }, std::chrono::seconds(20)))
    return true;
  std::fprintf(stderr, "bench_p2p_mux: %s did not start: %s\n", what, c.output().c_str());
  return false;
}

// A fresh lossy relay in front of the peer, so each client meets the loss pattern from its start.
struct LossyPath {
  testsupport::Child relay;
  uint16_t port = 0;
  explicit LossyPath(uint16_t peerPort)
      : relay({testsupport::TestbedBin("udprelay"), "--listen", "127.0.0.1:0", "--to",
               "127.0.0.1:" + std::to_string(peerPort), "--delay-ms", "20", "--loss", "0.01", "--seed", "1"}) {
    if (started(relay, "the UDP relay")) port = portOf(relay);
  }
};

// One tunnel kind (and path) against a fresh Go peer; false when something failed.
bool compare(const Options& o, bool quic, bool lossy) {
  testsupport::Child peer({testsupport::TestbedBin("gopeer"), quic ? "-quic" : "-tcp", "127.0.0.1:0"});
  if (!started(peer, "the Go peer")) return false;
  const uint16_t peerPort = portOf(peer);
  const size_t size = lossy ? o.lossyBytes : o.bytes;

  const char* kind = lossy ? "QUIC through a 20 ms + 20 ms, 1 % loss relay" : quic ? "QUIC on loopback" : "TCP on loopback";
  std::printf("\n%s: speed tests of %zu MiB over yamux, %d runs (ours: ngtcp2 module; go: %s)\n", kind, size >> 20,
              o.runs, quic ? "quic-go" : "net");
  benchstats::Row down{"download, MiB/s"}, up{"upload, MiB/s"}, downCpu{"  client CPU s per GiB received"},
      upCpu{"  client CPU s per GiB sent"}, downSys{"    of it in the kernel, %"}, upSys{"    of it in the kernel, %"};
  bool ok = true;
  for (int i = 0; i < o.runs; ++i) {
    for (bool isDown : {true, false}) {
      if (o.dirs.find(isDown ? "down" : "up") == std::string::npos) continue;
      Sample a, b;
      const double load = benchstats::LoadAverage();
      // Alternate who goes first, so neither always meets a warmer or colder machine.
      for (int turn = 0; turn < 2; ++turn) {
        const bool oursNow = (turn == 0) == (i % 2 == 0);
        std::unique_ptr<LossyPath> path;
        uint16_t port = peerPort;
        if (lossy) {
          path = std::make_unique<LossyPath>(peerPort);
          if (!path->port) return false;
          port = path->port;
        }
        if (oursNow)
          a = ours(quic, port, isDown, size);
        else
          b = goClient(quic, port, isDown, size);
      }
      ok = ok && a.mibps > 0 && b.mibps > 0;
      (isDown ? down : up).add(a.mibps, b.mibps, load);
      (isDown ? downCpu : upCpu).add(a.cpuPerGiB, b.cpuPerGiB, load);
      (isDown ? downSys : upSys).add(a.systemShare, b.systemShare, load);
    }
  }
  benchstats::PrintHeader("ours", "go");
  for (auto* r : {&down, &downCpu, &downSys, &up, &upCpu, &upSys})
    if (!r->ours.empty() && (!lossy || r == &down || r == &up))
      benchstats::PrintRow(*r, r == &downCpu || r == &upCpu ? 2 : r == &down || r == &up ? 1 : 0);
  for (auto* r : {&down, &downCpu, &up, &upCpu})
    if (!r->ours.empty() && (!lossy || r == &down || r == &up)) benchstats::PrintRuns(*r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--runs") o.runs = std::stoi(v);
    if (a == "--mib") o.bytes = std::stoul(v) << 20;
    if (a == "--lossy-mib") o.lossyBytes = std::stoul(v) << 20;
    if (a == "--rows") o.rows = v;
    if (a == "--dirs") o.dirs = v;
    if (a == "--quic-module") o.module = v;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("bench_p2p_mux: cannot make a private network namespace (needs root)");
    return 1;
  }
  testsupport::RunProcess({"ip", "link", "set", "lo", "up"});
  p2p::SetQuicModulePath(o.module);
  bool ok = true;
  if (o.rows.find("quic") != std::string::npos) ok = compare(o, true, false) && ok;
  if (o.rows.find("tcp") != std::string::npos) ok = compare(o, false, false) && ok;
  if (o.rows.find("lossy") != std::string::npos) ok = compare(o, true, true) && ok;
  return ok ? 0 : 1;
}
