#pragma once
// Registration functions of the command row groups. Each group lives in its
// own file next to this one; RegisterAllRows calls them all.
#include "bridge/bridge.h"

namespace tessaly::bridge {

void RegisterPlatformRows(Dispatcher& d);  // getLogs, getPlatformInfo
void RegisterHostRows(Dispatcher& d);      // saveImage, openBrowser, isReachable, pickOneValid*, downloadDriver, extractFile
void RegisterLanRows(Dispatcher& d);       // udpCmd, udpCmdRaw, udpDiscover, udpGetCurrentList
void RegisterWorkerRows(Dispatcher& d);    // runCmd, killProcess, sendCtrlToAgent
void RegisterPrinterRows(Dispatcher& d);   // printer, port, driver and spooler rows
void RegisterHotfixRows(Dispatcher& d);    // getHotFixList, uninstallHotFix, uninstallHotfixManually
void RegisterPrintRows(Dispatcher& d);     // printTestPage, printTestImage, getJobState
void RegisterDesktopRows(Dispatcher& d);   // getClipboard, writeClipboard, pickFile (need the GUI)
void RegisterAgentRows(Dispatcher& d);     // setAgent, removeAgent, listAgents, startAgent, stopAgent, agentState, ...
void RegisterRemoteToolRows(Dispatcher& d);  // runAgent, applyConfig, installAgent, ..., isProcessRunning

}  // namespace tessaly::bridge
