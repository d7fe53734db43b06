// testbed_p2pbox: the box's side of P2P routes. The broker hands it each
// exchange of the "p2p" target on its control port; it learns its own public
// address from the STUN servers on a fresh UDP port, answers with it, punches
// towards the host's address, then listens for the tunnel on that port and
// serves the tunnel's requests (tcp, ping, speed tests, echo, terminate).
// It can also stand for the box's own TCP services (echo ports).
//
//   testbed_p2pbox [--control IP:PORT] [--stun HOST:PORT]... [--transport quic|tcp]
//                  [--nat-type N] [--echo IP:PORT]... [--dial-delay MS]
//
// --dial-delay makes each "tcp" request wait before the box dials its
// target, as a slow device behind the box does.
//
// Prints "CONTROL PORT n" and "ready", then one line per event: "EXCHANGE
// <line>", "ANSWER <line>", "PUNCH OK", "PUNCH FAIL <err>", "TUNNEL UP",
// "REQUEST <act> <addr>", "TUNNEL END <why>", "ECHO PORT n". Killing the
// process is how tests kill the box's end of a tunnel.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/broker.h"
#include "core/json_util.h"
#include "core/task.h"
#include "net/tcp.h"
#include "p2p/public_ip.h"
#include "p2p/quic_module_loader.h"
#include "p2p/quic_transport.h"
#include "p2p/punch.h"
#include "support/tcp_transport.h"
#include "support/tunnel_box.h"

using namespace tessaly;

namespace {

struct Options {
  std::string control;
  std::vector<std::string> stun;
  std::string transport = "quic";
  int natType = p2p::kNatPortRestricted;
  std::vector<std::string> echo;
  int dialDelayMs = 0;
};
Options gOpt;

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

p2p::TransportPtr makeTransport(const std::string& local, const std::string& remote) {
  if (gOpt.transport == "tcp") return std::make_shared<testsupport::TcpTransport>(local, remote);
  if (gOpt.transport == "quic") return std::make_shared<p2p::QuicTransport>(local, remote);
  return nullptr;
}

void runTunnel(const p2p::TransportPtr& t) {
  auto stream = t->Accept();
  if (!stream.ok()) {
    Say("TUNNEL FAIL " + stream.err.text());
    t->Close();
    return;
  }
  Say("TUNNEL UP");
  testsupport::TunnelBox box(stream.value, Say);
  box.setDialDelay(std::chrono::milliseconds(gOpt.dialDelayMs));
  box.serve();
  t->Close();
}

void serveExchange(net::ConnPtr conn) {
  auto line = agent::recvJSONRawWithTimeout(conn, std::chrono::seconds(30));
  if (!line.ok()) {
    Say("EXCHANGE FAIL " + line.err.text());
    conn->close();
    return;
  }
  Say("EXCHANGE " + line.value);
  auto req = parseJson(line.value);
  std::string hostAddr = req.ok() && req.value.is_object() ? req.value.value("pubAddr", "") : "";

  const uint16_t port = p2p::PickValidUDPPort();
  p2p::PublicIp pub = p2p::GetPublicIP(port, false, gOpt.stun);
  if (pub.err) {
    Say("STUN FAIL " + pub.err.text());
    conn->close();
    return;
  }
  const std::string local = "0.0.0.0:" + std::to_string(port);
  p2p::TransportPtr t = makeTransport(local, hostAddr);
  if (!t) {
    Say("NO TRANSPORT " + gOpt.transport);
    conn->close();
    return;
  }
  // A TCP tunnel can listen before the punch, on the TCP port of the same number.
  const bool listenFirst = gOpt.transport == "tcp";
  if (listenFirst) {
    if (Error e = t->StartListen()) {
      Say("LISTEN FAIL " + e.text());
      conn->close();
      return;
    }
  }
  Json answer = {{"natType", gOpt.natType}, {"pubAddr", pub.publicAddr}};
  Say("ANSWER " + answer.dump());
  agent::sendJSON(conn, answer);
  conn->close();

  Error punched = p2p::UDPPunch(Context::background(), local, hostAddr, std::chrono::seconds(10));
  if (punched) {
    Say("PUNCH FAIL " + punched.text());
    t->Close();
    return;
  }
  Say("PUNCH OK");
  if (!listenFirst) {
    if (Error e = t->StartListen()) {
      Say("LISTEN FAIL " + e.text());
      return;
    }
  }
  runTunnel(t);
}

void serveEcho(const std::string& addr) {
  auto l = net::TcpListener::Listen(addr);
  if (!l.ok()) {
    Say("ECHO FAIL " + l.err.text());
    std::exit(1);
  }
  Say("ECHO PORT " + std::to_string(l.value->port()));
  goTask("box echo", [l = l.value] {
    for (;;) {
      auto c = l->accept();
      if (!c.ok()) return;
      goTask("box echo conn", [c = c.value] {
        char buf[16384];
        for (;;) {
          auto r = c->read(buf, sizeof buf);
          if (r.err) break;
          if (c->write(std::string_view(buf, r.value)).err) break;
        }
        c->close();
      });
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  p2p::SetQuicModulePath(TESSALY_QUIC_MODULE);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--control") gOpt.control = v, ++i;
    else if (a == "--stun") gOpt.stun.push_back(v), ++i;
    else if (a == "--transport") gOpt.transport = v, ++i;
    else if (a == "--nat-type") gOpt.natType = std::atoi(v.c_str()), ++i;
    else if (a == "--echo") gOpt.echo.push_back(v), ++i;
    else if (a == "--dial-delay") gOpt.dialDelayMs = std::atoi(v.c_str()), ++i;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  for (const auto& e : gOpt.echo) serveEcho(e);
  net::TcpListenerPtr control;
  if (!gOpt.control.empty()) {
    auto l = net::TcpListener::Listen(gOpt.control);
    if (!l.ok()) {
      std::fprintf(stderr, "%s\n", l.err.text().c_str());
      return 1;
    }
    control = l.value;
    Say("CONTROL PORT " + std::to_string(control->port()));
  }
  Say("ready");
  if (!control) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  for (;;) {
    auto c = control->accept();
    if (!c.ok()) return 1;
    goTask("box exchange", [c = c.value] { serveExchange(c); });
  }
}
