#pragma once
// A queue's spooler attributes and the copying of one queue's settings onto
// another.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace tessaly::printing {

// The accepted attribute bits (the page's numbers).
inline constexpr uint32_t kAttrDoCompleteFirst = 0x200;
inline constexpr uint32_t kAttrEnableBidi = 0x800;
inline constexpr uint32_t kAttrRawOnly = 0x1000;

// Any bit but the three above: false at once. Otherwise:
//  - DoCompleteFirst: CUPS always receives the whole job before printing it;
//    nothing to change either way.
//  - WorkOffline is always cleared: the queue is resumed (cupsenable).
//  - EnableBidi: the socket URI's SNMP back-channel; set gives
//    "socket://HOST:PORT", cleared "socket://HOST:PORT/?snmp=false". Other
//    device URIs stay as they are.
//  - RawOnly: a CUPS queue always sends the device its own language after
//    its driver's filters, which is what raw spooling gives; nothing to change.
// A failure logs "fail to set printer attr" and answers false.
bool SetPrinterAttribute(const std::string& printerName, uint32_t bits);

// Stores the source queue's default options (its PPD option defaults and the
// queue's own job defaults) into a new "settings.dat<digits>" file in the
// system temporary folder, then applies them to the target queue. The file
// stays. `quiet` changes nothing: nothing here ever asks the user.
Error ClonePrinterSettings(const std::string& fromPrinter, const std::string& toPrinter, bool quiet);

}  // namespace tessaly::printing
