#pragma once
// A connection with a read buffer in front, for protocols that read lines
// first and then hand the same connection to a byte stream: whatever the
// buffer read past the last line is served by the next read, so no byte is lost.
#include <atomic>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace tessaly::net {

class BufferedConn final : public Conn {
 public:
  BufferedConn(ConnPtr inner, size_t bufferBytes);

  // One line without its "\n" or "\r\n". Fails when `bufferBytes` bytes
  // hold no line feed (the bytes stay buffered), and with the reader's error
  // (end of stream included) before a whole line arrived.
  Result<std::string> readLine();

  // Buffered bytes first, then straight from the inner connection.
  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(std::string_view data) override { return inner_->write(data); }
  Error close() override { return inner_->close(); }
  Error closeWrite() override { return inner_->closeWrite(); }
  bool gone() const override { return inner_->gone(); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
  size_t size_;
  std::mutex mu_;
  std::string buf_;
  // Lets reads skip the lock once the buffer has been drained.
  std::atomic<bool> empty_{true};
};

}  // namespace tessaly::net
