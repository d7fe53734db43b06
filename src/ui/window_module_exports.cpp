// The one symbol the executable looks up in the window module.
#include "ui/clipboard.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/web_engine.h"
#include "ui/window_module.h"

// Hands out the function table only when the caller asks for exactly kWindowModuleVersion; any
// other version gets nullptr instead of a table laid out differently.
extern "C" __attribute__((visibility("default"))) const tessaly::ui::WindowModule* tessaly_window_module(int version) {
  using namespace tessaly::ui;
  // A function-local static, built on the first call, so the returned address stays valid for the
  // rest of the process.
  static const WindowModule table{
      .version = kWindowModuleVersion,
      .loadWebEngine = LoadWebEngineLibrary,
      .setAutomationMode = SetAutomationMode,
      .runUiWindow = RunUiWindow,
      .readClipboardText = ReadClipboardText,
      .writeClipboardText = WriteClipboardText,
      .pickFile = PickFile,
  };
  return version == kWindowModuleVersion ? &table : nullptr;
}
