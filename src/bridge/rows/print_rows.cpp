#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterPrintRows(Dispatcher&) {}

}  // namespace tessaly::bridge
