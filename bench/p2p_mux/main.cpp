// The tunnel's speed tests on loopback against the Go peer, over plain TCP
// and over QUIC: our client (multiplexer, control messages and, for QUIC,
// our transport) and then a Go client (hashicorp yamux, quic-go) against
// the same peer, and the ratios ours / Go.
//
// Moves itself into a network namespace of its own first (needs root, or
// run it under `unshare --net --map-root-user`).
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "p2p/control_msg.h"
#include "p2p/quic_module_loader.h"
#include "p2p/quic_transport.h"
#include "p2p/yamux.h"
#include "support/process.h"
#include "support/socket_conn.h"

using namespace tessaly;

namespace {

constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 3;

double mibPerSecond(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(d).count();
}

p2p::yamux::StreamPtr request(p2p::yamux::Session& mux, const std::string& act, const std::string& addr) {
  auto s = mux.open();
  if (!s.ok() || p2p::WriteConnReq(*s.value, {act, addr}) || !p2p::ReadConnResp(*s.value).ok()) return nullptr;
  return s.value;
}

// Down and up speeds of our client, or negative on failure.
std::pair<double, double> ours(bool quic, uint16_t port) {
  net::ConnPtr conn;
  std::shared_ptr<p2p::QuicTransport> transport;
  if (quic) {
    transport = std::make_shared<p2p::QuicTransport>("127.0.0.1:0", "127.0.0.1:" + std::to_string(port));
    auto d = transport->DialRemote();
    if (!d.ok()) {
      std::fprintf(stderr, "bench_p2p_mux: %s\n", d.err.text().c_str());
      return {-1, -1};
    }
    conn = d.value;
  } else {
    conn = testsupport::DialLoopback(port);
  }
  if (!conn) return {-1, -1};
  auto mux = p2p::yamux::Session::Server(conn);
  auto down = request(*mux, "speedTestDown", std::to_string(kSize));
  if (!down) return {-1, -1};
  auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  std::string buf(10240, '\0');
  for (;;) {
    auto r = down->read(buf.data(), buf.size());
    if (r.err) break;
    got += r.value;
  }
  const double downSpeed = mibPerSecond(got, std::chrono::steady_clock::now() - start);
  down->close();

  auto up = request(*mux, "speedTestUp", std::to_string(kSize));
  if (!up) return {downSpeed, -1};
  std::string block(1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
  start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (size_t off = 0; off < kSize; off += block.size()) {
    if (up->write(block).err) break;
    sent += block.size();
  }
  if (!p2p::ReadConnResp(*up).ok()) return {downSpeed, -1};
  const double upSpeed = mibPerSecond(sent, std::chrono::steady_clock::now() - start);
  up->close();
  mux->close();
  if (transport) transport->Close();
  return {downSpeed, upSpeed};
}

std::pair<double, double> goClient(bool quic, uint16_t port) {
  auto r = testsupport::RunProcess({testsupport::TestbedBin("gopeer"), quic ? "-bench-quic" : "-bench",
                                    "127.0.0.1:" + std::to_string(port), "-size", std::to_string(kSize)});
  double down = -1, up = -1;
  std::sscanf(r.out.c_str(), "DOWN %lf\nUP %lf", &down, &up);
  return {down, up};
}

// One tunnel kind against a fresh Go peer; false when something failed.
bool compare(bool quic) {
  testsupport::Child peer({testsupport::TestbedBin("gopeer"), quic ? "-quic" : "-tcp", "127.0.0.1:0"});
  if (!testsupport::WaitUntil([&] { return peer.output().find("PORT ") != std::string::npos; },
                              std::chrono::seconds(20))) {
    std::fprintf(stderr, "bench_p2p_mux: the Go peer did not start: %s\n", peer.output().c_str());
    return false;
  }
  const std::string out = peer.output();
  const auto port = static_cast<uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));

  std::printf("speed tests of %zu MiB over yamux on loopback %s, best of %d (MiB/s)\n", kSize >> 20,
              quic ? "QUIC (ours: ngtcp2 module; go: quic-go)" : "TCP", kRounds);
  double oursDown = 0, oursUp = 0, goDown = 0, goUp = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto [d, u] = ours(quic, port);
    auto [gd, gu] = goClient(quic, port);
    oursDown = std::max(oursDown, d);
    oursUp = std::max(oursUp, u);
    goDown = std::max(goDown, gd);
    goUp = std::max(goUp, gu);
  }
  std::printf("speedTestDown  ours %8.1f  go %8.1f  ratio %.2f\n", oursDown, goDown,
              goDown > 0 ? oursDown / goDown : 0);
  std::printf("speedTestUp    ours %8.1f  go %8.1f  ratio %.2f\n", oursUp, goUp, goUp > 0 ? oursUp / goUp : 0);
  std::fflush(stdout);
  return oursDown > 0 && oursUp > 0 && goDown > 0 && goUp > 0;
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("bench_p2p_mux: cannot make a private network namespace (needs root)");
    return 1;
  }
  testsupport::RunProcess({"ip", "link", "set", "lo", "up"});
  p2p::SetQuicModulePath(TESSALY_QUIC_MODULE);
  bool ok = compare(false);
  ok = compare(true) && ok;
  return ok ? 0 : 1;
}
