// The box's own HTTP API: every answer body is an envelope {code, msg, data};
// the login answer carries the token in its data.
#include "harness/fuzz_target.h"
#include "host/request.h"
#include "lan/device_api.h"

TESSALY_FUZZ_TARGET(box_api_answer) {
  std::string body(tessaly::fuzz::Bytes(data, size));
  tessaly::RequestResult r = tessaly::DecodeApiAnswer(body);
  // Rows hand the data to the page.
  if (!r.err) (void)tessaly::dumpJson(r.data);
  (void)tessaly::lan::TokenOfLoginAnswer(body);
  return 0;
}
