// The compressed stream: what reaches the connection must decode with a
// plain brotli / raw DEFLATE decoder after every write, and reading must
// give back exactly what the other side wrote.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "agent/compress.h"
#include "support/mem_conn.h"

namespace tessaly::agent {
namespace {

using testsupport::MemConn;

// Everything a streaming brotli decoder can produce from `in` so far.
std::string brotliDecodeSoFar(const std::string& in, bool* finished = nullptr) {
  BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t availIn = in.size();
  const auto* next = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r;
  do {
    uint8_t buf[4096];
    size_t availOut = sizeof buf;
    uint8_t* o = buf;
    r = BrotliDecoderDecompressStream(d, &availIn, &next, &availOut, &o, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(d));
  EXPECT_NE(r, BROTLI_DECODER_RESULT_ERROR);
  if (finished) *finished = r == BROTLI_DECODER_RESULT_SUCCESS;
  BrotliDecoderDestroyInstance(d);
  return out;
}

std::string inflateSoFar(const std::string& in, bool* finished = nullptr) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
  EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
  if (finished) *finished = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

// Compares long byte strings without printing them whole.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readAll(net::Conn& c) {
  std::string out;
  char buf[5000];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    out.append(buf, r.value);
    if (r.err) {
      EXPECT_TRUE(r.err.is(ErrorKind::EndOfStream)) << r.err.text();
      return out;
    }
  }
}

TEST(AutoCompress, WithoutAlgorithmsBytesPassUnchangedAndOnlyRawCountersMove) {
  auto mem = std::make_shared<MemConn>("from the box");
  auto c = NewAutoCompress(mem, "", "");
  ASSERT_TRUE(c->write("to the box").ok());
  EXPECT_EQ(mem->written(), "to the box");
  EXPECT_EQ(readAll(*c), "from the box");
  EXPECT_EQ(c->txRawCnt, 10u);
  EXPECT_EQ(c->rxRawCnt, 12u);
  EXPECT_EQ(c->txCompressedCnt.Total, 0u);
  EXPECT_EQ(c->rxCompressedCnt.Total, 0u);
}

TEST(AutoCompress, NamesAreExactCaseAndAnythingElseMeansNone) {
  for (const char* name : {"BR", "Flate", "gzip", "br "}) {
    SCOPED_TRACE(name);
    auto mem = std::make_shared<MemConn>("abc");
    auto c = NewAutoCompress(mem, name, name);
    ASSERT_TRUE(c->write("xyz").ok());
    EXPECT_EQ(mem->written(), "xyz");
    EXPECT_EQ(readAll(*c), "abc");
  }
}

TEST(AutoCompress, EachWriteDecodesAtOnceOnTheConnection) {
  struct Case {
    const char* tx;
    std::string (*decode)(const std::string&, bool*);
  };
  for (const Case& k : {Case{"br", brotliDecodeSoFar}, Case{"flate", inflateSoFar}}) {
    SCOPED_TRACE(k.tx);
    auto mem = std::make_shared<MemConn>();
    auto c = NewAutoCompress(mem, k.tx, "");
    std::string sent;
    for (int i = 0; i < 5; ++i) {
      std::string piece = "piece " + std::to_string(i) + " " + randomBytes(3000 * i, i);
      ASSERT_TRUE(c->write(piece).ok());
      sent += piece;
      bool finished = true;
      EXPECT_TRUE(sameBytes(k.decode(mem->written(), &finished), sent)) << "after write " << i;
      EXPECT_FALSE(finished);
    }
    EXPECT_EQ(c->txRawCnt, sent.size());
    EXPECT_EQ(c->txCompressedCnt.Total, mem->written().size());
    // Close ends the stream with its final block.
    EXPECT_TRUE(c->close().ok());
    bool finished = false;
    EXPECT_TRUE(sameBytes(k.decode(mem->written(), &finished), sent));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(mem->closed());
  }
}

TEST(AutoCompress, RepetitiveBytesShrinkUnderBrotli) {
  auto mem = std::make_shared<MemConn>();
  auto c = NewAutoCompress(mem, "br", "");
  ASSERT_TRUE(c->write(std::string(1000, 'a')).ok());
  EXPECT_EQ(c->txRawCnt, 1000u);
  EXPECT_LT(c->txCompressedCnt.Total, 100u);
}

TEST(AutoCompress, CloseOnABrokenConnectionIgnoresTheFinishAndAnswersTheClose) {
  auto mem = std::make_shared<MemConn>();
  auto c = NewAutoCompress(mem, "br", "");
  ASSERT_TRUE(c->write("hello").ok());
  mem->breakWrites();
  EXPECT_TRUE(c->close().ok());
  EXPECT_TRUE(mem->closed());
}

TEST(AutoCompress, ReadsBackWhatTheOtherSideCompressed) {
  // Each algorithm's writer output, fed in small uneven pieces, read back.
  const std::string payload = randomBytes(300000, 7) + std::string(200000, 'z');
  for (const char* algo : {"br", "flate"}) {
    SCOPED_TRACE(algo);
    auto wire = std::make_shared<MemConn>();
    auto writer = NewAutoCompress(wire, algo, "");
    for (size_t off = 0; off < payload.size(); off += 16384)
      ASSERT_TRUE(writer->write(std::string_view(payload).substr(off, 16384)).ok());
    writer->close();
    auto reader = NewAutoCompress(std::make_shared<MemConn>(wire->written(), 777), "", algo);
    EXPECT_TRUE(sameBytes(readAll(*reader), payload));
    EXPECT_EQ(reader->rxRawCnt, payload.size());
    EXPECT_EQ(reader->rxCompressedCnt.Total, wire->written().size());
  }
}

TEST(AutoCompress, ATruncatedCompressedStreamIsAnErrorNotACleanEnd) {
  for (const char* algo : {"br", "flate"}) {
    SCOPED_TRACE(algo);
    auto wire = std::make_shared<MemConn>();
    auto writer = NewAutoCompress(wire, algo, "");
    ASSERT_TRUE(writer->write(randomBytes(5000, 3)).ok());
    std::string cut = wire->written();
    cut.resize(cut.size() / 2);
    auto reader = NewAutoCompress(std::make_shared<MemConn>(cut), "", algo);
    char buf[8192];
    Error err;
    for (int i = 0; i < 10 && !err; ++i) err = reader->read(buf, sizeof buf).err;
    EXPECT_EQ(err.text(), "unexpected EOF");
  }
}

}  // namespace
}  // namespace tessaly::agent
