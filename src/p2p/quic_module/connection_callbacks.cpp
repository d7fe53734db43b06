// The library's callbacks: what a connection does when ngtcp2 reports
// stream data, acknowledgements, stream events and connection IDs. They run
// on the I/O thread with the endpoint's lock held.
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>

#include "engine.h"

namespace tq {

// The server gets the client-initial receive hook; the client gets the client-initial and retry
// hooks. The remaining crypto hooks are ngtcp2's helpers, and the rest are the handlers below.
ngtcp2_callbacks Connection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.extend_max_local_streams_bidi = onExtendStreams;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = onStreamReset;
  cb.extend_max_stream_data = onExtendStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = onStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

int Connection::onHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  const uint8_t* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(c->ssl_, &alpn, &alpnLen);
  const std::string& want = c->ep_->tls_->alpn;
  // The selected ALPN must equal the endpoint's exactly. Failure returns CALLBACK_FAILURE, which
  // makes readPacket send a close and kill the connection.
  if (alpnLen != want.size() || std::memcmp(alpn, want.data(), alpnLen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->open_ = true;
  // Only a server connection is queued for accepting; a client's waiter learns of the handshake
  // from open_ and the wake-up.
  if (c->server_) c->ep_->acceptQueue_.push_back(c->shared_from_this());
  c->ep_->cv_.notify_all();
  return 0;
}

int Connection::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  Stream* s = c->findStream(id);
  // Data for an unknown stream, or one closed on our side, is dropped, but its flow-control credit
  // is returned at both stream and connection level so the peer is not stalled.
  if (!s || s->closedLocal_) {
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  s->rbuf_.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_ = true;
  return 0;
}

int Connection::onAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  // Passes the end of the acknowledged range: offset 1000 with length 500 gives 1500.
  if (Stream* s = c->findStream(id)) s->ack(off + len);
  return 0;
}

int Connection::onStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  auto s = std::make_shared<Stream>(c->shared_from_this(), id);
  c->streams_[id] = s;
  if (ngtcp2_is_bidi_stream(id)) {
    // Only bidirectional streams reach acceptStream.
    c->incoming_.push_back(s);
  } else {
    // Marking it closed locally makes onRecvStreamData drop its data and return the credit.
    s->closedLocal_ = true;  // nothing of ours runs on one-way streams
  }
  return 0;
}

int Connection::onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  s.gone_ = true;
  s.writeShut_ = true;
  // A stream that received FIN counts as finished even when an error code came with the close.
  if (!s.fin_ && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s.reset_ = true;
  c->streams_.erase(it);
  return 0;
}

int Connection::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->reset_ = true;
  return 0;
}

int Connection::onStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->writeShut_ = true;
  return 0;
}

int Connection::onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  // More send credit on this stream lets its writer retry.
  if (Stream* s = c->findStream(id)) s->blocked_ = false;
  return 0;
}

int Connection::onExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  // Wakes openStream waiters so they retry a stream that was blocked.
  static_cast<Connection*>(ud)->ep_->cv_.notify_all();
  return 0;
}

void Connection::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  if (!randomBytes(dest, len)) std::memset(dest, 0, len);
}

int Connection::onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  // A failure to get random bytes aborts the library call.
  if (!randomBytes(cid->data, len) || !randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  // Only a server registers the new ID with the endpoint, so packets addressed to it reach this
  // connection.
  if (c->server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), len);
    c->cids_.push_back(key);
    c->ep_->byCid_[key] = c->shared_from_this();
  }
  return 0;
}

int Connection::onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  // Mirrors onNewCid: only a server has an endpoint entry to drop.
  if (c->server_) c->ep_->byCid_.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

}  // namespace tq
