// The yamux frame header.
#include "p2p/yamux_frame.h"

#include <cstdlib>

#include "harness/fuzz_target.h"

TESSALY_FUZZ_TARGET(yamux_frame) {
  using namespace tessaly::p2p::yamux;
  if (size < kHeaderSize) return 0;
  const Header h = DecodeHeader(data);
  // A decoded header encodes to the very bytes it came from.
  if (EncodeHeader(h) != std::string(tessaly::fuzz::Bytes(data, kHeaderSize))) std::abort();
  return 0;
}
