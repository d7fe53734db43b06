#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterLanRows(Dispatcher&) {}

}  // namespace tessaly::bridge
