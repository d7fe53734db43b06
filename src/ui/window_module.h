#pragma once
// The window's code (GTK, the web engine) is a shared module of its own that
// only the window role loads, so headless roles never map the GUI stack.
// The module resolves the rest of the assistant from the executable; the
// executable reaches the module only through this table.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ui/window_host.h"

namespace tessaly::ui {

inline constexpr int kWindowModuleVersion = 1;
inline constexpr const char* kWindowModuleFile = "libtessaly_window.so";
inline constexpr const char* kWindowModuleEntry = "tessaly_window_module";

struct WindowModule {
  int version;
  // Logs the web engine's version (the module-initialisation step).
  void (*loadWebEngine)();
  void (*setAutomationMode)(bool on);
  // The window part of the UI role on the main thread (see RunUiWindow).
  int (*runUiWindow)(const TakeGuardFn& takeGuard, const PageCallsFactory& pageCalls,
                     const std::function<void()>& afterLoop);
  Result<std::string> (*readClipboardText)();
  Error (*writeClipboardText)(const std::string& text);
  Result<std::string> (*pickFile)(const std::string& title, const std::vector<std::string>& patterns);
};

using WindowModuleEntry = const WindowModule* (*)(int version);

}  // namespace tessaly::ui
