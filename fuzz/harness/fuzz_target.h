#pragma once
// One decoder's fuzz entry, written once and used twice: built with
// TESSALY_FUZZ_MAIN it is the program's LLVMFuzzerTestOneInput (libFuzzer);
// otherwise it is registered by name, so that the unit tests replay the seed
// and regression inputs through the very same body.
//
//   TESSALY_FUZZ_TARGET(stun_msg) { ...data, size...; return 0; }
//
// A body must not touch the network or start programs, and must treat any
// exception out of product code as a fault (it is not caught here).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tessaly::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

inline std::map<std::string, Entry>& Targets() {
  static std::map<std::string, Entry> targets;
  return targets;
}

inline bool Register(const char* name, Entry entry) {
  Targets()[name] = entry;
  return true;
}

inline std::string_view Bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace tessaly::fuzz

#ifdef TESSALY_FUZZ_MAIN
#define TESSALY_FUZZ_TARGET(name)                                                                                \
  static int tessalyFuzzOne(const uint8_t* data, size_t size);                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tessalyFuzzOne(data, size); } \
  static int tessalyFuzzOne(const uint8_t* data, size_t size)
#else
#define TESSALY_FUZZ_TARGET(name)                                                                              \
  static int tessalyFuzzOne(const uint8_t* data, size_t size);                                                 \
  [[maybe_unused]] static const bool tessalyFuzzRegistered = ::tessaly::fuzz::Register(#name, tessalyFuzzOne); \
  static int tessalyFuzzOne(const uint8_t* data, size_t size)
#endif
