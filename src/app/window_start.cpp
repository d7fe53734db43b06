#include "app/window_start.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/roles.h"
#include "bridge/bridge.h"
#include "core/logger.h"
#include "ui/desktop_calls.h"
#include "ui/window_module.h"

#ifndef TESSALY_WINDOW_MODULE_RELDIR
#define TESSALY_WINDOW_MODULE_RELDIR "../lib/tessaly"
#endif

namespace tessaly::app {

namespace {

Result<const ui::WindowModule*> loadWindowModule() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("window module: no path of the executable");
  const auto dir = exe.parent_path();
  std::string tried;
  std::vector<std::filesystem::path> paths{dir / ui::kWindowModuleFile,
                                           (dir / TESSALY_WINDOW_MODULE_RELDIR / ui::kWindowModuleFile).lexically_normal()};
#ifdef TESSALY_WINDOW_MODULE_BUILD_DIR
  paths.push_back(std::filesystem::path(TESSALY_WINDOW_MODULE_BUILD_DIR) / ui::kWindowModuleFile);
#endif
  for (const auto& path : paths) {
    if (access(path.c_str(), R_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // Its references to the rest of the assistant resolve in the executable.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Error(std::string("load window module: ") + dlerror());
    auto entry = reinterpret_cast<ui::WindowModuleEntry>(dlsym(handle, ui::kWindowModuleEntry));
    const ui::WindowModule* api = entry ? entry(ui::kWindowModuleVersion) : nullptr;
    if (!api) {
      dlclose(handle);
      return Error("window module " + path.string() + " does not offer interface version " +
                   std::to_string(ui::kWindowModuleVersion));
    }
    // Never unloaded: the window lives until the process ends.
    return api;
  }
  return Error("window module not found (" + tried + ")");
}

// Bridge answers go to the window.
class WindowAnswerPath : public bridge::AnswerPath {
 public:
  explicit WindowAnswerPath(ui::WindowAnswers& w) : w_(w) {}
  void invokeJsEvent(const std::string& id, const std::string& json) override { w_.invokeJsEvent(id, json); }
  void setBeforeExitFunc(std::function<void()> fn) override { w_.setBeforeExitFunc(std::move(fn)); }

 private:
  ui::WindowAnswers& w_;
};

class BridgePageCalls : public ui::PageCalls {
 public:
  explicit BridgePageCalls(std::shared_ptr<bridge::Dispatcher> d) : d_(std::move(d)) {}
  void call(const std::string& id, const std::string& cmd, const std::string& params) override {
    d_->dispatchAsync(id, cmd, params);
  }

 private:
  std::shared_ptr<bridge::Dispatcher> d_;
};

std::shared_ptr<ui::PageCalls> bridgeFor(ui::WindowAnswers& w) {
  // The window is never deleted: the dispatcher may answer through it to the end.
  auto d = std::make_shared<bridge::Dispatcher>(std::make_shared<WindowAnswerPath>(w));
  bridge::RegisterAllRows(*d);
  d->addRow({"quit", "no keys; closes the main window and ends the assistant (no answer)",
             [&w](bridge::Call&) { w.close(); }});
  d->addRow({"setCloseGuard", "active (bool), message, stay, leave: while active the close button asks with these texts",
             [&w](bridge::Call& c) {
               w.setCloseGuard(c.params().boolean({"active"}), c.params().str({"message"}), c.params().str({"stay"}),
                               c.params().str({"leave"}));
               c.reply(0, "", nullptr);
             }});
  return std::make_shared<BridgePageCalls>(std::move(d));
}

}  // namespace

int RunWindow(bool automation, const std::function<void()>& afterLoop) {
  auto m = loadWindowModule();
  if (!m.ok()) {
    logLine("no window:", m.err);
    afterLoop();
    return 1;
  }
  const ui::WindowModule& api = *m.value;
  api.loadWebEngine();
  if (automation) api.setAutomationMode(true);
  ui::SetDesktopCalls({api.readClipboardText, api.writeClipboardText, api.pickFile});
  int status = api.runUiWindow(TakeUiGuard, bridgeFor, afterLoop);
  ui::SetDesktopCalls({});
  return status;
}

}  // namespace tessaly::app
