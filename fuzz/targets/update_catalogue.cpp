// The update catalogue's answer: the builds on offer, then the choice
// among them and the text shown to the user.
#include "harness/fuzz_target.h"
#include "update/updater.h"

TESSALY_FUZZ_TARGET(update_catalogue) {
  using namespace tessaly::update;
  CloudVersionInfo info = DecodeCloudVersionInfo(tessaly::fuzz::Bytes(data, size));
  for (const char* local : {"1.3.1.0", "", "v1.3.1"}) {
    auto kept = FilterVersion(local, "0123456789abcdef0123456789ABCDEF", info.list);
    (void)GetLatestVersion(local, "0123456789abcdef0123456789ABCDEF", info.list);
    (void)makeUpdateDesc(kept);
  }
  return 0;
}
