// The boxes' UDP side: one wildcard socket on the port takes pings and
// commands (both arrive as broadcasts); each box answers from a socket of
// its own bound to its address and the same port, as a real box would.
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "box.h"
#include "core/digest.h"
#include "core/task.h"
#include "lan/wire.h"
#include "net/udp_socket.h"

namespace testbed::box {

namespace {

using tessaly::Json;
using tessaly::net::UdpSocket;

// Holds the one wildcard socket that receives every datagram and one sending socket per box
// address; it is shared with the serve task and with delayed sends, so it lives as long as either
// of them.
struct UdpSide {
  Boxes& boxes;
  std::shared_ptr<UdpSocket> wildcard;
  // StartUdp binds every address from boxes.addrs() here before serve starts, so own.at(addr) in
  // answer finds each box.
  std::map<std::string, std::shared_ptr<UdpSocket>> own;  // per box address

  // Sends Base64 of the reply's JSON text from the box's own socket, so the answer's source is
  // that box's address. With delayMs above zero it sleeps on a separate task, so the serve loop
  // keeps reading and answering other packets meanwhile.
  void answer(const std::string& addr, const Json& reply, const tessaly::net::UdpAddr& to, int delayMs) {
    auto sock = own.at(addr);
    std::string payload = tessaly::Base64Encode(tessaly::dumpJson(reply));
    // Captures the socket pointer and payload by value so a delayed send still has them after
    // answer returns.
    auto send = [sock, payload, to, addr] {
      if (auto e = sock->sendTo(payload, to.ip, to.port)) Say("send error " + addr + " " + e.text());
      else Say("answered from " + addr + " to " + to.toString());
    };
    if (delayMs <= 0) {
      send();
    } else {
      tessaly::goTask("box-delay", [send, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        send();
      });
    }
  }

  // A missing or non-string token or passwd becomes an empty string.
  void onCommand(const Json& packet, const tessaly::net::UdpAddr& from) {
    const Options& opt = boxes.options();
    std::string cmd = packet.value("cmd", "");
    std::string token = packet.contains("token") && packet["token"].is_string() ? packet["token"].get<std::string>() : "";
    std::string passwd = packet.contains("passwd") && packet["passwd"].is_string() ? packet["passwd"].get<std::string>() : "";
    // When muted, no box answers any command, pings still are.
    if (opt.muteCommands) return;
    // The impostor answers every command with code 0 whatever its token, and the loop below skips
    // it, so it never answers as a real box.
    if (!opt.impostor.empty() && own.count(opt.impostor))
      answer(opt.impostor, {{"code", 0}, {"impostor", true}, {"cmd", cmd}}, from, 0);
    for (const auto& addr : boxes.addrs()) {
      if (addr == opt.impostor) continue;
      Box b = boxes.snapshot(addr);
      // Commands are broadcast, so each box sees each one; only the box whose token matches
      // answers, and an empty token never matches.
      if (b.token.empty() || b.token != token) continue;  // another box's command
      // The delay applies to every answer for this box, the 403 included; a missing or non-number
      // delayMs means no delay.
      int delayMs = packet.contains("delayMs") && packet["delayMs"].is_number() ? packet["delayMs"].get<int>() : 0;
      if (passwd != tessaly::lan::CommandPasswd(opt.password, b.token)) {
        answer(addr, {{"code", 403}, {"msg", "passwd error"}}, from, delayMs);
        continue;
      }
      // Whatever keys remain, delayMs included, are what echo sends back as data.
      Json params = packet;
      for (const char* k : {"cmd", "token", "passwd"}) params.erase(k);
      if (cmd == "getInfo") {
        answer(addr, {{"code", 0}, {"data", b.info()}}, from, delayMs);
      } else if (cmd == "echo") {
        answer(addr, {{"code", 0}, {"cmd", cmd}, {"data", params}}, from, delayMs);
      } else {
        answer(addr, {{"code", 404}, {"msg", "unknown cmd " + cmd}}, from, delayMs);
      }
    }
  }

  // Runs until a read fails; it then logs and returns, and no packet is answered after that.
  void serve() {
    for (;;) {
      auto got = wildcard->readFrom(65536);
      if (got.err) {
        Say("udp read error " + got.err.text());
        return;
      }
      const auto& from = got.value.from;
      auto decoded = tessaly::Base64Decode(got.value.bytes);
      // A Base64 failure is carried as the packet's error, so the one check below covers both.
      auto packet = decoded.ok() ? tessaly::parseJson(decoded.value) : tessaly::Result<Json>(decoded.err);
      if (packet.err || !packet.value.is_object()) {
        Say("garbage from " + from.toString() + " " + got.value.bytes);
        continue;
      }
      // A ping is exactly {"cmd":"Ping"}; one extra key makes it a command. Every box answers a
      // ping at once, the impostor too.
      if (packet.value.value("cmd", "") == "Ping" && packet.value.size() == 1) {
        Say("ping from " + from.toString() + " " + decoded.value);
        for (const auto& addr : boxes.addrs()) {
          Json info = boxes.snapshot(addr).info();
          // Older boxes leave their account name out of the ping answer.
          if (boxes.options().pingWithoutUsername) info.erase("username");
          answer(addr, info, from, 0);
        }
        continue;
      }
      // The decoded text exactly as it came, so tests can check the wire form.
      Say("cmd from " + from.toString() + " " + decoded.value);
      onCommand(packet.value, from);
    }
  }
};

}  // namespace

// Binds the wildcard socket, then one per box on the same port, with reuseAddr so they can share
// it. Fails at the first bind error; then starts serve on its own task.
bool StartUdp(Boxes& boxes) {
  const Options& opt = boxes.options();
  tessaly::net::UdpOptions shared;
  shared.reuseAddr = true;
  shared.broadcast = true;
  shared.receiveBufferBytes = 1 << 20;
  auto side = std::make_shared<UdpSide>(UdpSide{boxes, nullptr, {}});
  auto wildcard = UdpSocket::Bind("", static_cast<uint16_t>(opt.udpPort), shared);
  if (wildcard.err) {
    Say("udp bind error " + wildcard.err.text());
    return false;
  }
  side->wildcard = wildcard.value;
  for (const auto& addr : boxes.addrs()) {
    auto s = UdpSocket::Bind(addr, static_cast<uint16_t>(opt.udpPort), shared);
    if (s.err) {
      Say("udp bind error " + s.err.text());
      return false;
    }
    side->own[addr] = s.value;
  }
  // The lambda holds the shared UdpSide, keeping its sockets alive for the task.
  tessaly::goTask("box-udp", [side] { side->serve(); });
  return true;
}

}  // namespace testbed::box
