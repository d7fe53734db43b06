// A STUN server for tests: answers binding requests on one UDP address with
// the sender's address as it saw it.
//
//   testbed_stun [--listen IP] [--port N] [--drop N] [--mode ok|error|silent]
//
// Prints "PORT <n>" on standard output once it listens. --drop ignores the
// first N requests (a lossy path); --mode error answers with a binding error,
// silent never answers. Every request it receives is counted on standard
// output as "REQUEST <n> FROM ip:port".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/udp_socket.h"
#include "p2p/stun_msg.h"

using namespace tessaly;

namespace {

std::string errorAnswer(const p2p::stun::TransactionId& id) {
  // 400 Bad Request, as a server that dislikes the request would answer.
  std::string attrs = std::string("\x00\x09\x00\x0f\x00\x00\x04\x00" "Bad Request", 19) + std::string(1, '\0');
  std::string out = std::string("\x01\x11", 2) + static_cast<char>(0) + static_cast<char>(attrs.size()) +
                    std::string("\x21\x12\xa4\x42", 4);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out + attrs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1", mode = "ok";
  int port = 0, drop = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--listen") ip = v;
    else if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--drop") drop = std::atoi(v.c_str());
    else if (a == "--mode") mode = v;
  }
  auto sock = net::UdpSocket::Bind(ip, static_cast<uint16_t>(port));
  if (sock.err) {
    std::fprintf(stderr, "%s\n", sock.err.text().c_str());
    return 1;
  }
  std::printf("PORT %u\n", sock.value->localAddr().port);
  std::fflush(stdout);
  int seen = 0;
  for (;;) {
    auto d = sock.value->readFrom(2048);
    if (d.err) return 1;
    auto msg = p2p::stun::Parse(d.value.bytes);
    if (!msg || msg->type != p2p::stun::kBindingRequest) continue;
    ++seen;
    std::printf("REQUEST %d FROM %s\n", seen, d.value.from.toString().c_str());
    std::fflush(stdout);
    if (seen <= drop || mode == "silent") continue;
    const std::string answer =
        mode == "error" ? errorAnswer(msg->id) : p2p::stun::EncodeBindingSuccess(msg->id, d.value.from);
    sock.value->sendTo(answer, d.value.from.ip, d.value.from.port);
  }
}
