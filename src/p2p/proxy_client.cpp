/*
 * Implements the route client for its two modes. LAN mode dials the box's address directly. Tunnel
 * mode opens a yamux stream per operation through request(), which writes a ConnReq, waits for the
 * box to take up the stream and reads its ConnResp before the stream carries data. The tests run
 * their data loops on background tasks that report through an Event and an atomic byte count, so
 * the caller can stop at its limit and close the stream. lastAlive_ is shared by every waiting
 * request, so one answered ping covers all of them.
 */
#include "p2p/proxy_client.h"

#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/event.h"
#include "core/logger.h"
#include "core/task.h"
#include "net/tcp.h"

namespace tessaly::p2p {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit of the LAN Ping's single TCP connect.
constexpr auto kLanPingTimeout = 2s;
// How long the tunnel may take to show it is alive: a stream's open (the
// box's acknowledgement), a ping, the box's answer to a request that needs
// no work of the box's.
constexpr auto kLivenessTimeout = 5s;
// While a "tcp" request waits for the box's own dial, the session is pinged
// this often: a slow target is not a dead tunnel.
constexpr auto kPingEvery = 1s;
// How long EchoDataCheck gives its reader to get every echoed byte back after the last write.
constexpr auto kEchoWait = 5s;
// A box on the LAN answers a connect at once; one that does not is gone.
constexpr auto kLanDialTimeout = 5s;

// Tells apart a read or write that failed only because a side ended or was closed; IoCopy treats
// these as a normal end. The text check catches closed-connection errors that carry
// net::kClosedText without either kind.
bool normalEnd(const Error& e) {
  return e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::Closed) || e.text().find(net::kClosedText) != std::string::npos;
}

// Bytes over elapsed time in MiB/s; zero time gives 0 instead of a division. Example: 3145728
// bytes in 1.5 s gives 2.0.
double mibPerSecond(int64_t bytes, Clock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (secs <= 0) return 0;
  return static_cast<double>(bytes) / secs / 1048576.0;
}

// One worker that signals once; the caller waits for it or its limit.
struct Worker {
  Event done;
  // Updated by the worker task while the caller reads it once after the wait, hence atomic.
  std::atomic<int64_t> total{0};
};

}  // namespace

// Uses the largest unit the value reaches, with up to six significant digits. 1500000000 ns prints
// as 1.5s and 12345000 ns as 12.345ms; under 1000 ns it prints the integer count with ns.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  char buf[48];
  if (ns >= 1e9)
    std::snprintf(buf, sizeof buf, "%.6gs", ns / 1e9);
  else if (ns >= 1e6)
    std::snprintf(buf, sizeof buf, "%.6gms", ns / 1e6);
  else if (ns >= 1e3)
    std::snprintf(buf, sizeof buf, "%.6gµs", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(d.count()));
  return buf;
}

std::shared_ptr<yamux::Session> newYamuxServer(net::ConnPtr stream) {
  yamux::Config cfg;
  cfg.acceptBacklog = 256;
  cfg.enableKeepAlive = true;
  cfg.keepAliveInterval = 30s;
  cfg.connectionWriteTimeout = 10s;
  cfg.maxStreamWindowSize = 256 * 1024;
  // The box's download on a long path: up to 16 MiB in flight per stream
  // once a window goes by within four round trips.
  cfg.maxReceiveWindow = 16 * 1024 * 1024;
  // The session's own waits for opening and closing streams; request() opens with its own, shorter
  // deadline.
  cfg.streamOpenTimeout = 75s;
  cfg.streamCloseTimeout = 300s;
  return yamux::Session::Server(std::move(stream), cfg);
}

// Nothing is kept when the transport is missing, its stream cannot be dialed or the session cannot
// start.
Result<std::shared_ptr<ProxyClient>> ProxyClient::NewProxyClient(TransportPtr transport) {
  if (!transport) return Error("no tunnel transport");
  auto stream = transport->DialRemote();
  if (!stream.ok()) return stream.err;
  auto mux = newYamuxServer(stream.value);
  if (!mux) return Error("yamux: cannot start the session");
  std::shared_ptr<ProxyClient> c(new ProxyClient());
  c->transport_ = std::move(transport);
  c->stream_ = stream.value;
  c->muxSession_ = std::move(mux);
  return c;
}

// A non-empty remoteIp_ is what makes lanMode() true; no transport or session is made.
std::shared_ptr<ProxyClient> ProxyClient::NewLanClient(std::string remoteIp) {
  std::shared_ptr<ProxyClient> c(new ProxyClient());
  c->remoteIp_ = std::move(remoteIp);
  return c;
}

// Close() sets closed_, so a client closed already is not closed again here.
ProxyClient::~ProxyClient() {
  if (!closed_) Close();
}

// Closes the session before the transport beneath it. Both may be absent, so this also serves LAN
// mode.
void ProxyClient::Close() {
  if (muxSession_) muxSession_->close();
  if (transport_) transport_->Close();
  closed_ = true;
}

Result<std::string> LanTarget(const std::string& remoteIp, const std::string& target) {
  std::string host;
  int port = 0;
  if (!net::SplitHostPort(target, host, port)) return Error("address " + target + ": missing port in address");
  return net::JoinHostPort(remoteIp, port);
}

// Returns at once for requests the box answers without work of its own. For "tcp" it returns once
// data is readable, failing only if the stream fails or a ping goes unanswered.
Error ProxyClient::awaitAnswer(yamux::Stream& s, bool boxWorks) {
  if (!boxWorks) return {};
  // The answer comes after the box's dial, which may take long; the
  // session's pings tell a slow target from a tunnel that no longer answers.
  for (;;) {
    Error e = s.waitReadable(Clock::now() + kPingEvery);
    if (!e) return {};
    if (!e.is(ErrorKind::Timeout)) return e;
    // Many connections may wait at once: a ping answered meanwhile serves them all.
    const int64_t asked =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // lastAlive_ holds the send time of the last answered ping in steady_clock nanoseconds. If
    // that is within kPingEvery, no new ping is sent and the wait resumes.
    if (asked - lastAlive_.load() < std::chrono::nanoseconds(kPingEvery).count()) continue;
    auto alive = muxSession_->ping(kLivenessTimeout);
    if (!alive.ok()) return Error("tunnel not answering: " + alive.err.text(), alive.err.kind());
    // Stored only after an answer, so a failed ping never marks the tunnel alive.
    lastAlive_ = asked;
  }
}

Result<yamux::StreamPtr> ProxyClient::request(const std::string& act, const std::string& addr, ConnResp* resp) {
  // One deadline covers the open, the write and the wait for the box to establish the stream.
  const auto deadline = Clock::now() + kLivenessTimeout;
  auto s = muxSession_->open(deadline);
  if (!s.ok()) return s.err;
  const bool boxWorks = act == "tcp";
  // The request goes out with the stream's opening; the box's taking it up
  // is then awaited, so a live tunnel costs no extra round trip.
  s.value->setWriteDeadline(deadline);
  Error err = WriteConnReq(*s.value, ConnReq{act, addr});
  // Cleared so that later data writes by the caller are not bound by it; the read deadline below
  // is cleared for the same reason.
  s.value->setWriteDeadline(std::nullopt);
  if (!err) err = s.value->waitEstablished(deadline);
  if (!err) err = awaitAnswer(*s.value, boxWorks);
  // r starts as the error so far; the answer is read only if every earlier step succeeded.
  Result<ConnResp> r = err;
  if (!err) {
    // The answer is a few bytes in one frame: once it has begun, the rest is due at once.
    s.value->setReadDeadline(Clock::now() + kLivenessTimeout);
    r = ReadConnResp(*s.value);
    s.value->setReadDeadline(std::nullopt);
  }
  if (!r.ok()) {
    // A stream that failed at any step is closed here, so callers only get streams whose answer
    // was read.
    s.value->close();
    return r.err;
  }
  // The answer's code is not checked here; callers that care inspect resp.
  if (resp) *resp = r.value;
  return s.value;
}

Result<std::chrono::nanoseconds> ProxyClient::Ping() {
  if (lanMode()) {
    auto d = TCPing(remoteIp_, 80, kLanPingTimeout);
    logLine("TCPing", FormatDuration(d.value), d.err);
    return d;
  }
  // Bounded as a whole: a box that went silent must not hold the caller.
  const auto start = Clock::now();
  const auto deadline = start + kLivenessTimeout;
  auto s = muxSession_->open(deadline);
  if (!s.ok()) return s.err;
  s.value->setWriteDeadline(deadline);
  s.value->setReadDeadline(deadline);
  Error err = WriteConnReq(*s.value, ConnReq{"ping", ""});
  if (!err) err = ReadConnResp(*s.value).err;
  // Measured from before the stream opened, so the delay includes the open as well as one request
  // and answer.
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // The stream is closed on success and failure alike.
  s.value->close();
  if (err) return err;
  return delay;
}

// The download runs on its own task while the upload runs here, so both directions load the tunnel
// at once. The result carries the upload's error, and none when both rates are positive; a
// download error shows only as a rate of 0.
SpeedResult ProxyClient::SpeedTest(int64_t size, std::chrono::milliseconds limit) {
  Result<double> down;
  std::thread downTask = startJoinableTask("p2p speed down", [&] { down = SpeedTestDownload(size, limit); });
  Result<double> up = SpeedTestUpload(size, limit);
  downTask.join();
  SpeedResult r{up.value, down.value, up.err};
  if (r.up > 0 && r.down > 0) r.err = Error();
  return r;
}

Result<double> ProxyClient::SpeedTestDownload(int64_t size, std::chrono::milliseconds limit) {
  // LAN mode has nothing to measure and reports 0 without an error.
  if (lanMode()) return 0.0;
  auto s = request("speedTestDown", std::to_string(size));
  if (!s.ok()) return Result<double>(0.0, s.err);
  net::ConnPtr stream = s.value;
  auto w = std::make_shared<Worker>();
  const auto start = Clock::now();
  // The task holds its own references to the stream and Worker, so it may outlive this call;
  // closing the stream below ends its read.
  goTask("p2p speed read", [stream, w] {
    std::vector<char> buf(kTestBlock);
    for (;;) {
      auto r = stream->read(buf.data(), buf.size());
      if (r.err) break;
      w->total += static_cast<int64_t>(r.value);
    }
    w->done.set();
  });
  // Whether the stream ended or the limit passed first, the rate counts what arrived up to now
  // over the time actually spent.
  w->done.waitFor(limit);
  const auto elapsed = Clock::now() - start;
  const int64_t total = w->total;
  stream->close();  // ends a reader still waiting
  return mibPerSecond(total, elapsed);
}

Result<double> ProxyClient::SpeedTestUpload(int64_t size, std::chrono::milliseconds limit) {
  if (lanMode()) return 0.0;
  auto s = request("speedTestUp", std::to_string(size));
  if (!s.ok()) return Result<double>(0.0, s.err);
  net::ConnPtr stream = s.value;
  auto w = std::make_shared<Worker>();
  const auto start = Clock::now();
  goTask("p2p speed write", [stream, w, size] {
    std::string block(kTestBlock, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
    // Whole blocks: a size of 1500 sends 2048 bytes.
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(kTestBlock)) {
      auto r = stream->write(block);
      // Bytes the write accepted are counted before its error is checked, so a partial write still
      // counts.
      w->total += static_cast<int64_t>(r.value);
      if (r.err) break;
    }
    // done is set only after the box's reply has been read or the stream has ended.
    ReadConnResp(*stream);  // the box's receipt
    w->done.set();
  });
  w->done.waitFor(limit);
  const auto elapsed = Clock::now() - start;
  const int64_t total = w->total;
  stream->close();
  return mibPerSecond(total, elapsed);
}

Error ProxyClient::EchoDataCheck() {
  if (lanMode()) return {};
  auto s = request("echoTest", "");
  if (!s.ok()) return s.err;
  net::ConnPtr stream = s.value;
  // Shared with the reader task: count and done are read without the lock, the digest only under
  // mu.
  struct Echo {
    Event done;
    std::atomic<int64_t> count{0};
    std::mutex mu;
    Md5Stream digest;
  };
  auto echo = std::make_shared<Echo>();
  const auto start = Clock::now();
  goTask("p2p echo read", [stream, echo] {
    std::vector<char> buf(kTestBlock);
    // Stops once the echoed total reaches kEchoBytes or a read fails.
    while (echo->count < kEchoBytes) {
      auto r = stream->read(buf.data(), buf.size());
      if (r.err) {
        logLine("speed test read err:", r.err);
        break;
      }
      std::lock_guard lock(echo->mu);
      echo->digest.update(std::string_view(buf.data(), r.value));
      echo->count += static_cast<int64_t>(r.value);
    }
    echo->done.set();
  });

  Md5Stream sent;
  // Each block gets new random bytes and goes into the sent digest before it is written, so sent
  // covers exactly the bytes written, in order.
  std::mt19937 rng(std::random_device{}());
  std::string block(kTestBlock, '\0');
  for (int64_t off = 0; off < kEchoBytes; off += static_cast<int64_t>(kTestBlock)) {
    for (auto& c : block) c = static_cast<char>(rng());
    sent.update(block);
    // A failed write closes the stream, which also ends the reader task.
    if (auto w = stream->write(block); w.err) {
      stream->close();
      return w.err;
    }
  }
  // If the reader has not finished within kEchoWait, the partial count and digest are reported.
  if (!echo->done.waitFor(kEchoWait)) logLine("speed test timeout");
  const auto elapsed = Clock::now() - start;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const int64_t count = echo->count;
  std::string got;
  {
    std::lock_guard lock(echo->mu);
    got = echo->digest.hexDigest();
  }
  const std::string want = sent.hexDigest();
  logLine("read total:", count);
  logLine("cost:", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), secs);
  logLine("speed:", secs > 0 ? static_cast<double>(count) / 1048576.0 / secs : 0.0, "MB/s");
  // The checksum match is only logged; the method returns success whenever every block was
  // written.
  logLine("checksum:", got == want, got, want);
  stream->close();
  return {};
}

Result<net::ConnPtr> ProxyClient::OpenTCPProxy(const std::string& target) {
  // LAN mode dials the target's port on the box's address directly, without the box's help.
  if (lanMode()) {
    auto addr = LanTarget(remoteIp_, target);
    if (!addr.ok()) return addr.err;
    return net::DialTcp(addr.value, kLanDialTimeout);
  }
  ConnResp resp;
  auto s = request("tcp", target, &resp);
  if (!s.ok()) return s.err;
  // A non-zero code is the box's refusal: its msg becomes the error text and the stream is closed.
  if (resp.code != 0) {
    s.value->close();
    return Error(resp.msg);
  }
  return net::ConnPtr(s.value);
}

Error ProxyClient::StartTCPProxy(const ContextPtr& ctx, const std::string& listenAddr, const std::string& target) {
  std::string dest = target;
  if (lanMode()) {
    auto addr = LanTarget(remoteIp_, target);
    if (!addr.ok()) return addr.err;
    dest = addr.value;
  }
  // In LAN mode a bad target reports its own error even on a closed client; a closed client never
  // starts listening.
  if (closed_) return Error(kMuxClosedText);
  auto l = net::TcpListener::Listen(listenAddr);
  if (!l.ok()) return l.err;
  net::TcpListenerPtr listener = l.value;

  // Shared by the caller, the accept task and every connection task: the open local connections,
  // the event that ends the wait, and the error that ended accepting.
  struct Live {
    std::mutex mu;
    std::set<net::ConnPtr> conns;
    Event ended;
    Error err;
  };
  auto live = std::make_shared<Live>();
  // Cancelling ctx ends the wait below, which then closes the listener and so ends accept.
  ctx->onCancel([live] { live->ended.set(); });
  // Joined below, so the task may use this client.
  std::thread acceptTask = startJoinableTask("p2p tcp proxy", [this, listener, live, dest] {
    for (;;) {
      auto c = listener->accept();
      if (!c.ok()) {
        live->err = c.err;
        break;
      }
      net::ConnPtr remote;
      // Tunnel mode asks the box for each accepted connection; LAN mode dials dest itself. A
      // failure to reach the target ends the whole proxy, not only that connection.
      if (muxSession_) {
        ConnResp resp;
        auto s = request("tcp", dest, &resp);
        if (s.ok() && resp.code != 0) {
          s.value->close();
          s = Error(resp.msg);
        }
        if (!s.ok()) {
          c.value->close();
          live->err = s.err;
          break;
        }
        remote = s.value;
      } else {
        auto d = net::DialTcp(dest, kLanDialTimeout);
        if (!d.ok()) {
          c.value->close();
          live->err = d.err;
          break;
        }
        remote = d.value;
      }
      net::ConnPtr local = c.value;
      {
        std::lock_guard lock(live->mu);
        // Registered so that connections still open when the proxy ends can be closed; each task
        // removes its own entry once its copy finishes.
        live->conns.insert(local);
      }
      goTask("p2p tcp proxy conn", [local, remote, live] {
        IoDualCopy(local, remote);
        std::lock_guard lock(live->mu);
        live->conns.erase(local);
      });
    }
    live->ended.set();
  });

  // Waits for cancellation, the context's deadline or the accept task ending.
  if (auto deadline = ctx->deadline())
    live->ended.waitUntil(*deadline);
  else
    live->ended.wait();
  // Closing the listener makes a blocked accept fail, so the join below returns.
  listener->close();
  acceptTask.join();
  // A finished context reports its own error; otherwise the error that ended accepting.
  Error result = ctx->done() ? ctx->err() : live->err;
  std::lock_guard lock(live->mu);
  // Only local sides are closed here; each copy then closes its remote side when it sees the end.
  for (const auto& c : live->conns) c->close();
  return result;
}

Error ProxyClient::TerminateRemoteProxy() {
  if (!muxSession_) return {};
  // The request is written and the stream closed without waiting for any answer.
  auto s = muxSession_->open(Clock::now() + kLivenessTimeout);
  if (!s.ok()) return s.err;
  s.value->setWriteDeadline(Clock::now() + kLivenessTimeout);
  Error err = WriteConnReq(*s.value, ConnReq{"terminate", ""});
  s.value->close();
  return err;
}

// ---- free operations ----

void IoDualCopy(const net::ConnPtr& a, const net::ConnPtr& b) {
  // One direction runs on a joined task and the other here. Whichever ends first closes both
  // connections, which ends the other copy's blocked read; the join then waits for it.
  std::thread t = startJoinableTask("p2p copy", [a, b] {
    Error e = IoCopy(*a, *b);
    logLine("conn1 -> conn2 end:", e);
    a->close();
    b->close();
  });
  Error e = IoCopy(*b, *a);
  logLine("conn2 -> conn1 end:", e);
  a->close();
  b->close();
  t.join();
  logLine("IO copy END");
}

Error IoCopy(net::Conn& src, net::Conn& dst) {
  for (;;) {
    std::vector<char> buf(kIoCopyChunk);
    auto r = src.read(buf.data(), buf.size());
    // Data is written out before the read error is looked at, so bytes that arrived along with an
    // end of stream are not lost.
    if (r.value > 0) {
      auto w = dst.write(std::string_view(buf.data(), r.value));
      if (w.err) {
        // A write to a closed or ended side counts as a normal end and returns no error.
        if (normalEnd(w.err)) return {};
        logLine("conn forward error:", w.err);
        return w.err;
      }
    }
    if (r.err) {
      if (normalEnd(r.err)) return {};
      logLine("conn read error:", r.err);
      return r.err;
    }
  }
}

Result<std::chrono::nanoseconds> TCPing(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  // The time covers the connect only; the connection is closed straight away.
  auto c = net::DialTcp(net::JoinHostPort(host, port), timeout);
  if (!c.ok()) return c.err;
  c.value->close();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace tessaly::p2p
