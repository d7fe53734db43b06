/*
 * Fills a Dispatcher with each area's command rows, one register call per area; a later row
 * reusing a name replaces the earlier one.
 */
#include "bridge/bridge.h"
#include "bridge/rows/rows.h"

namespace tessaly::bridge {

void RegisterAllRows(Dispatcher& d) {
  RegisterPlatformRows(d);
  RegisterHostRows(d);
  RegisterLanRows(d);
  RegisterWorkerRows(d);
  RegisterPrinterRows(d);
  RegisterHotfixRows(d);
  RegisterPrintRows(d);
  RegisterDesktopRows(d);
  RegisterAgentRows(d);
  RegisterRemoteToolRows(d);
}

}  // namespace tessaly::bridge
