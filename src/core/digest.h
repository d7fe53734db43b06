#pragma once
// MD5 digests and standard Base64 (padded).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly {

// 32 lower-case hex digits of the MD5 of the bytes.
std::string Md5sum(std::string_view bytes);
// Md5sum of a whole file, or the read error.
Result<std::string> Md5sumFile(const std::string& path);

class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(std::string_view bytes);
  std::string hexDigest();

 private:
  void* checksum_;
};

std::string Base64Encode(std::string_view bytes);
// Strict decoding: standard alphabet, "=" padding required; error otherwise.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tessaly
