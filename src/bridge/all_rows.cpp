#include "bridge/bridge.h"
#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterAllRows(Dispatcher& d) {
  RegisterPlatformRows(d);
}

}  // namespace tessaly::bridge
