#pragma once
// The web engine (WebKitGTK 4.1): start and end, the built-in front end's
// URI scheme, and the process-wide slot for the page's externalCall.
// Every function here runs on the UI thread, except the slot setter.
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace tessaly::ui {

// The scheme of the built-in front end: tessaly://app/... serves the files
// of the embedded set "web".
inline constexpr const char* kWebScheme = "tessaly";

// Module-initialisation step: the engine is a shared library the dynamic
// loader maps at start, so nothing is released to disk; this checks the
// engine's helper processes are installed and logs the engine version.
void LoadWebEngineLibrary();

// Sets the engine up once (default context, URI scheme, cache model).
// Does nothing when GTK could not be initialised.
void InitializeEx();
// Ends engine use; views are freed by their owners before this.
void Finalize();

// Downloads are refused: a page may not save files behind the user's back.
// Logs the refusal of the download of `uri`.
void RefuseDownload(const std::string& uri);

// The handler of externalCall(id, cmd, params); params is "" for
// undefined/null. Filled once by the main window before any view exists;
// a call arriving while it is empty is dropped.
using ExternalCallHandler =
    std::function<void(const std::string& id, const std::string& cmd, const std::string& params)>;
void SetExternalCallHandler(ExternalCallHandler handler);
void DispatchExternalCall(const std::string& id, const std::string& cmd, const std::string& params);

// WebDriver control, for the GUI tests: the argument "--automation" lets
// WebKit's driver open a session on the default context, and the
// session's browsing context is the main view. Off unless switched on
// before InitializeEx; the bridge's rules stay as they are. Only builds
// configured for tests (CMake option TESSALY_AUTOMATION) accept it: the
// package refuses the argument.
inline constexpr const char* kAutomationArgument = "--automation";
// The name a session's browserName must match.
inline constexpr const char* kAutomationBrowserName = "tessaly";
void SetAutomationMode(bool on);
bool AutomationBuilt();
bool AutomationMode();
// The view a session drives (the main window's); null while there is none.
void SetAutomationViewProvider(std::function<WebKitWebView*()> provider);

// Maps a path of the scheme to a file of the set "web": the front-end path
// "/tessaly/web/<version>/x" and a plain "/x" both give "x"; "/" gives
// "index.html". Empty when the path leaves the set.
std::string WebSetPathFor(const std::string& uriPath);
// Content type by file extension.
std::string MimeTypeFor(const std::string& path);

}  // namespace tessaly::ui
