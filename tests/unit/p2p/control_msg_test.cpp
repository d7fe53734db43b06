// Control messages: exact bytes out, any encoder's forms in, and never a
// byte more taken from the stream than the message holds.
#include <gtest/gtest.h>

#include "p2p/control_msg.h"

namespace tessaly::p2p {
namespace {

// Serves a fixed text, at most `chunk` bytes per read, then end of stream.
class TextConn : public net::Conn {
 public:
  // chunk caps each read, so a value of 1 puts a read boundary between every pair of bytes.
  TextConn(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  // Gives end of stream once every byte is served; otherwise the least of the buffer size, chunk
  // and what remains.
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == text_.size()) return Error::eof();
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  Result<size_t> write(std::string_view data) override {
    written_.append(data);
    return data.size();
  }
  Error close() override { return {}; }
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  // The unread bytes, which show whether a reader took more than its message.
  std::string rest() const { return text_.substr(pos_); }
  const std::string& written() const { return written_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  std::string written_;
};

// Bytes after each message; a reader that takes too much leaves rest() shorter than this.
const std::string kTail = "\x01stream data";

TEST(ControlMsg, ExactBytes) {
  EXPECT_EQ(EncodeConnReq({"ping", ""}), std::string("\x82\xa3" "act\xa4ping\xa4" "addr\xa0", 16));
  EXPECT_EQ(EncodeConnReq({"tcp", "127.0.0.1:9100"}),
            std::string("\x82\xa3" "act\xa3tcp\xa4" "addr\xae" "127.0.0.1:9100"));
  // The length argument keeps the zero byte that encodes code 0, where a plain C string would end.
  EXPECT_EQ(EncodeConnResp({0, ""}), std::string("\x82\xa4" "code\x00\xa3msg\xa0", 12));
  // Code 1 is the single byte 0x01, and 0xb1 marks the 17-byte message.
  EXPECT_EQ(EncodeConnResp({1, "dial tcp: refused"}), std::string("\x82\xa4" "code\x01\xa3msg\xb1" "dial tcp: refused"));
}

TEST(ControlMsg, RoundTripLeavesTheStreamData) {
  // Addresses of 40, 300 and 65536 bytes are past the 31-byte short form and need the one-, two-
  // and four-byte length forms.
  const ConnReq reqs[] = {{"tcp", "127.0.0.1:9100"},
                          {"speedTestDown", "5242880"},
                          {"echoTest", ""},
                          {"tcp", std::string(40, 'a')},
                          {"tcp", std::string(300, 'b')},
                          {"tcp", std::string(65536, 'c')}};
  // 127 and -32 are the single-byte limits, so 128 and -33 need wider forms; the rest step through
  // each integer width up to values beyond 32 bits.
  const ConnResp resps[] = {{0, ""},          {127, "x"},          {128, ""},         {255, ""},
                            {65536, "long"},  {-1, ""},            {-33, ""},         {-200, ""},
                            {-40000, ""},     {-3'000'000'000, ""}, {5'000'000'000, ""}, {1, std::string(33, 'm')}};
  // One byte per read and large reads must give the same message and leave the tail in place.
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    for (const auto& m : reqs) {
      TextConn c(EncodeConnReq(m) + kTail, chunk);
      auto got = ReadConnReq(c);
      ASSERT_TRUE(got.ok()) << got.err.text();
      EXPECT_EQ(got.value, m);
      // The reader stops exactly at the message end, so the tail is still unread.
      EXPECT_EQ(c.rest(), kTail);
    }
    for (const auto& m : resps) {
      TextConn c(EncodeConnResp(m) + kTail, chunk);
      auto got = ReadConnResp(c);
      ASSERT_TRUE(got.ok()) << got.err.text();
      EXPECT_EQ(got.value, m);
      EXPECT_EQ(c.rest(), kTail);
    }
  }
}

TEST(ControlMsg, ReadsOtherEncodersForms) {
  struct Case {
    const char* name;
    std::string bytes;
    ConnResp want;
  };
  // Decoding goes by key, so order and integer or string width do not matter; nil reads as zero or
  // empty, binary as text, and missing keys or a nil message as defaults.
  const Case cases[] = {
      {"keys in another order", std::string("\x82\xa3msg\xa2no\xa4" "code\x07"), {7, "no"}},
      {"map16 header and int8 code", std::string("\xde\x00\x02\xa4" "code\xd0\xfe\xa3msg\xa0", 15), {-2, ""}},
      {"uint32 code, str8 text", std::string("\x82\xa4" "code\xce\x00\x01\x00\x00\xa3msg\xd9\x02ok", 19), {65536, "ok"}},
      {"nil values", std::string("\x82\xa4" "code\xc0\xa3msg\xc0"), {0, ""}},
      {"binary text", std::string("\x81\xa3msg\xc4\x03" "abc"), {0, "abc"}},
      {"missing keys", std::string("\x80"), {0, ""}},
      {"nil message", std::string("\xc0"), {0, ""}},
      {"unknown keys of every kind",
       std::string("\x85\xa1" "a\x92\x01\x81\xa1k\xcb\x00\x00\x00\x00\x00\x00\x00\x00"
                   "\xa1" "b\xd6\x01\x00\x00\x00\x00"
                   "\xa1" "c\xc7\x02\x05xy"
                   "\xa4" "code\x09"
                   "\xa1" "d\xdc\x00\x01\xc3",
                   44),
       {9, ""}},
  };
  // Unknown keys are skipped whatever their value holds, nested arrays and maps included, and only
  // code is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three-byte reads split headers and values across reads.
    TextConn conn(c.bytes + kTail, 3);
    auto got = ReadConnResp(conn);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(conn.rest(), kTail);
  }
}

TEST(ControlMsg, RefusesBrokenInput) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
  };
  // A stream that ends early gives EndOfStream; complete bytes of the wrong shape give Generic,
  // and the string declared far too long is refused before its bytes are read.
  const Case cases[] = {
      {"empty stream", "", ErrorKind::EndOfStream},
      {"cut inside a string", std::string("\x82\xa4" "co"), ErrorKind::EndOfStream},
      {"cut before a value", std::string("\x82\xa4" "code"), ErrorKind::EndOfStream},
      {"an array, not a map", std::string("\x92\x01\x02"), ErrorKind::Generic},
      {"a number key", std::string("\x81\x01\x02"), ErrorKind::Generic},
      {"a text code", std::string("\x81\xa4" "code\xa1" "1"), ErrorKind::Generic},
      {"a huge string", std::string("\x81\xa3msg\xdb\x7f\xff\xff\xff"), ErrorKind::Generic},
      {"reserved code", std::string("\x81\xa1x\xc1"), ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextConn conn(c.bytes, 64);
    auto got = ReadConnResp(conn);
    EXPECT_TRUE(got.err.is(c.kind)) << got.err.text();
  }
}

TEST(ControlMsg, WritesOneMessage) {
  // An empty source: only the written bytes are checked.
  TextConn c("", 1);
  ASSERT_TRUE(WriteConnReq(c, {"terminate", ""}).ok());
  ASSERT_TRUE(WriteConnResp(c, {0, ""}).ok());
  // Each write puts out exactly its encoding, with nothing added between messages.
  EXPECT_EQ(c.written(), EncodeConnReq({"terminate", ""}) + EncodeConnResp({0, ""}));
}

}  // namespace
}  // namespace tessaly::p2p
