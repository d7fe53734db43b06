#include "ipc/instance_guard.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/logger.h"
#include "core/task.h"
#include "ipc/local_socket.h"
#include "ipc/pipe_msg.h"

namespace tessaly::ipc {

namespace {

// A short queue stands for the single pipe instance: a holder that stops
// accepting makes later dials time out instead of queueing forever.
constexpr int kGuardBacklog = 1;

void serveGuard(const PipeListenerPtr& listener, const ShowCallback& onShow, const GuardPeerCheck& acceptPeer) {
  for (;;) {
    auto conn = listener->accept();
    if (conn.err) {
      logLine("mutex listen end", listener->name(), conn.err);
      return;
    }
    if (acceptPeer) {
      if (Error e = acceptPeer(*conn.value)) {
        logLine("mutex peer refused", listener->name(), e);
        conn.value->close();
        continue;
      }
    }
    auto msg = ReadAll(*conn.value);
    if (onShow) onShow(msg.value);
    conn.value->close();
  }
}

}  // namespace

MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries) {
  return CreateMutexApp(name, std::move(onShow), tries, nullptr);
}

MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries, GuardPeerCheck acceptPeer) {
  int left = std::max(tries, 1);
  for (;;) {
    auto listener = PipeListener::listen(name, kGuardBacklog);
    if (listener.ok()) {
      // The listener is owned by its serving task for the rest of the process.
      goTask("mutex-" + name, [l = listener.value, onShow = std::move(onShow), acceptPeer = std::move(acceptPeer)] {
        serveGuard(l, onShow, acceptPeer);
      });
      return {};
    }
    if (left > 1) {
      --left;
      logLine("mutex try again", left);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (Error e = writePipeMsg(name, "show\n")) return {false, e};
    return {true, {}};
  }
}

}  // namespace tessaly::ipc
