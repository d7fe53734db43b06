#pragma once
// Local pipes: Unix stream sockets in the abstract namespace ("@NAME").
// Listening fails while another process serves the name, and the name is
// freed when its holder dies, so a listener doubles as a single-instance
// guard. Peers are identified by SO_PEERCRED.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly::ipc {

// Credentials of the other end, captured by the kernel at connect (for the
// dialling side: at the server's listen).
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One connection. Safe to use from several tasks: reads are meant for one
// reader task, writes are serialised so a whole message never interleaves
// with another, and close() from any task wakes a blocked reader.
class PipeConn {
 public:
  PipeConn(int fd, std::string remoteAddr);
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads up to n bytes. End of stream gives Error::eof(), a passed read
  // deadline the Timeout kind, a local close the Closed kind.
  Result<size_t> read(char* buf, size_t n);
  // Writes all of data under the write lock.
  Error write(std::string_view data);
  // Absent clears the deadline.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Shuts the socket down (waking readers); the descriptor is released with the object.
  void close();
  bool closed() const { return closed_; }

  Result<PeerCred> peerCred() const;
  // "@NAME" of the pipe this connection belongs to.
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  int fd_;
  std::string remoteAddr_;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  mutable std::mutex deadlineMu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};
using PipeConnPtr = std::shared_ptr<PipeConn>;

class PipeListener {
 public:
  // Takes the abstract name; fails (EADDRINUSE) while another socket holds it.
  static Result<std::shared_ptr<PipeListener>> listen(const std::string& name, int backlog);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Blocks for the next client; fails after close().
  Result<PipeConnPtr> accept();
  // Releases the name and wakes a blocked accept().
  void close();
  const std::string& name() const { return name_; }

 private:
  PipeListener(int fd, int wakeFd, std::string name);
  int fd_;
  int wakeFd_;
  std::string name_;
  std::atomic<bool> closed_{false};
};
using PipeListenerPtr = std::shared_ptr<PipeListener>;

// Connects to "@NAME", waiting up to `timeout` while the server's queue is
// full. No server gives the Refused kind; running out of time the Timeout kind.
Result<PipeConnPtr> DialPipe(const std::string& name, std::chrono::milliseconds timeout);

// The abstract namespace is shared by every user of the machine, so a name
// whose both ends are ours carries the user it belongs to: "BASE-UID".
std::string UserPipeName(const std::string& base, uid_t uid);

// No error when the other end runs as `uid` (its effective user at connect
// or listen time).
Error CheckPeerUid(const PipeConn& conn, uid_t uid);

}  // namespace tessaly::ipc
