#include "ui/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/json_util.h"
#include "core/logger.h"
#include "core/script_text.h"
#include "core/task.h"
#include "host/desktop.h"
#include "ui/bridge_origin.h"
#include "ui/front_origin.h"
#include "ui/web_engine.h"

namespace tessaly::ui {

namespace {

// Our scripts and message handlers live in a script world of their own:
// page scripts cannot see the handlers nor change what our scripts read
// (location, the event listener), so a message tells truly which page sent it.
constexpr const char* kScriptWorld = "tessaly";

// externalCall is a page global of the top frame only; it hands the call to
// our world as an event on the document and returns undefined at once. The
// helpers are captured so that a page replacing them cannot bend the call.
// Answers come back the other way: our world, having checked the document's
// origin, sends [id, json] as an event, and the shim here hands it to the
// page's customEventHook (which only the page's own world can call).
constexpr const char* kExternalCallScript = R"JS(
(function () {
  var doc = document, dispatch = EventTarget.prototype.dispatchEvent, CE = CustomEvent;
  var S = String, stringify = JSON.stringify, parse = JSON.parse;
  window.externalCall = function (id, cmd, params) {
    var call = stringify([S(id), S(cmd), (params === undefined || params === null) ? null : S(params)]);
    dispatch.call(doc, new CE('tessaly-external-call', {detail: call}));
    return undefined;
  };
  doc.addEventListener('tessaly-answer', function (e) {
    if (e.target !== doc || typeof e.detail !== 'string') return;
    var a = parse(e.detail);
    if (typeof window.customEventHook === 'function') window.customEventHook(a[0], a[1]);
  }, true);
})();
)JS";

// Our world, per answer: delivers only into a document of the front end's
// origins; the caller learns what happened from the result text.
constexpr const char* kAnswerScript = R"JS(
(function (id, json, origins) {
  var o = String(location.origin);
  if (!o || o === 'null') o = String(location.protocol) + '//' + String(location.host);
  if (origins.indexOf(o.toLowerCase()) < 0) return 'foreign ' + o;
  document.dispatchEvent(new CustomEvent('tessaly-answer', {detail: JSON.stringify([id, json])}));
  return 'delivered';
})
)JS";

// Our world, top frame only: the call goes to the host with the address of
// the page that made it. Frames cannot reach the top document unless they
// share its origin.
constexpr const char* kCallRelayScript = R"JS(
(function () {
  var handler = window.webkit.messageHandlers.tessalyExternalCall;
  document.addEventListener('tessaly-external-call', function (e) {
    if (typeof e.detail === 'string') handler.postMessage({call: e.detail, href: String(location.href)});
  }, true);
})();
)JS";

// Our world, every frame: the engine refuses local files to web pages before
// asking us; catch the link first so the refusal is ours and shows.
constexpr const char* kFileLinkScript = R"JS(
(function () {
  var fileRequests = window.webkit.messageHandlers.tessalyFileRequest;
  document.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (a && /^file:/i.test(a.href)) {
      e.preventDefault();
      fileRequests.postMessage(String(a.href));
    }
  }, true);
})();
)JS";

constexpr const char* kDocumentReadyScript = "window.webkit.messageHandlers.tessalyDocumentReady.postMessage(null);";

// An address for the log: its scheme and place, never a script or data.
std::string shortUrl(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return "(no address)";
  std::string scheme = url.substr(0, colon);
  if (url.compare(colon, 3, "://") != 0) return scheme + ":";
  return url.substr(0, std::min(url.find_first_of("?#"), size_t{200}));
}

bool isFileUrl(const char* uri) { return uri && g_ascii_strncasecmp(uri, "file://", 7) == 0; }

void ignoreFileUrl() {
  // Standard output, not the log: a page may try this often.
  std::fputs("ignore file://\n", stdout);
  std::fflush(stdout);
}

// A response WebKit would save as a file instead of showing it.
bool becomesDownload(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

const char* terminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "web process exceeded its memory limit";
    default:
      return "web process ended";
  }
}

std::string propertyText(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && !jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
    char* s = jsc_value_to_string(v);
    if (s) out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

struct ViewSignals {
  static void onExternalCall(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    JSCValue* msg = webkit_javascript_result_get_js_value(result);
    if (!w || !w->view_ || !msg || !jsc_value_is_object(msg)) return;
    auto call = parseJson(propertyText(msg, "call"));
    if (call.err || !call.value.is_array() || call.value.size() != 3) return;
    auto text = [&](size_t i) { return call.value[i].is_string() ? call.value[i].get<std::string>() : std::string(); };
    std::string sender = propertyText(msg, "href");
    const char* shown = webkit_web_view_get_uri(w->view_);
    std::string view = shown ? shown : "";
    bool senderAllowed = w->bridgeOrigins_ && w->bridgeOrigins_->AllowsOrigin(sender);
    if (!senderAllowed || !w->bridgeOrigins_->AllowsOrigin(view)) {
      // Nothing is started and nothing answers: the page learns nothing.
      logLine("refused JS call", text(1), "from", BridgeOriginPolicy::RefusedOrigin(sender, view, senderAllowed));
      return;
    }
    DispatchExternalCall(text(0), text(1), text(2));
  }

  static void onFileRequest(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { ignoreFileUrl(); }

  static void onDocumentReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    if (w && w->OnDocumentReady) w->OnDocumentReady(*w);
  }

  static void onUriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (w && w->OnURLChanged) w->OnURLChanged(*w, uri ? uri : "");
  }

  static void onClose(WebKitWebView*, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    if (w && w->OnClose) w->OnClose(*w);
  }

  static void onTitleChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (w && w->OnTitleChanged) w->OnTitleChanged(*w, title ? title : "");
  }

  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!becomesDownload(response)) return FALSE;
      // No downloads behind the user's back: the page shown stays as it is.
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      RefuseDownload(request ? webkit_uri_request_get_uri(request) : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<TWebView*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (isFileUrl(uri)) {
      ignoreFileUrl();
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window: the page asked for one, it loads here or nowhere.
      webkit_policy_decision_ignore(decision);
      newWindow(view, w, action, request);
      return TRUE;
    }
    if (w && w->OnNavigation)
      w->OnNavigation(*w, static_cast<int>(webkit_navigation_action_get_navigation_type(action)), uri ? uri : "");
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  // window.open() and friends: no new view is ever made.
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (request) newWindow(view, static_cast<TWebView*>(data), action, request);
    return nullptr;
  }

  // A new window of the front end's own origin loads in this view (a frame
  // of another site cannot swap the front end this way); another site opens
  // in the user's browser when the user asked for it; nothing else is
  // followed (a javascript: or data: address would run in the top page).
  static void newWindow(WebKitWebView* view, TWebView* w, WebKitNavigationAction* action, WebKitURIRequest* request) {
    const char* raw = webkit_uri_request_get_uri(request);
    std::string uri = raw ? raw : "";
    if (isFileUrl(raw)) return ignoreFileUrl();
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    bool front = w && w->bridgeOrigins_ && w->bridgeOrigins_->AllowsOrigin(uri);
    switch (RouteNewWindow(uri, front, gesture)) {
      case NewWindowRoute::Ignored:
        return;
      case NewWindowRoute::LoadHere: {
        int navType = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
        if (!(w && w->OnCreateView && w->OnCreateView(*w, navType, uri))) webkit_web_view_load_request(view, request);
        return;
      }
      case NewWindowRoute::OpenInBrowser:
        logLine("new window opens in the browser", shortUrl(uri));
        goTask("openBrowser", [uri] {
          if (Error e = host::OpenBrowser(uri)) logLine("open browser fail", e);
        });
        return;
      case NewWindowRoute::Refused:
        if (gesture)
          logLine("new window dropped", shortUrl(uri));
        else
          logLine("new window dropped", shortUrl(uri), "(no user gesture)");
        return;
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    if (!w) return TRUE;
    // A refused download or file address leaves the page on show as it was:
    // nothing failed that the user should hear of.
    if (w->committed_ &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      w->quietFinish_ = true;
      return TRUE;
    }
    bool canceled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    w->pendingResult_ = canceled ? kLoadingCanceled : kLoadingFailed;
    w->pendingReason_ = error && error->message ? error->message : "";
    w->pendingUrl_ = failingUri ? failingUri : "";
    return TRUE;  // no built-in error page: the window shows its own hint
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    if (!w) return;
    if (event == WEBKIT_LOAD_STARTED) {
      w->pendingResult_ = kLoadingSucceeded;
      w->pendingReason_.clear();
      w->pendingUrl_.clear();
      w->quietFinish_ = false;
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) w->committed_ = true;
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (w->quietFinish_) {
      w->quietFinish_ = false;
      w->pendingResult_ = kLoadingSucceeded;
      w->pendingReason_.clear();
      w->pendingUrl_.clear();
      return;
    }
    int result = w->pendingResult_;
    std::string reason = std::move(w->pendingReason_), url = std::move(w->pendingUrl_);
    w->pendingResult_ = kLoadingSucceeded;
    w->pendingReason_.clear();
    w->pendingUrl_.clear();
    // A failed load leaves the view without an address: report the one that failed.
    if (url.empty()) {
      const char* uri = webkit_web_view_get_uri(view);
      url = uri ? uri : "";
    }
    if (w->OnLoadingFinish) w->OnLoadingFinish(*w, url, result, reason);
  }

  // The page's process is gone and the view is blank: a failed load, so the
  // window offers Retry, which starts a new one.
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<TWebView*>(data);
    if (!w) return;
    w->committed_ = false;
    const char* uri = webkit_web_view_get_uri(view);
    if (w->OnLoadingFinish) w->OnLoadingFinish(*w, uri ? uri : "", kLoadingFailed, terminationText(reason));
  }
};

TWebView::~TWebView() { Free(); }

std::unique_ptr<TWebView> NewWebView(GtkWidget* parentPanel) {
  std::unique_ptr<TWebView> w(new TWebView());
  w->parent_ = parentPanel;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::tessalyExternalCall", G_CALLBACK(ViewSignals::onExternalCall),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, "tessalyExternalCall", kScriptWorld);
  g_signal_connect(content, "script-message-received::tessalyFileRequest", G_CALLBACK(ViewSignals::onFileRequest),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "tessalyFileRequest", kScriptWorld);
  g_signal_connect(content, "script-message-received::tessalyDocumentReady", G_CALLBACK(ViewSignals::onDocumentReady),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, "tessalyDocumentReady", kScriptWorld);
  struct Script {
    const char* source;
    WebKitUserContentInjectedFrames frames;
    WebKitUserScriptInjectionTime time;
    const char* world;  // nullptr: the page's own
  };
  const Script scripts[] = {
      {kExternalCallScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr},
      {kCallRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
       kScriptWorld},
      {kFileLinkScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
       kScriptWorld},
      {kDocumentReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
       kScriptWorld},
  };
  for (const auto& sc : scripts) {
    WebKitUserScript* us = sc.world ? webkit_user_script_new_for_world(sc.source, sc.frames, sc.time, sc.world,
                                                                       nullptr, nullptr)
                                    : webkit_user_script_new(sc.source, sc.frames, sc.time, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }

  // A view driven by WebDriver says so when it is made (construct-only).
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation", AutomationMode() ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  w->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  g_signal_connect(view, "notify::uri", G_CALLBACK(ViewSignals::onUriChanged), w.get());
  g_signal_connect(view, "notify::title", G_CALLBACK(ViewSignals::onTitleChanged), w.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(ViewSignals::onDecidePolicy), w.get());
  g_signal_connect(view, "create", G_CALLBACK(ViewSignals::onCreate), w.get());
  g_signal_connect(view, "close", G_CALLBACK(ViewSignals::onClose), w.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(ViewSignals::onLoadFailed), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(ViewSignals::onLoadChanged), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(ViewSignals::onWebProcessTerminated), w.get());

  // The panel is a box: the view fills it and follows its size.
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_container_add(GTK_CONTAINER(parentPanel), view);
  gtk_widget_hide(view);
  return w;
}

void TWebView::Show(bool visible) {
  if (!view_) return;
  if (visible)
    gtk_widget_show(GTK_WIDGET(view_));
  else
    gtk_widget_hide(GTK_WIDGET(view_));
}

void TWebView::MoveWindow(int x, int y, int width, int height) {
  if (!view_ || !parent_) return;
  // The view fills its panel; the place is kept as margins, and a size
  // other than the panel's is cut back to it (a fixed request would stop
  // the window from shrinking).
  GtkWidget* v = GTK_WIDGET(view_);
  if (gtk_widget_get_margin_start(v) != x) gtk_widget_set_margin_start(v, x);
  if (gtk_widget_get_margin_top(v) != y) gtk_widget_set_margin_top(v, y);
  (void)width;
  (void)height;
}

void TWebView::Free() {
  if (!view_) return;
  GtkWidget* view = GTK_WIDGET(view_);
  view_ = nullptr;
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), this);
  g_signal_handlers_disconnect_by_data(view, this);
  gtk_widget_destroy(view);
}

void TWebView::SetBridgeOrigins(std::shared_ptr<const BridgeOriginPolicy> origins) {
  bridgeOrigins_ = std::move(origins);
}

std::string TWebView::URL() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

void TWebView::LoadURL(const std::string& url) {
  if (!view_) return;
  if (isFileUrl(url.c_str())) {
    // Refused like any other way to a local file; the engine would start no
    // load at all, so the failure is reported here, after this returns as a
    // real load's would be.
    ignoreFileUrl();
    struct Refused {
      TWebView* view;
      std::weak_ptr<int> alive;
      std::string url;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Refused*>(data);
          if (r->alive.lock() && r->view->view_ && r->view->OnLoadingFinish)
            r->view->OnLoadingFinish(*r->view, r->url, kLoadingFailed, "file:// addresses are not loaded");
          return G_SOURCE_REMOVE;
        },
        new Refused{this, alive_, url}, [](gpointer data) { delete static_cast<Refused*>(data); });
    return;
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

void TWebView::RunJS(const std::string& script, std::function<void()> done) {
  if (!view_) {
    if (done) done();
    return;
  }
  auto* cb = done ? new std::function<void()>(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (auto* fn = static_cast<std::function<void()>*>(data)) {
          (*fn)();
          delete fn;
        }
      },
      cb);
}

void TWebView::DeliverAnswer(const std::string& id, const std::string& json,
                             std::function<void(bool delivered, const std::string& why)> done) {
  auto finish = [&done](bool delivered, const std::string& why) {
    if (done) done(delivered, why);
  };
  if (!view_) return finish(false, "no view");
  std::vector<std::string> origins = bridgeOrigins_ ? bridgeOrigins_->Origins() : std::vector<std::string>{};
  auto literal = [](const std::string& t) { return "`" + EscapeTemplateLiteral(t) + "`"; };
  std::string list;
  for (const auto& o : origins) list += (list.empty() ? "" : ", ") + literal(o);
  std::string script = std::string(kAnswerScript) + "(" + literal(id) + ", " + literal(json) + ", [" + list + "]);";
  using Done = std::function<void(bool, const std::string&)>;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), kScriptWorld, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Done> fn(static_cast<Done*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        std::string result;
        if (v && jsc_value_is_string(v)) {
          char* t = jsc_value_to_string(v);
          result = t ? t : "";
          g_free(t);
        }
        if (v) g_object_unref(v);
        std::string why;
        if (err) why = std::string("the document went away (") + (err->message ? err->message : "") + ")";
        if (err) g_error_free(err);
        if (!*fn) return;
        if (result == "delivered")
          (*fn)(true, "");
        else if (!why.empty())
          (*fn)(false, why);
        else if (result.rfind("foreign ", 0) == 0)
          (*fn)(false, "the document shown is " + result.substr(8));
        else
          (*fn)(false, "the document gave no answer");
      },
      new Done(std::move(done)));
}

void TWebView::SetZoomFactor(float factor) {
  if (!view_) return;
  // WebKitGTK (2.50) scales the whole page, boxes and pictures as well as
  // text, by the desktop's font DPI (gtk-xft-dpi / 96) and applies the zoom
  // level on top of that: the level is what remains of `factor`, so the page
  // shows at `factor` and not at its square. (At 144 dpi the factor is the
  // engine's own 1.5 and the level stays 1.)
  gint xftDpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
  double engineScale = xftDpi > 0 ? xftDpi / 1024.0 / 96.0 : 1.0;
  webkit_web_view_set_zoom_level(view_, factor / engineScale);
}

void TWebView::ShowDevtools() {
  if (!view_) return;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

}  // namespace tessaly::ui
