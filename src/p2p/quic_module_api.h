/* The C face of the QUIC module (libtessaly_quic.so). The module carries its
 * own TLS library, whose names clash with the system's, so the executable
 * reaches it only through this table, fetched with dlsym after dlopen.
 *
 * Handles belong to the caller and are given back with the matching *_free.
 * Blocking calls take an absolute deadline in CLOCK_MONOTONIC nanoseconds
 * (TQ_NO_DEADLINE: none). Calls returning a status fill `err` with a text
 * on failure. */
#ifndef TESSALY_QUIC_MODULE_API_H
#define TESSALY_QUIC_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TQ_API_VERSION 2u
#define TQ_API_ENTRY "tessaly_quic_api"
#define TQ_NO_DEADLINE INT64_MAX

/* Results of the stream and wait calls; >= 0 is a byte count or success. */
enum {
  TQ_EOF = -1,     /* the peer ended its sending */
  TQ_CLOSED = -2,  /* closed on this side */
  TQ_TIMEOUT = -3, /* the deadline passed */
  TQ_RESET = -4,   /* stream reset or connection ended by the peer or the network */
  TQ_ERROR = -5,
};

typedef struct tq_endpoint tq_endpoint; /* one UDP socket and its I/O thread */
typedef struct tq_conn tq_conn;
typedef struct tq_stream tq_stream;

typedef struct tq_error {
  char text[256];
} tq_error;

/* Takes a stream's received bytes as they arrive (stream_set_receiver):
 * n > 0 bytes in order with status 0, or once at the end n == 0 with a TQ_
 * status and its text. */
typedef void (*tq_receive_fn)(void* ctx, const uint8_t* data, size_t n, int status, const char* text);

typedef struct tq_api {
  uint32_t version;
  uint32_t size; /* sizeof(tq_api) of the module */

  /* Makes the process-wide key and self-signed certificate and fixes the one
   * ALPN protocol offered and required. Only the first call does work; later
   * ones answer as the first did. */
  int (*init)(const char* alpn, tq_error* err);

  /* A UDP socket bound to "ip:port" ("0.0.0.0:0" lets the system choose). */
  tq_endpoint* (*endpoint_open)(const char* local_addr, tq_error* err);
  /* From now on, new connections from peers are accepted on this endpoint. */
  int (*endpoint_listen)(tq_endpoint* ep, tq_error* err);
  /* "ip:port" the socket is bound to. */
  void (*endpoint_local_addr)(tq_endpoint* ep, char* out, size_t n);
  /* Waits for a connection whose handshake has completed. */
  tq_conn* (*endpoint_accept)(tq_endpoint* ep, int64_t deadline, int* status, tq_error* err);
  /* One datagram that was not for QUIC (e.g. STUN) received on the socket. */
  int64_t (*endpoint_raw_read)(tq_endpoint* ep, void* buf, size_t n, int64_t deadline, tq_error* err);
  /* Ends the I/O thread, every connection on it, and closes the socket. */
  void (*endpoint_close)(tq_endpoint* ep);
  void (*endpoint_free)(tq_endpoint* ep);

  /* Connects to "ip:port" and waits for the handshake. */
  tq_conn* (*dial)(tq_endpoint* ep, const char* remote_addr, int64_t deadline, tq_error* err);
  /* Opens a bidirectional stream, waiting until the peer allows one. */
  tq_stream* (*conn_open_stream)(tq_conn* c, int64_t deadline, int* status, tq_error* err);
  /* Waits for the next stream the peer opened. */
  tq_stream* (*conn_accept_stream)(tq_conn* c, int64_t deadline, int* status, tq_error* err);
  /* Sends CONNECTION_CLOSE with an application error code and reason. */
  void (*conn_close)(tq_conn* c, uint64_t app_code, const char* reason);
  void (*conn_remote_addr)(tq_conn* c, char* out, size_t n);
  void (*conn_free)(tq_conn* c);

  /* Reads up to n bytes (at least one), or a TQ_ status. */
  int64_t (*stream_read)(tq_stream* s, void* buf, size_t n, tq_error* err);
  /* Queues all of data; the count queued or a TQ_ status (*written: how much went). */
  int64_t (*stream_write)(tq_stream* s, const void* data, size_t n, size_t* written, tq_error* err);
  /* Deadlines for blocked and later calls; waiting calls see a change at once. */
  void (*stream_set_deadlines)(tq_stream* s, int64_t read_deadline, int64_t write_deadline, int which);
  /* Ends this side's sending after the queued data (FIN). */
  int (*stream_close_write)(tq_stream* s);
  /* Ends the stream on this side and wakes blocked calls with TQ_CLOSED. */
  void (*stream_close)(tq_stream* s);
  void (*stream_free)(tq_stream* s);

  /* From now on the stream's received bytes go to fn instead of stream_read
   * (which then fails): what was already received first, then each batch of
   * datagrams' worth, then the end (TQ_EOF, TQ_RESET, or the connection's
   * end). fn runs on the endpoint's I/O thread with no lock held, so it must
   * not wait for this endpoint (a stream_write that may block, endpoint_close
   * or _free); it may close the stream. release(ctx) runs once fn has run for
   * the last time: after the end, or once the stream was closed and fn is
   * not running. After stream_close returns on another thread, fn is not
   * running. 0, or TQ_ERROR (a receiver is set already, or the stream is
   * closed: ctx stays the caller's). */
  int (*stream_set_receiver)(tq_stream* s, tq_receive_fn fn, void (*release)(void* ctx), void* ctx);

  /* The congestion controller the connection uses, the round trip the
   * dial's probe measured and whether the kernel refused segmentation
   * offload so far, as text for the log. */
  void (*conn_describe_path)(tq_conn* c, char* out, size_t n);
} tq_api;

/* which of stream_set_deadlines */
#define TQ_DEADLINE_READ 1
#define TQ_DEADLINE_WRITE 2

typedef const tq_api* (*tq_api_fn)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif
