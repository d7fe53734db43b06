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

// "show\n" to the holder, once it passes `holder`.
Error tellHolder(const std::string& name, const GuardPeerCheck& holder) {
  if (!holder) return writePipeMsg(name, "show\n");
  auto conn = DialPipe(name, std::chrono::seconds(1));
  if (conn.err) return conn.err;
  if (Error e = holder(*conn.value)) {
    conn.value->close();
    return Error("guard " + name + " is held by a stranger: " + e.text());
  }
  Error err = conn.value->write("show\n");
  conn.value->close();
  return err;
}

}  // namespace

MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries) {
  return CreateMutexApp(name, std::move(onShow), tries, GuardPeers{});
}

MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries, GuardPeers peers) {
  int left = std::max(tries, 1);
  for (;;) {
    auto listener = PipeListener::listen(name, kGuardBacklog);
    if (listener.ok()) {
      // The listener is owned by its serving task for the rest of the process.
      goTask("mutex-" + name, [l = listener.value, onShow = std::move(onShow), client = std::move(peers.client)] {
        serveGuard(l, onShow, client);
      });
      return {};
    }
    if (left > 1) {
      --left;
      logLine("mutex try again", left);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (Error e = tellHolder(name, peers.holder)) return {false, e};
    return {true, {}};
  }
}

}  // namespace tessaly::ipc
