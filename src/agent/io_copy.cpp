#include "agent/io_copy.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logger.h"

namespace tessaly::agent {

namespace {

// Enough for a broker dial (TLS handshake, name resolution) on the handler task.
constexpr size_t kForwardStack = 512 * 1024;

std::atomic<bool> gRefuseTasks{false};
std::atomic<int64_t> gIdleMs{std::chrono::duration_cast<std::chrono::milliseconds>(kHalfOpenIdle).count()};

bool closedByUs(const Error& e) {
  return e.is(ErrorKind::Closed) || e.text().find(net::kClosedText) != std::string::npos;
}

// What the two directions of one connection share.
struct Dual {
  Dual(net::ConnPtr l, net::ConnPtr r) : local(std::move(l)), remote(std::move(r)) {}
  const net::ConnPtr local, remote;
  std::mutex mu;
  std::condition_variable cv;
  bool ended[2] = {false, false};  // [0] outbound, [1] inbound
  Error err[2];
  // Set once one direction has ended: the other then runs under the idle limit.
  std::atomic<bool> halfOpen{false};
  bool closed = false;

  void closeBoth() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    local->close();
    remote->close();
  }
};

net::Deadline idleDeadline() { return net::deadlineIn(std::chrono::milliseconds(gIdleMs.load())); }

// One direction: read a chunk, count it, write it whole, until the source ends.
Error copyOneWay(Dual& d, net::Conn& src, net::Conn& dst, Limiter* limiter, const FlowFn& flow, bool outbound) {
  // A quiet direction keeps a small buffer; one that fills it grows it to kCopyChunk.
  std::vector<char> buf(kFirstCopyChunk);
  for (;;) {
    auto r = src.read(buf.data(), buf.size());
    if (r.value > 0 && limiter != nullptr) {
      if (Error e = limiter->WaitN(r.value)) {
        logLine("limiter Error", e);
        return e;
      }
    }
    if (r.value > 0) {
      const auto n = static_cast<int64_t>(r.value);
      if (flow) outbound ? flow(n, 0) : flow(0, n);
      auto w = dst.write(std::string_view(buf.data(), r.value));
      if (w.err) return w.err;
      if (w.value < r.value) return Error("short write");
      if (r.value == buf.size() && buf.size() < kCopyChunk) buf = std::vector<char>(std::min(buf.size() * 4, kCopyChunk));
      // Moving bytes: the idle limit starts again.
      if (d.halfOpen) {
        src.setReadDeadline(idleDeadline());
        dst.setWriteDeadline(idleDeadline());
      }
    }
    if (r.err) {
      if (r.err.is(ErrorKind::EndOfStream)) return {};
      return r.err;
    }
  }
}

// The end of direction `i` (0 outbound, 1 inbound) with its error. An end of
// stream half-closes that direction's destination and puts the other
// direction under the idle limit; the second end, or any fault, closes both.
void endDirection(Dual& d, int i, Error err) {
  net::Conn& dst = i == 0 ? *d.remote : *d.local;
  net::Conn& otherSrc = i == 0 ? *d.remote : *d.local;
  net::Conn& otherDst = i == 0 ? *d.local : *d.remote;
  bool closeNow;
  {
    std::lock_guard lock(d.mu);
    // The open direction timed out because the idle limit ran out: an
    // ending, not a fault.
    if (err.is(ErrorKind::Timeout) && d.halfOpen) err = {};
    d.err[i] = err;
    d.ended[i] = true;
    closeNow = err || d.ended[1 - i];
    if (!closeNow) d.halfOpen = true;
  }
  if (!closeNow) {
    otherSrc.setReadDeadline(idleDeadline());
    otherDst.setWriteDeadline(idleDeadline());
    // Bounds the half-close itself (a TLS alert to a peer that reads nothing).
    dst.setWriteDeadline(idleDeadline());
    // A half-close that fails leaves the peer waiting: end both instead.
    if (dst.closeWrite()) closeNow = true;
  }
  if (closeNow) d.closeBoth();
  d.cv.notify_all();
}

struct TaskArgs {
  std::string name;
  std::function<void()> fn;
};

void* runTask(void* p) {
  std::unique_ptr<TaskArgs> args(static_cast<TaskArgs*>(p));
  pthread_setname_np(pthread_self(), args->name.substr(0, 15).c_str());
  try {
    args->fn();
  } catch (const std::exception& e) {
    logLine("task fault", args->name, e.what());
  } catch (...) {
    logLine("task fault", args->name, "unknown fault");
  }
  return nullptr;
}

}  // namespace

void RefuseForwardTasksForTest(bool refuse) { gRefuseTasks = refuse; }

void SetHalfOpenIdleForTest(std::chrono::milliseconds limit) { gIdleMs = limit.count(); }

bool goForwardTask(const char* name, std::function<void()> fn) {
  auto args = std::make_unique<TaskArgs>(TaskArgs{name, std::move(fn)});
  int rc = EAGAIN;
  if (!gRefuseTasks) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kForwardStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    rc = pthread_create(&t, &attr, runTask, args.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    logLine("cannot start a thread:", name, Error::fromErrno("", rc));
    return false;
  }
  args.release();  // the thread owns it now
  return true;
}

Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote, Limiter* limiter, const FlowFn& flow) {
  auto d = std::make_shared<Dual>(local, remote);
  // Cleared here, before either direction runs, so that an end seen at once
  // by one of them cannot lose the idle limit it sets on the other.
  local->setReadDeadline(std::nullopt);
  remote->setReadDeadline(std::nullopt);
  const bool started = goForwardTask("agent copy in", [d, limiter, flow] {
    Error e = copyOneWay(*d, *d->remote, *d->local, limiter, flow, false);
    endDirection(*d, 1, e);
  });
  if (!started) {
    // Without the inbound task nothing would carry the box's answers.
    d->closeBoth();
    return {};
  }
  Error out = copyOneWay(*d, *local, *remote, limiter, flow, true);
  endDirection(*d, 0, out);
  Error in;
  {
    std::unique_lock lock(d->mu);
    d->cv.wait(lock, [&] { return d->ended[1]; });
    out = d->err[0];
    in = d->err[1];
  }
  if (out && !closedByUs(out)) return Error("c1Error " + out.text(), out.kind());
  if (in && !closedByUs(in)) return Error("c2Error " + in.text(), in.kind());
  return {};
}

std::string FormatBytes(uint64_t n) {
  char buf[64];
  const double d = static_cast<double>(n);
  if (n < 1024ull)
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  else if (n < 1048576ull)
    std::snprintf(buf, sizeof buf, "%.2fKB", d / 1024);
  else if (n < 1073741824ull)
    std::snprintf(buf, sizeof buf, "%.2fMB", d / 1024 / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.2fGB", d / 1024 / 1024 / 1024);
  return buf;
}

}  // namespace tessaly::agent
