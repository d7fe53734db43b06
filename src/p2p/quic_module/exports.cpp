// The module's one exported symbol: the table of the C interface.
#include <cstdio>
#include <cstring>

#include "../quic_module_api.h"
#include "engine.h"
#include "tls_config.h"

// Each handle wraps a shared_ptr, so deleting the handle drops only this reference to the engine
// object.
struct tq_endpoint {
  std::shared_ptr<tq::Endpoint> ep;
};
struct tq_conn {
  std::shared_ptr<tq::Connection> c;
};
struct tq_stream {
  std::shared_ptr<tq::Stream> s;
};

namespace {

// Set by apiInit once tlsConfig succeeds. endpointOpen refuses to run while it is null, so init
// must come first.
const tq::TlsConfig* g_tls = nullptr;

void setError(tq_error* err, const std::string& text) {
  // The text is cut to 255 characters plus the terminator, and a null `err` skips it.
  if (err) std::snprintf(err->text, sizeof err->text, "%s", text.c_str());
}

int apiInit(const char* alpn, tq_error* err) {
  std::string e;
  // A null ALPN becomes the empty string, which the first tlsConfig call rejects, and that failure
  // then holds for every later init.
  const tq::TlsConfig* tls = tq::tlsConfig(alpn ? alpn : "", &e);
  if (!tls) {
    setError(err, e);
    return TQ_ERROR;
  }
  g_tls = tls;
  return 0;
}

tq_endpoint* endpointOpen(const char* local, tq_error* err) {
  if (!g_tls) {
    setError(err, "QUIC module not initialised");
    return nullptr;
  }
  std::string e;
  auto ep = tq::Endpoint::open(local ? local : "", g_tls, &e);
  if (!ep) {
    setError(err, e);
    return nullptr;
  }
  return new tq_endpoint{std::move(ep)};
}

int endpointListen(tq_endpoint* ep, tq_error* err) {
  std::string e;
  if (ep->ep->listen(&e)) return 0;
  setError(err, e);
  return TQ_ERROR;
}

void endpointLocalAddr(tq_endpoint* ep, char* out, size_t n) {
  std::snprintf(out, n, "%s", ep->ep->localAddr().c_str());
}

// `*status` is written on both paths, so it must point to storage; it is 0 on success and the
// engine's TQ_ code otherwise.
tq_conn* endpointAccept(tq_endpoint* ep, int64_t deadline, int* status, tq_error* err) {
  tq::Status st;
  auto c = ep->ep->accept(deadline, &st);
  if (!c) {
    *status = st.code;
    setError(err, st.text);
    return nullptr;
  }
  *status = 0;
  return new tq_conn{std::move(c)};
}

int64_t endpointRawRead(tq_endpoint* ep, void* buf, size_t n, int64_t deadline, tq_error* err) {
  tq::Status st;
  int64_t rv = ep->ep->rawRead(buf, n, deadline, &st);
  // A negative result is the engine's TQ_ code and is passed on unchanged; only then is the text
  // copied.
  if (rv < 0) setError(err, st.text);
  return rv;
}

void endpointClose(tq_endpoint* ep) { ep->ep->close(); }

// Freeing closes the endpoint first, so a caller may free without calling endpointClose.
void endpointFree(tq_endpoint* ep) {
  if (!ep) return;
  ep->ep->close();
  delete ep;
}

tq_conn* dial(tq_endpoint* ep, const char* remote, int64_t deadline, tq_error* err) {
  tq::Status st;
  auto c = ep->ep->dial(remote ? remote : "", deadline, &st);
  if (!c) {
    setError(err, st.text);
    return nullptr;
  }
  return new tq_conn{std::move(c)};
}

tq_stream* connOpenStream(tq_conn* c, int64_t deadline, int* status, tq_error* err) {
  tq::Status st;
  auto s = c->c->openStream(deadline, &st);
  *status = s ? 0 : st.code;
  if (!s) {
    setError(err, st.text);
    return nullptr;
  }
  return new tq_stream{std::move(s)};
}

tq_stream* connAcceptStream(tq_conn* c, int64_t deadline, int* status, tq_error* err) {
  tq::Status st;
  auto s = c->c->acceptStream(deadline, &st);
  *status = s ? 0 : st.code;
  if (!s) {
    setError(err, st.text);
    return nullptr;
  }
  return new tq_stream{std::move(s)};
}

void connClose(tq_conn* c, uint64_t code, const char* reason) { c->c->close(code, reason ? reason : ""); }

void connRemoteAddr(tq_conn* c, char* out, size_t n) { std::snprintf(out, n, "%s", c->c->remoteAddr().c_str()); }

// Unlike streamFree, this deletes the handle without closing the connection.
void connFree(tq_conn* c) { delete c; }

void connDescribePath(tq_conn* c, char* out, size_t n) {
  std::snprintf(out, n, "%s", c->c->describePath().c_str());
}

int64_t streamRead(tq_stream* s, void* buf, size_t n, tq_error* err) {
  tq::Status st;
  int64_t rv = s->s->read(buf, n, &st);
  if (rv < 0) setError(err, st.text);
  return rv;
}

int64_t streamWrite(tq_stream* s, const void* data, size_t n, size_t* written, tq_error* err) {
  tq::Status st;
  int64_t rv = s->s->write(data, n, written, &st);
  if (rv < 0) setError(err, st.text);
  return rv;
}

void streamSetDeadlines(tq_stream* s, int64_t r, int64_t w, int which) { s->s->setDeadlines(r, w, which); }

int streamCloseWrite(tq_stream* s) { return s->s->closeWrite(); }

void streamClose(tq_stream* s) { s->s->close(); }

int streamSetReceiver(tq_stream* s, tq_receive_fn fn, void (*release)(void*), void* ctx) {
  return s->s->setReceiver(fn, release, ctx);
}

void streamFree(tq_stream* s) {
  if (!s) return;
  // Closing first runs Stream::close, which releases a receiver off the I/O thread before the
  // handle goes.
  s->s->close();
  delete s;
}

// Positional initialisation: the order must match the field order of tq_api, or callers reach the
// wrong function.
const tq_api kApi = {
    TQ_API_VERSION,     sizeof(tq_api),   apiInit,        endpointOpen, endpointListen, endpointLocalAddr,
    endpointAccept,     endpointRawRead,  endpointClose,  endpointFree, dial,           connOpenStream,
    connAcceptStream,   connClose,        connRemoteAddr, connFree,     streamRead,     streamWrite,
    streamSetDeadlines, streamCloseWrite, streamClose,    streamFree,     streamSetReceiver, connDescribePath,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tq_api* tessaly_quic_api(uint32_t version) {
  // Any other version, older or newer, gets null, so a caller built for another table layout never
  // uses this one.
  return version == TQ_API_VERSION ? &kApi : nullptr;
}
