#pragma once
// TFormMain: the assistant's window. Its client area is the web view
// (PanelWeb) or the hint panel (PanelHint: loading, or the failure text with
// ButtonRetry). It is the answer path of the page's calls: answers run as
// hook scripts in the page through the one UI-thread hand-over.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/event.h"
#include "ui/bridge_origin.h"
#include "ui/web_view.h"
#include "ui/window_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;

namespace tessaly::ui {

struct TFormMainFields {
  std::unique_ptr<TWebView> web;
  std::thread::id mainThreadId;
  std::function<void()> beforeExitFunc;
  bool isWebDebug = false;
};

class TFormMain : public WindowAnswers {
 public:
  // Builds the window from its layout, the page's call handler with
  // `pageCalls`, and runs OnFormCreate. The window lives for the rest of the
  // process (answers may still be on their way).
  static TFormMain* Create(TakeGuardFn takeGuard, const PageCallsFactory& pageCalls);
  // The one main window, or nullptr before Create.
  static TFormMain* Instance();

  // Answers go to the page as window.customEventHook(id, json).
  void invokeJsEvent(const std::string& id, const std::string& json) override;
  // Runs a script in the page on the UI thread; returns when it has run
  // (or the loop has ended).
  void runJs(const std::string& script);

  // Brings the window to the front (any thread).
  void showFront();
  // Closes the window on the UI thread; the message loop then ends.
  void close() override;
  // Runs once when the window is destroyed (arm from any thread).
  void setBeforeExitFunc(std::function<void()> fn) override;

  float getDpiScale() const;
  GtkWidget* window() const { return window_; }
  // Arms or clears the close question (any thread).
  void setCloseGuard(bool active, std::string message, std::string stay, std::string leave) override;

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
  std::shared_ptr<PageCalls> pageCalls_;
  // The configured front end (and in web debug mode the debug address).
  std::shared_ptr<BridgeOriginPolicy> bridgeOrigins_ = std::make_shared<BridgeOriginPolicy>();
  bool destroyed_ = false;
  friend struct MainWindowSignals;
};

// The window part of the UI role, on the main thread: the UI thread takes
// the main context, GTK and the engine start, the main window (taking the
// guard with `takeGuard`, its page's calls handled by what `pageCalls` builds) and the hidden progress window are created, and
// the message loop runs until the main window closes; then `afterLoop`
// runs and the engine is finalised. Returns the exit status (1 without a
// display).
int RunUiWindow(const TakeGuardFn& takeGuard, const PageCallsFactory& pageCalls,
                const std::function<void()>& afterLoop);

}  // namespace tessaly::ui
