#include "agent/io_copy.h"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logger.h"

namespace tessaly::agent {

namespace {

// Enough for a broker dial (TLS handshake, name resolution) on the handler task.
constexpr size_t kForwardStack = 512 * 1024;

bool closedByUs(const Error& e) {
  return e.is(ErrorKind::Closed) || e.text().find(net::kClosedText) != std::string::npos;
}

// One direction: read a chunk, count it, write it whole, until the source ends.
Error copyOneWay(net::Conn& src, net::Conn& dst, Limiter* limiter, const FlowFn& flow, bool outbound) {
  src.setReadDeadline(std::nullopt);
  std::vector<char> buf(kCopyChunk);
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
    }
    if (r.err) {
      if (r.err.is(ErrorKind::EndOfStream)) return {};
      return r.err;
    }
  }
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

void goForwardTask(const char* name, std::function<void()> fn) {
  auto* args = new TaskArgs{name, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kForwardStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, runTask, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread to be had: run it here rather than lose the work.
    runTask(args);
  }
}

Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote, Limiter* limiter, const FlowFn& flow) {
  struct Shared {
    std::mutex mu;
    Error inboundErr;
  };
  auto shared = std::make_shared<Shared>();
  goForwardTask("agent copy in", [local, remote, limiter, flow, shared] {
    Error e = copyOneWay(*remote, *local, limiter, flow, false);
    {
      std::lock_guard lock(shared->mu);
      shared->inboundErr = e;
    }
    local->close();
  });
  Error out = copyOneWay(*local, *remote, limiter, flow, true);
  remote->close();
  if (out && !closedByUs(out)) return Error("c1Error " + out.text(), out.kind());
  Error in;
  {
    std::lock_guard lock(shared->mu);
    in = shared->inboundErr;
  }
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
