/*
 * Sets up the WebKitGTK default context once: every download is cancelled, the embedded file set
 * is served through the custom scheme, and, when automation was switched on beforehand, a
 * WebDriver session may drive the view a provider returns. Requests on the scheme go through
 * serveEmbedded, which maps the path with WebSetPathFor and picks the content type with
 * MimeTypeFor. The page's externalCall reaches DispatchExternalCall, which forwards to whatever
 * handler the process-wide slot holds.
 */
#include "ui/web_engine.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "build_version.h"  // generated from the project version
#include "core/logger.h"
#include "host/embedded_files.h"

namespace tessaly::ui {

namespace {

struct Slot {
  std::mutex mu;
  ExternalCallHandler handler;
};
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

bool& initialised() {
  static bool done = false;
  return done;
}

struct Automation {
  bool on = false;
  std::function<WebKitWebView*()> view;
};
Automation& automation() {
  static auto* a = new Automation();
  return *a;
}

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer) {
  // With no provider, or a provider that returns null, the session gets no view.
  WebKitWebView* view = automation().view ? automation().view() : nullptr;
  logLine("automation view", view ? "main" : "none");
  return view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  logLine("automation session", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationBrowserName);
  webkit_application_info_set_version(info, TESSALY_VERSION_MAJOR, TESSALY_VERSION_MINOR, TESSALY_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), nullptr);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void serveEmbedded(WebKitURISchemeRequest* request, gpointer) {
  std::string host;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
    // tessaly://HOST/PATH: only the host "app" is ours.
    std::string u(uri);
    auto start = u.find("://");
    if (start != std::string::npos) {
      start += 3;
      host = u.substr(start, u.find_first_of("/?#", start) - start);
    }
  }
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  // Any other host, or a path WebSetPathFor refuses, leaves file empty and ends as not found.
  std::string file = host == "app" ? WebSetPathFor(rawPath ? rawPath : "/") : "";
  const host::EmbeddedEntry* entry = file.empty() ? nullptr : host::FindEmbedded("web", file);
  if (!entry) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", rawPath ? rawPath : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The data lives in the executable for the life of the process.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(entry->data.data(), static_cast<gssize>(entry->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(entry->data.size()));
  webkit_uri_scheme_response_set_content_type(response, MimeTypeFor(file).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

std::string WebSetPathFor(const std::string& uriPath) {
  std::string p = uriPath;
  const std::string frontEnd = "/tessaly/web/";
  // Strips the prefix and the next path part: /tessaly/web/v1/js/a.js becomes /js/a.js, and
  // /tessaly/web/v1 with nothing after it becomes /.
  if (p.rfind(frontEnd, 0) == 0) {
    auto cut = p.find('/', frontEnd.size());
    p = cut == std::string::npos ? "/" : p.substr(cut);
  }
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  // A bare or directory path gets index.html: / gives index.html and docs/ gives docs/index.html.
  if (p.empty() || p.back() == '/') p += "index.html";
  // Embedded names never hold "." or ".." parts; refuse them outright.
  for (std::filesystem::path part : std::filesystem::path(p))
    if (part == ".." || part == ".") return "";
  return p;
}

std::string MimeTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},   {".htm", "text/html"},         {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},       {".gif", "image/gif"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".txt", "text/plain"},
  };
  // The first matching suffix wins; the compare is case-sensitive, so a.PNG falls through to
  // octet-stream.
  for (const auto& [ext, type] : kTypes)
    if (endsWith(path, ext)) return type;
  return "application/octet-stream";
}

void LoadWebEngineLibrary() {
  // libwebkit2gtk-4.1 is linked like any other library; what can be missing
  // at run time is its web process helper, without which no page loads.
  logLine("web engine", "WebKitGTK",
          std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
              std::to_string(webkit_get_micro_version()));
}

void RefuseDownload(const std::string& uri) { logLine("download refused", uri); }

void InitializeEx() {
  // Without a display the flag stays unset, so a later call can still try; once set, further calls
  // do nothing until Finalize.
  if (initialised() || !gdk_display_get_default()) return;
  initialised() = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  // Whatever way a download starts (a link's download attribute, a script),
  // it goes no further.
  g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     WebKitURIRequest* request = webkit_download_get_request(download);
                     RefuseDownload(request ? webkit_uri_request_get_uri(request) : "");
                     // Cancelled as soon as it starts, after its request URI, or an empty string
                     // when there is none, is logged.
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  webkit_web_context_register_uri_scheme(ctx, kWebScheme, serveEmbedded, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Marked secure so pages served from the scheme count as a secure origin, and CORS-enabled so
  // they may fetch from it.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kWebScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kWebScheme);
  // Read only here: SetAutomationMode after this call no longer changes the context.
  if (automation().on) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), nullptr);
  }
}

bool AutomationBuilt() {
#ifdef TESSALY_AUTOMATION
  return true;
#else
  return false;
#endif
}

void SetAutomationMode(bool on) {
  // A build without TESSALY_AUTOMATION prints a note to stderr and stores off instead.
  if (on && !AutomationBuilt()) {
    std::fputs("tessaly: --automation is not part of this build; ignored\n", stderr);
    on = false;
  }
  automation().on = on;
}
bool AutomationMode() { return automation().on; }
void SetAutomationViewProvider(std::function<WebKitWebView*()> provider) { automation().view = std::move(provider); }

// Only clears the once-flag, so a later InitializeEx sets the default context up again.
void Finalize() { initialised() = false; }

void SetExternalCallHandler(ExternalCallHandler handler) {
  std::lock_guard lock(slot().mu);
  slot().handler = std::move(handler);
}

void DispatchExternalCall(const std::string& id, const std::string& cmd, const std::string& params) {
  ExternalCallHandler h;
  {
    std::lock_guard lock(slot().mu);
    // Copied under the lock and called outside it, so the handler may itself replace the slot
    // without deadlock and a replacement meanwhile does not affect this call; an empty handler
    // drops the call.
    h = slot().handler;
  }
  if (h) h(id, cmd, params);
}

}  // namespace tessaly::ui
