#pragma once
// The single-instance guard of a process role: the first process to listen
// on the pipe NAME holds the guard; a later one sends it "show\n" instead.
#include <functional>
#include <string>

#include "core/error.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

using ShowCallback = std::function<void(const std::string& received)>;

struct MutexAppResult {
  bool alreadyRunning = false;
  Error err;
};

// Takes the guard `name` with up to `tries` attempts (below 1 counts as 1),
// 200 ms apart. Held: (false, no error), and a background task passes every
// message a later instance sends to `onShow` (may be empty). Held elsewhere:
// the holder is sent "show\n" and the answer is (true, no error); when that
// send fails, (false, the error) so the caller goes on without the guard.
// The guard is held until the process ends.
MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries);

// Who is believed on either side of a guard. Any user can take any name in
// the shared abstract namespace, so neither end trusts a name alone.
using GuardPeerCheck = std::function<Error(const PipeConn& peer)>;
struct GuardPeers {
  // A message reaches `onShow` only from a client this passes; others are
  // logged and dropped. Empty: every client.
  GuardPeerCheck client;
  // The process found holding the name counts as the running instance only
  // when this passes; otherwise it is sent nothing and the answer is
  // (false, why), so the caller goes on without the guard. Empty: any holder.
  GuardPeerCheck holder;
};
MutexAppResult CreateMutexApp(const std::string& name, ShowCallback onShow, int tries, GuardPeers peers);

}  // namespace tessaly::ipc
