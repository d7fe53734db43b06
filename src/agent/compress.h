#pragma once
// A connection wrapper that compresses what the agent sends with one
// algorithm and decompresses what it receives with another ("br" brotli,
// "flate" raw DEFLATE, anything else none), counting bytes on both sides of
// each codec. Every write is flushed (brotli) or self-contained (DEFLATE),
// so nothing the local client sent waits in an encoder for more data.
//
// One task reads while another writes; the directions share no codec or
// counter. close() may run while a read is blocked: that read then fails.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace tessaly::agent {

// Adds the length of everything written to it; keeps nothing else.
struct WriteCounter {
  std::atomic<uint64_t> Total{0};
  size_t Write(size_t n) {
    Total += n;
    return n;
  }
};

class AutoCompressConn final : public net::Conn {
 public:
  AutoCompressConn(net::ConnPtr conn, std::string txCompress, std::string rxCompress);
  ~AutoCompressConn() override;
  AutoCompressConn(const AutoCompressConn&) = delete;
  AutoCompressConn& operator=(const AutoCompressConn&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(std::string_view data) override;
  // Transmit "br": pushes out everything the encoder holds.
  Error flush();
  // Ends the transmit stream (brotli's last block, DEFLATE's final block;
  // a failure there is ignored), then closes the connection.
  Error close() override;
  // Ends the transmit stream the same way, then half-closes the
  // connection; reading goes on.
  Error closeWrite() override;

  std::string localAddr() const override { return conn_->localAddr(); }
  std::string remoteAddr() const override { return conn_->remoteAddr(); }
  void setReadDeadline(net::Deadline d) override { conn_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { conn_->setWriteDeadline(d); }

  std::atomic<uint64_t> rxRawCnt{0};  // handed to our reader, after decompression
  std::atomic<uint64_t> txRawCnt{0};  // accepted from our writer, before compression
  WriteCounter rxCompressedCnt;       // read from the connection by the decoder
  WriteCounter txCompressedCnt;       // written to the connection by the encoder

  const std::string& txCompress() const { return txCompress_; }
  const std::string& rxCompress() const { return rxCompress_; }

 private:
  struct Codecs;
  // Brotli's last block or DEFLATE's final block, once; failures ignored.
  void finishTx();
  // Writes encoder output to the connection, then counts it.
  Error emit(const uint8_t* data, size_t n);
  Result<size_t> readBrotli(char* buf, size_t n);
  Result<size_t> readFlate(char* buf, size_t n);
  // Fills the compressed input buffer from the connection.
  Error fillInput();

  net::ConnPtr conn_;
  std::string txCompress_, rxCompress_;
  std::unique_ptr<Codecs> c_;
  std::mutex txMu_;
  std::mutex rxMu_;
  bool txFinished_ = false;
};

// Never fails: a name other than "br" or "flate" (compared exactly) is none.
std::shared_ptr<AutoCompressConn> NewAutoCompress(net::ConnPtr conn, const std::string& txCompress,
                                                  const std::string& rxCompress);

}  // namespace tessaly::agent
