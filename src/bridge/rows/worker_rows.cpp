#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterWorkerRows(Dispatcher&) {}

}  // namespace tessaly::bridge
