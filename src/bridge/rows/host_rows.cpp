#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterHostRows(Dispatcher&) {}

}  // namespace tessaly::bridge
