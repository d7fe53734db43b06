/*
 * Runs a loopback QUIC echo. A listener on an ephemeral port echoes on a background task, while a
 * dialer sends `bytes` of a patterned buffer through the tunnel stream, reads it back and
 * compares. An error from the dial, the write or the echo side is returned before any content
 * mismatch.
 */
#include "p2p/quic_self_check.h"

#include <future>
#include <string>
#include <thread>

#include "p2p/quic_transport.h"

namespace tessaly::p2p {

Error QuicSelfCheck(size_t bytes) {
  QuicTransport listener("127.0.0.1:0", "");
  if (Error e = listener.StartListen()) return e;
  auto accepted = std::async(std::launch::async, [&]() -> Error {
    auto s = listener.Accept();
    if (!s.ok()) return s.err;
    // Echo until the dialer ends its sending.
    char buf[16384];
    for (;;) {
      auto r = s.value->read(buf, sizeof buf);
      if (r.err.is(ErrorKind::EndOfStream)) return {};
      if (!r.ok()) return r.err;
      if (auto w = s.value->write(std::string_view(buf, r.value)); !w.ok()) return w.err;
    }
  });
  QuicTransport dialer("127.0.0.1:0", listener.boundAddr());
  auto dialed = dialer.DialRemote();
  // The listener is closed first so that the Accept blocked in the async task returns before this
  // function does.
  if (!dialed.ok()) {
    listener.Close();
    accepted.wait();
    return dialed.err;
  }
  auto stream = std::static_pointer_cast<QuicStreamConn>(dialed.value);
  stream->setDeadline(net::deadlineIn(std::chrono::seconds(10)));
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 1);
  Error err;
  // Writing on its own thread while this one reads keeps both directions draining. closeWrite then
  // lets the echo loop see end of stream and finish.
  std::thread writer([&] {
    if (auto w = stream->write(data); !w.ok()) err = w.err;
    stream->closeWrite();
  });
  std::string got;
  char buf[16384];
  while (got.size() < bytes) {
    auto r = stream->read(buf, sizeof buf);
    // Any read error, end of stream included, ends the loop early, and the short result then shows
    // up as a mismatch.
    if (!r.ok()) break;
    got.append(buf, r.value);
  }
  writer.join();
  dialer.Close();
  Error echoErr = accepted.get();
  listener.Close();
  if (err) return err;
  if (echoErr) return echoErr;
  if (got != data) return Error("QUIC self-check: the echo differs (" + std::to_string(got.size()) + " bytes back)");
  return {};
}

}  // namespace tessaly::p2p
