#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterDesktopRows(Dispatcher&) {}

}  // namespace tessaly::bridge
