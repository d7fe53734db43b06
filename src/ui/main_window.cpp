/*
 * TFormMain is the one main window. Create builds it from "main.ui" and wires its signals, then
 * OnFormCreate runs the start-up sequence: single-instance guard, caption, front-end address and
 * debug file, update check, size, bridge handler, web view, first load. loadFrontEnd checks the
 * address, allows its origin on the bridge and loads it. onLoadingFinish then switches between the
 * page and the hint panel, and Retry or the built-in button start another load. Calls from other
 * threads (close, showFront, setCloseGuard, invokeJsEvent, runJs) hop to the UI thread through
 * RunOnUiThread. RunUiWindow owns the GTK and UI-thread lifecycle around the loop.
 */
#include "ui/main_window.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>

#include "core/build_identity.h"
#include "core/event.h"
#include "core/lang.h"
#include "core/logger.h"
#include "core/task.h"
#include "ui/app_icon.h"
#include "ui/front_address.h"
#include "ui/front_origin.h"
#include "ui/layout.h"
#include "ui/progress_window.h"
#include "ui/ui_thread.h"
#include "ui/update_flow.h"
#include "ui/web_engine.h"

namespace tessaly::ui {

namespace {

// Set by Create before the layout loads; PickFile finds the parent window through Instance().
TFormMain*& instance() {
  static TFormMain* w = nullptr;
  return w;
}

std::string threadIdText(std::thread::id id) {
  std::ostringstream os;
  os << id;
  return os.str();
}

// Replaces only the first match: "A %s %s" with "1" gives "A 1 %s".
std::string replaceFirst(std::string text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

// C callbacks for GTK signals. Each casts the user data back to the TFormMain that Create passed
// in and forwards to its method.
struct MainWindowSignals {
  static void onDestroy(GtkWidget*, gpointer data) { static_cast<TFormMain*>(data)->OnFormDestroy(); }
  static void onRetry(GtkButton*, gpointer data) { static_cast<TFormMain*>(data)->OnButtonRetryClick(); }
  static void onBuiltIn(GtkButton*, gpointer data) { static_cast<TFormMain*>(data)->OnButtonBuiltInClick(); }
  // Returning TRUE keeps the window open while the close question is asked.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<TFormMain*>(data)->onDeleteEvent() ? TRUE : FALSE;
  }
  static void onPanelWebAllocate(GtkWidget*, GdkRectangle*, gpointer data) {
    static_cast<TFormMain*>(data)->OnPanelWebResize();
  }
  static void onDpiNotify(GObject*, GParamSpec*, gpointer data) { static_cast<TFormMain*>(data)->onDpiChanged(); }
};

TFormMain* TFormMain::Instance() { return instance(); }

// The page-calls factory gets the window before its widgets exist. Create returns nullptr when any
// of the six layout widgets is missing, and OnFormCreate then never runs.
TFormMain* TFormMain::Create(TakeGuardFn takeGuard, const PageCallsFactory& pageCalls) {
  auto* w = new TFormMain();  // lives as long as the process
  instance() = w;
  // The handler answers through this window, which is never deleted.
  if (pageCalls) w->pageCalls_ = pageCalls(*w);

  InstallLayoutStyles();
  w->builder_ = LoadLayout("main.ui");
  w->window_ = LayoutWidget(w->builder_, "FormMain");
  w->panelWeb_ = LayoutWidget(w->builder_, "PanelWeb");
  w->panelHint_ = LayoutWidget(w->builder_, "PanelHint");
  w->buttonRetry_ = LayoutWidget(w->builder_, "ButtonRetry");
  w->labelHint_ = LayoutWidget(w->builder_, "LabelHint");
  w->buttonBuiltIn_ = LayoutWidget(w->builder_, "ButtonBuiltIn");
  if (!w->window_ || !w->panelWeb_ || !w->panelHint_ || !w->buttonRetry_ || !w->labelHint_ || !w->buttonBuiltIn_)
    return nullptr;
  // Design sizes of the hint panel, scaled like the window's.
  gtk_box_set_spacing(GTK_BOX(w->panelHint_), FromDesign(gtk_box_get_spacing(GTK_BOX(w->panelHint_))));
  // Only widths are scaled; -1 keeps each button's natural height.
  gint minWidth = 0;
  gtk_widget_get_size_request(w->buttonRetry_, &minWidth, nullptr);
  gtk_widget_set_size_request(w->buttonRetry_, FromDesign(minWidth), -1);
  gtk_widget_get_size_request(w->buttonBuiltIn_, &minWidth, nullptr);
  gtk_widget_set_size_request(w->buttonBuiltIn_, FromDesign(minWidth), -1);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(MainWindowSignals::onDestroy), w);
  g_signal_connect(w->buttonRetry_, "clicked", G_CALLBACK(MainWindowSignals::onRetry), w);
  g_signal_connect(w->buttonBuiltIn_, "clicked", G_CALLBACK(MainWindowSignals::onBuiltIn), w);
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(MainWindowSignals::onDelete), w);
  g_signal_connect(w->panelWeb_, "size-allocate", G_CALLBACK(MainWindowSignals::onPanelWebAllocate), w);
  w->OnFormCreate(takeGuard);
  return w;
}

void TFormMain::OnFormCreate(const TakeGuardFn& takeGuard) {
  // 1. One assistant per user session; a second start brings us forward.
  if (takeGuard) {
    // takeGuard returns false when another assistant holds the session. The callback runs when a
    // later start signals us, and brings this window forward.
    bool goOn = takeGuard([this](const std::string& text) {
      logLine("bring to front", text);
      showFront();
    });
    if (!goOn) {
      // The loop is not running yet: close as soon as it is.
      g_idle_add(
          [](gpointer data) -> gboolean {
            static_cast<TFormMain*>(data)->close();
            return G_SOURCE_REMOVE;
          },
          this);
      return;
    }
  }

  // 2.-4. Caption, UI thread, hint panel in its loading state.
  gtk_window_set_title(GTK_WINDOW(window_), replaceFirst(Tr("打印Marlin安装向导 %s"), "%s", VERSION).c_str());
  // Recorded so that OnFormDestroy frees the view only on this thread.
  fields_.mainThreadId = std::this_thread::get_id();
  logLine("OnFormCreate at thread:", threadIdText(fields_.mainThreadId));
  gtk_widget_hide(panelWeb_);
  gtk_widget_hide(buttonRetry_);
  gtk_widget_hide(buttonBuiltIn_);
  gtk_button_set_label(GTK_BUTTON(buttonRetry_), Tr("重试").c_str());
  gtk_button_set_label(GTK_BUTTON(buttonBuiltIn_), Tr("打开内置前端").c_str());
  gtk_label_set_text(GTK_LABEL(labelHint_), Tr("载入中...").c_str());

  // 5. Debug file. Only the configured front end (and a debug address)
  // may call the bridge, each once it passed its check (a debug address:
  // in loadFrontEnd, when its listener is known).
  frontEndUrl_ = FrontEndAddress();
  // The configured origin is allowed before readWebDebugFile may replace frontEndUrl_, so it stays
  // allowed alongside a debug address.
  if (CheckConfiguredFrontEnd(frontEndUrl_) == FrontEndAccess::Trusted) bridgeOrigins_->Allow(frontEndUrl_);
  readWebDebugFile();

  // 6. Update check in the background.
  goTask("updateCheck", [this] { onFirstLoaded(*this); });

  // 7.-8. Size for the display, centred.
  int width = FromDesign(800), height = FromDesign(600);
  gint dw = 0, dh = 0;
  gtk_window_get_default_size(GTK_WINDOW(window_), &dw, &dh);
  if (dw > 0 && dh > 0) width = FromDesign(dw), height = FromDesign(dh);
  float scale = getDpiScale();
  if (scale != 1.0f) {
    double w = width * static_cast<double>(scale), h = height * static_cast<double>(scale);
    logLine("resize windows due to dpi", scale, w, h);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  // 9. The bridge's slot before the view exists.
  std::weak_ptr<PageCalls> weak = pageCalls_;
  // The handler holds only a weak reference, so calls that arrive after pageCalls_ is released are
  // dropped.
  SetExternalCallHandler([weak](const std::string& id, const std::string& cmd, const std::string& params) {
    if (auto p = weak.lock()) p->call(id, cmd, params);
  });

  // 10.-12. The view.
  fields_.web = NewWebView(panelWeb_);
  fields_.web->SetBridgeOrigins(bridgeOrigins_);
  // Returns nullptr once the view is gone or invalid.
  SetAutomationViewProvider([this]() -> WebKitWebView* {
    return fields_.web && fields_.web->IsValid() ? fields_.web->handle() : nullptr;
  });
  // A WebDriver session ends by closing its browsing context: the assistant
  // then ends as if its window were closed.
  if (AutomationMode()) fields_.web->OnClose = [this](TWebView&) { close(); };
  if (scale != 1.0f) {
    logLine("set scale for webview", scale);
    fields_.web->SetZoomFactor(scale);
  }
  fields_.web->Show(true);

  // 13.-15. Events.
  if (fields_.isWebDebug) {
    fields_.web->OnURLChanged = [](TWebView&, const std::string& url) { logLine("OnURLChanged:", url); };
    fields_.web->OnDocumentReady = [](TWebView&) { logLine("OnDocumentReady"); };
  }
  // Both real loads and the refusal in loadFrontEnd end here.
  fields_.web->OnLoadingFinish = [this](TWebView&, const std::string& url, int result, const std::string& reason) {
    onLoadingFinish(url, result, reason);
  };
  if (fields_.isWebDebug) fields_.web->ShowDevtools();

  // 16.-17. Load.
  loadFrontEnd();

  // 18. Display changes re-zoom the page.
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(MainWindowSignals::onDpiNotify), this);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(MainWindowSignals::onDpiNotify), this);
  gtk_widget_show(window_);
}

// Empty TcpTables mean only the scheme and host are screened here. Listener ownership is checked
// in loadFrontEnd with fresh tables on every load, including retries. A readable file without a
// url keeps the configured address but still turns on debug logging and devtools.
void TFormMain::readWebDebugFile() {
  WebDebugFile f = ReadWebDebugFile();
  if (!f.readable) return;
  fields_.isWebDebug = true;
  if (f.url.empty()) return;
  if (CheckDebugFrontEnd(f.url, TcpTables{}) == FrontEndAccess::DebugNotLoopback) {
    logLine("webdebug url refused: plain http only on loopback:", f.url);
    return;
  }
  logLine("webdebug url:", f.url);
  frontEndUrl_ = f.url;
  frontEndIsDebug_ = true;
}

void TFormMain::loadFrontEnd() {
  // Lang is set to the single value "en", so repeated loads do not pile up lang values.
  if (Lang() == "en") frontEndUrl_ = WithEnglishQuery(frontEndUrl_);
  FrontEndAccess access =
      frontEndIsDebug_ ? CheckDebugFrontEnd(frontEndUrl_, ReadTcpTables()) : CheckConfiguredFrontEnd(frontEndUrl_);
  switch (access) {
    case FrontEndAccess::Trusted:
      if (frontEndIsDebug_ && g_str_has_prefix(frontEndUrl_.c_str(), "http:"))
        logLine("web debug address on loopback, its listening socket is this user's:", OriginOf(frontEndUrl_));
      bridgeOrigins_->Allow(frontEndUrl_);
      break;
    case FrontEndAccess::NeedsHttps:
      logLine("front end address refused: it must use https (setting webBaseUrl):", OriginOf(frontEndUrl_));
      return showNeedsHttps();
    case FrontEndAccess::DebugListenerNotOurs: {
      // Another user may be listening there: nothing is asked of it. A
      // failed load, so Retry checks again (the server may come up).
      std::string why = "no listening socket of this user at " + OriginOf(frontEndUrl_);
      logLine("web debug address refused:", why);
      // A failed load, so the hint panel and Retry appear without contacting the address.
      return onLoadingFinish(frontEndUrl_, kLoadingFailed, why);
    }
    // Both still load the address, but its origin is not added to the bridge origins.
    case FrontEndAccess::Untrusted:
    case FrontEndAccess::DebugNotLoopback:
      break;
  }
  // Trusted addresses fall through to here as well.
  if (fields_.web) fields_.web->LoadURL(frontEndUrl_);
}

// Retry stays hidden; only the built-in front end is offered.
void TFormMain::showNeedsHttps() {
  gtk_label_set_text(GTK_LABEL(labelHint_), Tr("前端地址必须使用 https（设置 webBaseUrl）").c_str());
  gtk_widget_hide(buttonRetry_);
  gtk_widget_hide(panelWeb_);
  gtk_widget_show(buttonBuiltIn_);
  gtk_widget_show(panelHint_);
  gtk_widget_grab_focus(buttonBuiltIn_);
}

void TFormMain::OnButtonBuiltInClick() {
  gtk_widget_hide(buttonBuiltIn_);
  gtk_label_set_text(GTK_LABEL(labelHint_), Tr("载入中...").c_str());
  // The built-in address uses kWebScheme; clearing frontEndIsDebug_ makes loadFrontEnd apply the
  // configured-address check to it.
  frontEndUrl_ = FormFrontEndAddress(std::string(kWebScheme) + "://app");
  frontEndIsDebug_ = false;
  logLine("built-in front end chosen");
  loadFrontEnd();
}

// Success shows the page and hides the hint. Any other result shows the connection hint with Retry
// and hides the page.
void TFormMain::onLoadingFinish(const std::string& url, int result, const std::string& reason) {
  if (fields_.isWebDebug) logLine("OnLoadingFinish", url, ", result:", result, ", failedReason:", reason);
  if (result == kLoadingSucceeded) {
    gtk_widget_hide(buttonRetry_);
    gtk_widget_hide(buttonBuiltIn_);
    gtk_widget_hide(panelHint_);
    gtk_widget_show(panelWeb_);
    // Keys go to the page at once.
    if (fields_.web && fields_.web->IsValid()) gtk_widget_grab_focus(GTK_WIDGET(fields_.web->handle()));
    return;
  }
  logLine("OnLoadingFinish", ", result:", result, ", failedReason:", reason);
  gtk_label_set_text(GTK_LABEL(labelHint_), Tr("连接失败，请检查电脑是否能正常上网").c_str());
  gtk_widget_hide(buttonBuiltIn_);
  gtk_widget_show(buttonRetry_);
  gtk_widget_show(panelHint_);
  gtk_widget_hide(panelWeb_);
  // Enter retries, without hunting for the mouse.
  gtk_widget_grab_focus(buttonRetry_);
}

void TFormMain::OnButtonRetryClick() {
  gtk_widget_hide(panelWeb_);
  gtk_widget_hide(buttonRetry_);
  gtk_label_set_text(GTK_LABEL(labelHint_), Tr("载入中...").c_str());
  readWebDebugFile();
  loadFrontEnd();
}

// Returns true to keep the window. The question is asked only while the guard is active; a second
// close request raises the dialog already open instead of opening another.
bool TFormMain::onDeleteEvent() {
  if (!closeGuard_.active) return false;  // closes as always
  if (closeDialog_) {
    gtk_window_present(GTK_WINDOW(closeDialog_));
    return true;
  }
  // Labels are shown as given, never as markup or mnemonics.
  auto label = [](std::string t) {
    std::string out;
    // "a_b" becomes "a__b", so GTK shows the underscore instead of treating it as a mnemonic
    // marker.
    for (char ch : t) out += ch == '_' ? std::string("__") : std::string(1, ch);
    return out;
  };
  closeDialog_ = gtk_message_dialog_new(GTK_WINDOW(window_),
                                        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", closeGuard_.message.c_str());
  gtk_window_set_title(GTK_WINDOW(closeDialog_), Tr("提示").c_str());
  gtk_dialog_add_button(GTK_DIALOG(closeDialog_), label(closeGuard_.stay).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(closeDialog_), label(closeGuard_.leave).c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(closeDialog_), GTK_RESPONSE_CANCEL);
  g_signal_connect(closeDialog_, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* w = static_cast<TFormMain*>(data);
                     // The pointer is cleared before the dialog is destroyed, so the next close
                     // request builds a new question.
                     w->closeDialog_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     logLine("close question answered", response == GTK_RESPONSE_ACCEPT ? "leave" : "stay");
                     // Leaving destroys the main window, which runs OnFormDestroy and ends the
                     // loop.
                     if (response == GTK_RESPONSE_ACCEPT && !w->destroyed_ && w->window_)
                       gtk_widget_destroy(w->window_);
                   }),
                   this);
  logLine("close question shown");
  gtk_widget_show(closeDialog_);
  return true;
}

void TFormMain::setCloseGuard(bool active, std::string message, std::string stay, std::string leave) {
  // Plain texts of bounded size; the dialog shows them as they are.
  auto text = [](std::string t, const char* fallback) {
    // Texts are cut to 2000 bytes. An empty stay or leave text falls back to the translated
    // default.
    if (t.size() > 2000) t.resize(2000);
    return t.empty() ? Tr(fallback) : t;
  };
  CloseGuard g{active, text(std::move(message), ""), text(std::move(stay), "留下"), text(std::move(leave), "离开")};
  // g is captured by reference, which relies on RunOnUiThread having run the lambda by the time it
  // returns.
  RunOnUiThread([this, &g] { closeGuard_ = std::move(g); });
}

void TFormMain::OnPanelWebResize() {
  if (!fields_.web || !fields_.web->IsValid()) return;
  gint w = 0, h = 0;
  // The view is sized from the whole window's size, not the panel's allocation.
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  fields_.web->MoveWindow(0, 0, w, h);
}

void TFormMain::onDpiChanged() {
  float scale = getDpiScale();
  logLine("DPI scale changed", scale);
  logLine("set scale for webview", scale);
  if (fields_.web) fields_.web->SetZoomFactor(scale);
}

float TFormMain::getDpiScale() const {
  // GTK scales whole pixels (the window's scale factor) by itself, for the
  // window and the page alike; the font DPI is what a fractional desktop
  // setting (150 % = 144) changes, and what we scale by.
  gint xftDpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
  if (xftDpi <= 0) return 1.0f;
  // gtk-xft-dpi is in 1/1024 dots per inch: 147456 / 1024 = 144, and 144 / 96 gives a scale of
  // 1.5. An unset value of -1 gives 1.0.
  return static_cast<float>(xftDpi / 1024.0 / 96.0);
}

void TFormMain::OnFormDestroy() {
  // Set first so that close and showFront work queued after this does nothing.
  destroyed_ = true;
  std::function<void()> before;
  {
    // Moved out so the exit function runs at most once.
    before = std::move(fields_.beforeExitFunc);
    fields_.beforeExitFunc = nullptr;
  }
  if (before) before();
  if (fields_.web) {
    if (std::this_thread::get_id() == fields_.mainThreadId) {
      fields_.web->Free();
    } else {
      logLine("Can not call free for miniblink due to non-main threadId", threadIdText(std::this_thread::get_id()));
    }
  }
  // The check skips gtk_main_quit when no loop is running.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void TFormMain::close() {
  // Any thread may call this; a window already destroyed is left alone.
  RunOnUiThread([this] {
    if (!destroyed_ && window_) gtk_widget_destroy(window_);
  });
}

void TFormMain::showFront() {
  RunOnUiThread([this] {
    if (destroyed_ || !window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(window_);
  });
}

void TFormMain::setBeforeExitFunc(std::function<void()> fn) {
  // fn is captured by reference, which relies on RunOnUiThread having run the lambda before it
  // returns.
  RunOnUiThread([this, &fn] { fields_.beforeExitFunc = std::move(fn); });
}

void TFormMain::invokeJsEvent(const std::string& id, const std::string& json) {
  // Answers go to the front end only: whether the document on show is the
  // front end is decided in that document as the answer reaches it, not by
  // the address of a load that may be under way.
  waitOnUiThread([&](const std::shared_ptr<Event>& ran) {
    // Without a view the wait is released at once and the answer is lost.
    if (!fields_.web || !fields_.web->IsValid()) return ran->set();
    // The event is set on delivery and on refusal alike, so the caller never waits for an answer
    // that was dropped.
    fields_.web->DeliverAnswer(id, json, [ran, id](bool delivered, const std::string& why) {
      if (!delivered) logLine("answer dropped", id, ":", why);
      ran->set();
    });
  });
}

void TFormMain::runJs(const std::string& script) {
  waitOnUiThread([&](const std::shared_ptr<Event>& ran) {
    if (!fields_.web || !fields_.web->IsValid()) return ran->set();
    fields_.web->RunJS(script, [ran] { ran->set(); });
  });
}

// Runs fn on the UI thread and blocks the caller until fn's done event is set. It returns at once
// on a RunOnUiThread error or when called on the UI thread, where waiting would stop the loop that
// must set the event.
void TFormMain::waitOnUiThread(const std::function<void(const std::shared_ptr<Event>& done)>& fn) {
  auto ran = std::make_shared<Event>();
  Error e = RunOnUiThread([&] { fn(ran); });
  if (e || IsUiThread()) return;
  // The page runs the script in its own process; wait for it, but never
  // past the end of the message loop.
  while (!ran->waitFor(std::chrono::milliseconds(200)))
    if (!UiThreadRunning()) return;
}

// Returns 1 when there is no display or the layout is missing, and 0 after a normal loop. On each
// path the UI thread is shut down before afterLoop runs.
int RunUiWindow(const TakeGuardFn& takeGuard, const PageCallsFactory& pageCalls,
                const std::function<void()>& afterLoop) {
  AcquireUiThread();
  if (!gtk_init_check(nullptr, nullptr)) {
    logLine("gtk init fail: no display");
    ShutdownUiThread();
    afterLoop();
    return 1;
  }
  g_set_application_name("FormMain");
  SetDefaultAppIcon();
  InitializeEx();
  int status = 0;
  if (TFormMain* w = TFormMain::Create(takeGuard, pageCalls)) {
    // The progress window is created over the main window before the loop starts.
    TFormProgress::Create(GTK_WINDOW(w->window()));
    gtk_main();
  } else {
    logLine("main window layout missing");
    status = 1;
  }
  ShutdownUiThread();
  afterLoop();
  Finalize();
  return status;
}

}  // namespace tessaly::ui
