#pragma once
// Registration functions of the command row groups. Each group lives in its
// own file next to this one; RegisterAllRows calls them all.
#include "bridge/bridge.h"

namespace tessaly::bridge {

void RegisterPlatformRows(Dispatcher& d);

}  // namespace tessaly::bridge
