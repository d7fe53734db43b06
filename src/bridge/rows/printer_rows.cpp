#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterPrinterRows(Dispatcher&) {}

}  // namespace tessaly::bridge
