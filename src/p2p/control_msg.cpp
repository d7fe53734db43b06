/*
 * Encodes and decodes the two control messages as MessagePack maps. Encoding builds a whole
 * message in a string with putString and putInt, which pick the shortest header for each length or
 * number. Decoding goes through Decoder, which reads from the connection in exact-size pieces, so
 * no byte past the message is consumed. Its map() reads each key and the next value's type code,
 * then hands both to a per-message callback that either decodes the value or skips it. skip()
 * recurses through nested arrays and maps up to kMaxDepth levels.
 */
#include "p2p/control_msg.h"

#include <cstdio>
#include <functional>

namespace tessaly::p2p {

namespace {

// Strings longer than this are refused rather than allocated.
constexpr uint32_t kMaxString = 64 * 1024;
// Nesting limit for skip(): a value nested deeper than this is refused, which bounds the recursion
// a peer's message can cause.
constexpr int kMaxDepth = 32;

// Writes the low `bytes` bytes of v, most significant first; for v = 0x1234 and bytes = 2 it
// appends 0x12 then 0x34.
void putBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putString(std::string& out, const std::string& s) {
  const size_t n = s.size();
  // Under 32 bytes the length sits in the low five bits of 0xa0, so "act" becomes 0xa3 and the
  // three letters. Up to 255 a one-byte length follows 0xd9, up to 65535 two bytes follow 0xda,
  // and beyond that four bytes follow 0xdb.
  if (n < 32) {
    out += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    out += '\xd9';
    putBig(out, n, 1);
  } else if (n <= 0xffff) {
    out += '\xda';
    putBig(out, n, 2);
  } else {
    out += '\xdb';
    putBig(out, n, 4);
  }
  out += s;
}

// The shortest form, as MessagePack encoders write integers.
void putInt(std::string& out, int64_t v) {
  if (v >= 0) {
    const auto u = static_cast<uint64_t>(v);
    if (u < 128) {
      out += static_cast<char>(u);
    } else if (u <= 0xff) {
      out += '\xcc';
      putBig(out, u, 1);
    } else if (u <= 0xffff) {
      out += '\xcd';
      putBig(out, u, 2);
    } else if (u <= 0xffffffff) {
      out += '\xce';
      putBig(out, u, 4);
    } else {
      out += '\xcf';
      putBig(out, u, 8);
    }
    return;
  }
  // Negative values go out in two's complement; putBig keeps only the low bytes, which for a value
  // that fits the chosen width are its encoding at that width.
  const auto u = static_cast<uint64_t>(v);
  // From -32 to -1 a single byte holds the value's own low byte, so -1 is 0xff; -100 needs 0xd0
  // followed by 0x9c.
  if (v >= -32) {
    out += static_cast<char>(u & 0xff);
  } else if (v >= -128) {
    out += '\xd0';
    putBig(out, u, 1);
  } else if (v >= -32768) {
    out += '\xd1';
    putBig(out, u, 2);
  } else if (v >= -2147483648LL) {
    out += '\xd2';
    putBig(out, u, 4);
  } else {
    out += '\xd3';
    putBig(out, u, 8);
  }
}

// Error for a type code the caller cannot accept, giving the code in hex and what was being
// decoded.
Error unexpected(uint8_t code, const char* what) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "msgpack: unexpected code=%x decoding %s", code, what);
  return Error(buf);
}

// Pulls bytes of one value off a connection, never more than it needs.
class Decoder {
 public:
  explicit Decoder(net::Conn& c) : c_(c) {}

  // Loops because a read may return fewer bytes than asked. started_ records whether any byte has
  // come in: an end of stream before the first byte passes through as the connection's own error,
  // one after it becomes "unexpected EOF".
  Error bytes(char* out, size_t n) {
    while (n > 0) {
      auto r = c_.read(out, n);
      if (r.err) {
        if (started_ && r.err.is(ErrorKind::EndOfStream)) return Error("unexpected EOF", ErrorKind::EndOfStream);
        return r.err;
      }
      started_ = true;
      out += r.value;
      n -= r.value;
    }
    return {};
  }

  Result<uint8_t> byte() {
    char b;
    if (Error e = bytes(&b, 1)) return e;
    return static_cast<uint8_t>(b);
  }

  // Big-endian unsigned of n bytes, n from 1 to 8, used for the length and number fields that
  // follow a type code.
  Result<uint64_t> big(int n) {
    unsigned char b[8];
    if (Error e = bytes(reinterpret_cast<char*>(b), static_cast<size_t>(n))) return e;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  }

  // A fixmap keeps up to 15 entries in its low nibble; 0xde and 0xdf carry a 16- or 32-bit count.
  Result<uint32_t> mapLength(uint8_t code) {
    if ((code & 0xf0) == 0x80) return uint32_t{code & 0x0fu};
    if (code == 0xde || code == 0xdf) {
      auto n = big(code == 0xde ? 2 : 4);
      if (n.err) return n.err;
      return static_cast<uint32_t>(n.value);
    }
    return unexpected(code, "map length");
  }

  // Strings and binaries alike; nil reads as "".
  Result<std::string> string(uint8_t code) {
    uint64_t n;
    if (code == 0xc0) return std::string();
    // Same length forms as putString, plus the binary codes 0xc4 to 0xc6 with 1-, 2- or 4-byte
    // lengths.
    if ((code & 0xe0) == 0xa0) {
      n = code & 0x1f;
    } else if (code == 0xd9 || code == 0xc4) {
      auto r = big(1);
      if (r.err) return r.err;
      n = r.value;
    } else if (code == 0xda || code == 0xc5) {
      auto r = big(2);
      if (r.err) return r.err;
      n = r.value;
    } else if (code == 0xdb || code == 0xc6) {
      auto r = big(4);
      if (r.err) return r.err;
      n = r.value;
    } else {
      return unexpected(code, "string/bytes length");
    }
    // Checked before allocating, so a declared length cannot make the string huge; skip() comes
    // through here for strings, so skipped values obey the limit too.
    if (n > kMaxString) return Error("msgpack: string of " + std::to_string(n) + " bytes is too long");
    std::string s(n, '\0');
    if (Error e = bytes(s.data(), s.size())) return e;
    return s;
  }

  Result<int64_t> integer(uint8_t code) {
    // A positive fixint is the code itself and a negative fixint is the code reread as a signed
    // byte, so 0xe0 gives -32 and 0xff gives -1; nil counts as 0.
    if (code <= 0x7f) return int64_t{code};
    if (code >= 0xe0) return int64_t{static_cast<int8_t>(code)};
    if (code == 0xc0) return int64_t{0};
    int width = 0;
    bool isSigned = false;
    switch (code) {
      case 0xcc: width = 1; break;
      case 0xcd: width = 2; break;
      case 0xce: width = 4; break;
      case 0xcf: width = 8; break;
      case 0xd0: width = 1; isSigned = true; break;
      case 0xd1: width = 2; isSigned = true; break;
      case 0xd2: width = 4; isSigned = true; break;
      case 0xd3: width = 8; isSigned = true; break;
      default: return unexpected(code, "int64");
    }
    auto r = big(width);
    if (r.err) return r.err;
    if (!isSigned) return static_cast<int64_t>(r.value);
    // Sign-extend from the encoded width.
    const int shift = 64 - 8 * width;
    // Example: 0xd1 followed by 0xff 0x9c reads as 0xff9c; shifting it left by 48 and
    // arithmetically back gives -100.
    return static_cast<int64_t>(r.value << shift) >> shift;
  }

  // Reads past one value of any type.
  Error skip(uint8_t code, int depth) {
    // Each container level adds one through skipItems; anything past kMaxDepth fails before more
    // is read.
    if (depth > kMaxDepth) return Error("msgpack: exceeded max depth");
    // Codes whose whole value is the code byte: fixints, nil, false and true.
    if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) return {};
    if ((code & 0xe0) == 0xa0 || code == 0xd9 || code == 0xda || code == 0xdb || code == 0xc4 || code == 0xc5 ||
        code == 0xc6)
      return string(code).err;
    if ((code & 0xf0) == 0x80 || code == 0xde || code == 0xdf) {
      auto n = mapLength(code);
      if (n.err) return n.err;
      // A map of n entries is 2n values, keys and values alike.
      return skipItems(uint64_t{n.value} * 2, depth);
    }
    if ((code & 0xf0) == 0x90 || code == 0xdc || code == 0xdd) {
      uint64_t n = code & 0x0f;
      if ((code & 0xf0) != 0x90) {
        auto r = big(code == 0xdc ? 2 : 4);
        if (r.err) return r.err;
        n = r.value;
      }
      return skipItems(n, depth);
    }
    // These have a known byte count after the code. Ints and floats go by width, and fixext counts
    // its type byte plus 1, 2, 4, 8 or 16 data bytes. Ext8/16/32 read a length field, then the
    // type byte plus that many data bytes.
    size_t fixed = 0;
    switch (code) {
      case 0xcc: case 0xd0: fixed = 1; break;
      case 0xcd: case 0xd1: fixed = 2; break;
      case 0xce: case 0xd2: case 0xca: fixed = 4; break;
      case 0xcf: case 0xd3: case 0xcb: fixed = 8; break;
      case 0xd4: fixed = 2; break;   // fixext 1: type + data
      case 0xd5: fixed = 3; break;
      case 0xd6: fixed = 5; break;
      case 0xd7: fixed = 9; break;
      case 0xd8: fixed = 17; break;
      case 0xc7: case 0xc8: case 0xc9: {
        auto n = big(code == 0xc7 ? 1 : code == 0xc8 ? 2 : 4);
        if (n.err) return n.err;
        if (n.value > kMaxString) return Error("msgpack: ext of " + std::to_string(n.value) + " bytes is too long");
        fixed = n.value + 1;
        break;
      }
      default: return unexpected(code, "value");
    }
    // The payload goes into a throwaway buffer rather than staying on the stream, so the next
    // value starts at the right byte.
    std::string sink(fixed, '\0');
    return bytes(sink.data(), fixed);
  }

  Error skipItems(uint64_t n, int depth) {
    // Each item's own code byte is read here and handed to skip one level deeper.
    for (uint64_t i = 0; i < n; ++i) {
      auto c = byte();
      if (c.err) return c.err;
      if (Error e = skip(c.value, depth + 1)) return e;
    }
    return {};
  }

  // One map; each known key's value goes to its handler, others are skipped.
  Error map(const std::function<Error(const std::string& key, uint8_t code, Decoder& d)>& field) {
    auto code = byte();
    if (code.err) return code.err;
    // A nil in place of the map leaves every field at its default.
    if (code.value == 0xc0) return {};
    auto n = mapLength(code.value);
    if (n.err) return n.err;
    for (uint32_t i = 0; i < n.value; ++i) {
      auto kc = byte();
      if (kc.err) return kc.err;
      auto key = string(kc.value);
      if (key.err) return key.err;
      auto vc = byte();
      if (vc.err) return vc.err;
      // The handler gets the value's code byte already consumed and must read or skip the rest of
      // the value itself; otherwise the next key would be read from the middle of it.
      if (Error e = field(key.value, vc.value, *this)) return e;
    }
    return {};
  }

 private:
  net::Conn& c_;
  bool started_ = false;
};

}  // namespace

std::string EncodeConnReq(const ConnReq& m) {
  // 0x82 is a map of two entries; the keys are written in a fixed order.
  std::string out = "\x82";
  putString(out, "act");
  putString(out, m.act);
  putString(out, "addr");
  putString(out, m.addr);
  return out;
}

std::string EncodeConnResp(const ConnResp& m) {
  std::string out = "\x82";
  putString(out, "code");
  putInt(out, m.code);
  putString(out, "msg");
  putString(out, m.msg);
  return out;
}

// Each message goes out as a single write of its whole encoding.
Error WriteConnReq(net::Conn& c, const ConnReq& m) { return c.write(EncodeConnReq(m)).err; }
Error WriteConnResp(net::Conn& c, const ConnResp& m) { return c.write(EncodeConnResp(m)).err; }

Result<ConnReq> ReadConnReq(net::Conn& c) {
  ConnReq m;
  Decoder d(c);
  Error e = d.map([&](const std::string& key, uint8_t code, Decoder& dec) -> Error {
    // Only act and addr are taken, as strings, binaries or nil; any other type under these keys
    // ends the read with an unexpected-code error. Other keys are skipped whatever their type.
    std::string* dst = key == "act" ? &m.act : key == "addr" ? &m.addr : nullptr;
    if (!dst) return dec.skip(code, 1);
    auto s = dec.string(code);
    if (s.err) return s.err;
    *dst = std::move(s.value);
    return {};
  });
  if (e) return e;
  return m;
}

Result<ConnResp> ReadConnResp(net::Conn& c) {
  ConnResp m;
  Decoder d(c);
  Error e = d.map([&](const std::string& key, uint8_t code, Decoder& dec) -> Error {
    // code accepts any integer form or nil, and msg any string, binary or nil.
    if (key == "code") {
      auto v = dec.integer(code);
      if (v.err) return v.err;
      m.code = v.value;
      return {};
    }
    if (key == "msg") {
      auto s = dec.string(code);
      if (s.err) return s.err;
      m.msg = std::move(s.value);
      return {};
    }
    return dec.skip(code, 1);
  });
  if (e) return e;
  return m;
}

}  // namespace tessaly::p2p
