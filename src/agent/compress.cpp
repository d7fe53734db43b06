/*
 * Wraps a connection so that what is written goes through a brotli or raw DEFLATE encoder and what
 * is read comes out of the matching decoder, picked by the names given at construction. Codecs
 * holds the coder states and the compressed input buffer. Encoder output reaches the connection
 * through emit, which also counts it. Reads refill the buffer through fillInput and decode through
 * readBrotli or readFlate. txMu_ and rxMu_ keep each direction to one caller at a time, and
 * finishTx must run before the connection closes so the final block goes out.
 */
#include "agent/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <vector>

namespace tessaly::agent {

namespace {
// Brotli quality runs 0 to 11; the window is set by its base-2 logarithm.
constexpr int kBrotliQuality = 5;
constexpr int kBrotliWindowBits = 10;
// Each fillInput reads at most this many compressed bytes.
constexpr size_t kInputBuffer = 16384;
// Size of the stack chunk each deflate call in write fills before it is emitted.
constexpr size_t kDeflateOut = 16384;
}  // namespace

struct AutoCompressConn::Codecs {
  BrotliEncoderState* brWriter = nullptr;
  BrotliDecoderState* brReader = nullptr;
  // z_stream has no null state, so these record whether init returned Z_OK; the destructor ends
  // only the streams that were set up.
  bool flateWriterOn = false;
  bool flateReaderOn = false;
  z_stream flateWriter{};
  z_stream flateReader{};
  // Compressed bytes read from the connection and not yet decoded.
  std::vector<uint8_t> in = std::vector<uint8_t>(kInputBuffer);
  // in[inPos, inLen) is the part not yet fed to the decoder; inPos == inLen means the buffer is
  // empty.
  size_t inPos = 0, inLen = 0;
  bool rxEnded = false;  // the compressed stream reached its end
  Error rxErr;           // sticky: a broken stream stays broken
};

AutoCompressConn::AutoCompressConn(net::ConnPtr conn, std::string txCompress, std::string rxCompress)
    : conn_(std::move(conn)), txCompress_(std::move(txCompress)), rxCompress_(std::move(rxCompress)), c_(new Codecs) {
  if (rxCompress_ == "br") {
    c_->brReader = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  } else if (rxCompress_ == "flate") {
    // A negative window size selects raw DEFLATE with no zlib header or checksum, the same framing
    // the writer uses below.
    c_->flateReaderOn = inflateInit2(&c_->flateReader, -MAX_WBITS) == Z_OK;
  }
  if (txCompress_ == "br") {
    c_->brWriter = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    // If creation fails, brWriter stays null and every later write returns "brotli: writer
    // closed".
    if (c_->brWriter != nullptr) {
      BrotliEncoderSetParameter(c_->brWriter, BROTLI_PARAM_QUALITY, kBrotliQuality);
      BrotliEncoderSetParameter(c_->brWriter, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    }
  } else if (txCompress_ == "flate") {
    c_->flateWriterOn =
        deflateInit2(&c_->flateWriter, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
}

AutoCompressConn::~AutoCompressConn() {
  if (c_->brWriter != nullptr) BrotliEncoderDestroyInstance(c_->brWriter);
  if (c_->brReader != nullptr) BrotliDecoderDestroyInstance(c_->brReader);
  if (c_->flateWriterOn) deflateEnd(&c_->flateWriter);
  if (c_->flateReaderOn) inflateEnd(&c_->flateReader);
}

std::shared_ptr<AutoCompressConn> NewAutoCompress(net::ConnPtr conn, const std::string& txCompress,
                                                  const std::string& rxCompress) {
  return std::make_shared<AutoCompressConn>(std::move(conn), txCompress, rxCompress);
}

// ---- transmit ----

Error AutoCompressConn::emit(const uint8_t* data, size_t n) {
  // brotliPump calls this even when the encoder gave nothing, so a zero length skips the
  // connection write.
  if (n == 0) return {};
  auto w = conn_->write(std::string_view(reinterpret_cast<const char*>(data), n));
  if (w.err) return w.err;
  txCompressedCnt.Write(w.value);
  return {};
}

namespace {

// Runs the brotli encoder over the input with `op` until it has taken all
// input and has nothing more to give, passing output to `emit`.
template <class Emit>
Error brotliPump(BrotliEncoderState* enc, BrotliEncoderOperation op, const uint8_t* data, size_t n, Emit&& emit) {
  size_t availIn = n;
  const uint8_t* nextIn = data;
  for (;;) {
    size_t availOut = 0;
    // With zero output space and a null output pointer, the encoder keeps its output internally,
    // and BrotliEncoderTakeOutput then hands it over.
    if (!BrotliEncoderCompressStream(enc, op, &availIn, &nextIn, &availOut, nullptr, nullptr))
      return Error("brotli: encoder failed");
    size_t outLen = 0;
    const uint8_t* out = BrotliEncoderTakeOutput(enc, &outLen);
    if (Error e = emit(out, outLen)) return e;
    // FINISH can need several rounds after the input is used up, so that case also waits for
    // BrotliEncoderIsFinished.
    if (availIn == 0 && !BrotliEncoderHasMoreOutput(enc)) {
      if (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(enc)) return {};
    }
  }
}

}  // namespace

Result<size_t> AutoCompressConn::write(std::string_view data) {
  std::lock_guard lock(txMu_);
  const size_t n = data.size();
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  auto emitter = [this](const uint8_t* p, size_t len) { return emit(p, len); };
  if (txCompress_ == "br") {
    if (c_->brWriter == nullptr || txFinished_) return Error("brotli: writer closed");
    // Encoder, then flush, so the box can decode everything written so far.
    if (Error e = brotliPump(c_->brWriter, BROTLI_OPERATION_PROCESS, bytes, n, emitter)) return e;
    // The input is already inside the encoder, so a flush error is reported along with the full
    // count n.
    if (Error e = brotliPump(c_->brWriter, BROTLI_OPERATION_FLUSH, nullptr, 0, emitter)) return {n, e};
    txRawCnt += n;
    return n;
  }
  if (txCompress_ == "flate") {
    if (!c_->flateWriterOn || txFinished_) return Error("flate: writer closed");
    // A full flush forgets the history and ends on a byte boundary with an
    // empty stored block: each write is a piece that decodes on its own.
    z_stream& z = c_->flateWriter;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    uint8_t out[kDeflateOut];
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      int rc = deflate(&z, Z_FULL_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Error("flate: encoder failed");
      if (Error e = emit(out, sizeof out - z.avail_out)) return e;
    } while (z.avail_out == 0);
    txRawCnt += n;
    return n;
  }
  // No codec: the data passes through, and the raw count is whatever the connection reports.
  auto w = conn_->write(data);
  txRawCnt += w.value;
  return w;
}

Error AutoCompressConn::flush() {
  std::lock_guard lock(txMu_);
  // Only brotli holds data between writes; DEFLATE writes are already fully flushed.
  if (txCompress_ != "br" || c_->brWriter == nullptr || txFinished_) return {};
  return brotliPump(c_->brWriter, BROTLI_OPERATION_FLUSH, nullptr, 0,
                    [this](const uint8_t* p, size_t len) { return emit(p, len); });
}

void AutoCompressConn::finishTx() {
  std::lock_guard lock(txMu_);
  if (txFinished_) return;
  // Set before finishing, so a failed finish is never retried and later writes are refused.
  txFinished_ = true;
  auto emitter = [this](const uint8_t* p, size_t len) { return emit(p, len); };
  if (txCompress_ == "br" && c_->brWriter != nullptr) {
    (void)brotliPump(c_->brWriter, BROTLI_OPERATION_FINISH, nullptr, 0, emitter);
  } else if (txCompress_ == "flate" && c_->flateWriterOn) {
    z_stream& z = c_->flateWriter;
    z.next_in = nullptr;
    z.avail_in = 0;
    uint8_t out[64];
    int rc = Z_OK;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, Z_FINISH);
      if (emit(out, sizeof out - z.avail_out)) break;
    } while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0));
  }
}

Error AutoCompressConn::close() {
  finishTx();
  // Closing the connection first wakes a reader blocked inside it; the
  // decoders are freed with the wrapper, never under a running read.
  return conn_->close();
}

Error AutoCompressConn::closeWrite() {
  // The final block goes out before the end of stream, so the box's
  // decoder sees a finished stream rather than a cut one.
  finishTx();
  return conn_->closeWrite();
}

// ---- receive ----

Error AutoCompressConn::fillInput() {
  auto r = conn_->read(reinterpret_cast<char*>(c_->in.data()), c_->in.size());
  // Any bytes read count as data, even if an error came with them; zero bytes with no error
  // becomes end of stream. The buffer is reset, so callers refill only after the decoder has taken
  // all earlier input.
  if (r.value > 0) {
    rxCompressedCnt.Write(r.value);
    c_->inPos = 0;
    c_->inLen = r.value;
    return {};
  }
  return r.err ? r.err : Error::eof();
}

Result<size_t> AutoCompressConn::readBrotli(char* buf, size_t n) {
  BrotliDecoderState* dec = c_->brReader;
  if (dec == nullptr) return Error("brotli: decoder unavailable");
  for (;;) {
    if (c_->rxEnded) return Error::eof();
    size_t availIn = c_->inLen - c_->inPos;
    const uint8_t* nextIn = c_->in.data() + c_->inPos;
    size_t availOut = n;
    auto* nextOut = reinterpret_cast<uint8_t*>(buf);
    BrotliDecoderResult res = BrotliDecoderDecompressStream(dec, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    // The decoder may leave input unused when buf fills; inPos keeps that remainder for the next
    // call.
    c_->inPos = c_->inLen - availIn;
    size_t produced = n - availOut;
    if (res == BROTLI_DECODER_RESULT_ERROR)
      return Error(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec)));
    // Output that came with the end of the stream is still returned; the following call returns
    // end of stream.
    if (res == BROTLI_DECODER_RESULT_SUCCESS) c_->rxEnded = true;
    if (produced > 0) return produced;
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (Error e = fillInput()) {
        // The connection ended before the decoder reached the stream's end, so this is reported as
        // an error rather than a clean end.
        if (e.is(ErrorKind::EndOfStream)) return Error("unexpected EOF");
        return e;
      }
    }
  }
}

Result<size_t> AutoCompressConn::readFlate(char* buf, size_t n) {
  if (!c_->flateReaderOn) return Error("flate: decoder unavailable");
  z_stream& z = c_->flateReader;
  for (;;) {
    if (c_->rxEnded) return Error::eof();
    if (c_->inPos == c_->inLen) {
      if (Error e = fillInput()) {
        if (e.is(ErrorKind::EndOfStream)) return Error("unexpected EOF");
        return e;
      }
    }
    z.next_in = c_->in.data() + c_->inPos;
    z.avail_in = static_cast<uInt>(c_->inLen - c_->inPos);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(n);
    // Z_BUF_ERROR only means no progress could be made, so it is not treated as corruption; the
    // loop refills or returns what it has.
    int rc = inflate(&z, Z_SYNC_FLUSH);
    c_->inPos = c_->inLen - z.avail_in;
    size_t produced = n - z.avail_out;
    if (rc == Z_STREAM_END) c_->rxEnded = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      return Error(std::string("flate: corrupt input: ") + (z.msg != nullptr ? z.msg : "inflate failed"));
    // Input that yields nothing, such as the empty stored block a full flush ends with, loops back
    // for more.
    if (produced > 0) return produced;
  }
}

Result<size_t> AutoCompressConn::read(char* buf, size_t n) {
  std::lock_guard lock(rxMu_);
  // A zero-length read returns before the codec, so it can neither hit nor record an error.
  if (n == 0) return size_t{0};
  Result<size_t> r;
  if (c_->rxErr) return c_->rxErr;
  if (rxCompress_ == "br")
    r = readBrotli(buf, n);
  else if (rxCompress_ == "flate")
    r = readFlate(buf, n);
  else
    r = conn_->read(buf, n);
  rxRawCnt += r.value;
  // Only decoding modes keep their error, because a decoder that failed midway cannot resume.
  // Timeouts are not kept, so the read can be retried after the deadline.
  if ((rxCompress_ == "br" || rxCompress_ == "flate") && r.err && !r.err.is(ErrorKind::Timeout)) c_->rxErr = r.err;
  return r;
}

}  // namespace tessaly::agent
