#pragma once
// TFormMain: the assistant's window. Its client area is the web view
// (PanelWeb) or the hint panel (PanelHint: loading, or the failure text with
// ButtonRetry). It is the bridge's answer path: answers run as hook scripts
// in the page through the one UI-thread hand-over.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "core/error.h"
#include "core/event.h"
#include "ui/bridge_origin.h"
#include "ui/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;

namespace tessaly::ui {

// Takes the single-instance guard (logging its outcome); `onShow` runs on
// the guard's task with the received text when a newer instance starts.
// False when another instance runs: this one closes down.
using TakeGuardFn = std::function<bool(std::function<void(const std::string&)> onShow)>;

struct TFormMainFields {
  std::unique_ptr<TWebView> web;
  std::thread::id mainThreadId;
  std::function<void()> beforeExitFunc;
  bool isWebDebug = false;
};

class TFormMain : public bridge::AnswerPath {
 public:
  // Builds the window from its layout and runs OnFormCreate. The window lives
  // for the rest of the process (answers may still be on their way).
  static TFormMain* Create(TakeGuardFn takeGuard);
  // The one main window, or nullptr before Create.
  static TFormMain* Instance();

  // Bridge: answers go to the page as window.customEventHook(id, json).
  void invokeJsEvent(const std::string& id, const std::string& json) override;
  // Runs a script in the page on the UI thread; returns when it has run
  // (or the loop has ended).
  void runJs(const std::string& script);

  // Brings the window to the front (any thread).
  void showFront();
  // Closes the window on the UI thread; the message loop then ends.
  void close();
  // Runs once when the window is destroyed (arm from any thread).
  void setBeforeExitFunc(std::function<void()> fn) override;

  float getDpiScale() const;
  GtkWidget* window() const { return window_; }
  bridge::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  TFormMain() = default;
  void OnFormCreate(const TakeGuardFn& takeGuard);
  void OnFormDestroy();
  void OnButtonRetryClick();
  void OnPanelWebResize();
  void onDpiChanged();
  void onLoadingFinish(const std::string& url, int result, const std::string& reason);
  void readWebDebugFile();
  void loadFrontEnd();
  void showNeedsHttps();
  void OnButtonBuiltInClick();
  // The window's close button: asks first while the page set a close guard.
  bool onDeleteEvent();
  void setCloseGuard(bridge::Call& c);
  void waitOnUiThread(const std::function<void(const std::shared_ptr<Event>& done)>& fn);

  GtkBuilder* builder_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* panelWeb_ = nullptr;
  GtkWidget* panelHint_ = nullptr;
  GtkWidget* buttonRetry_ = nullptr;
  GtkWidget* labelHint_ = nullptr;
  GtkWidget* buttonBuiltIn_ = nullptr;
  TFormMainFields fields_;
  std::string frontEndUrl_;
  // frontEndUrl_ came from the web debug file.
  bool frontEndIsDebug_ = false;
  // While active, the close button asks with these texts (UI thread only).
  struct CloseGuard {
    bool active = false;
    std::string message, stay, leave;
  } closeGuard_;
  GtkWidget* closeDialog_ = nullptr;
  std::shared_ptr<bridge::Dispatcher> dispatcher_;
  // The configured front end (and in web debug mode the debug address).
  std::shared_ptr<BridgeOriginPolicy> bridgeOrigins_ = std::make_shared<BridgeOriginPolicy>();
  bool destroyed_ = false;
  friend struct MainWindowSignals;
};

// The window part of the UI role, on the main thread: the UI thread takes
// the main context, GTK and the engine start, the main window (taking the
// guard with `takeGuard`) and the hidden progress window are created, and
// the message loop runs until the main window closes; then `afterLoop`
// runs and the engine is finalised. Returns the exit status (1 without a
// display).
int RunUiWindow(const TakeGuardFn& takeGuard, const std::function<void()>& afterLoop);

}  // namespace tessaly::ui
