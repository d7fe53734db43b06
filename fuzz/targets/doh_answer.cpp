// The DNS-over-HTTPS service's answer body: a JSON list of addresses.
#include "agent/name_resolution.h"
#include "harness/fuzz_target.h"

TESSALY_FUZZ_TARGET(doh_answer) {
  (void)tessaly::agent::DecodeDohAnswer(tessaly::fuzz::Bytes(data, size));
  return 0;
}
