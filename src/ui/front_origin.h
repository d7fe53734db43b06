#pragma once
// Which addresses may be the front end, and where a page's new-window
// request goes. The front end reaches the bridge, and through it root, so
// it must come from a place nobody on the way can rewrite: the built-in
// tessaly://app, or https. A web debug address may use plain http only on
// loopback, and only while the listening socket there is this user's.
#include <string>

namespace tessaly::ui {

enum class FrontEndAccess {
  Trusted,               // load it; its origin reaches the bridge
  Untrusted,             // load it as before (file: is refused there); no bridge
  NeedsHttps,            // a configured address that is not https: not loaded
  DebugNotLoopback,      // a debug address on http elsewhere than loopback: ignored
  DebugListenerNotOurs,  // a debug address on loopback nobody of ours listens on
};

// The listening sockets of this network namespace (/proc/net/tcp, tcp6).
struct TcpTables {
  std::string tcp, tcp6;
};
TcpTables ReadTcpTables();

// True when something listens on `port` on a loopback or wildcard address
// and every such listener belongs to `uid`.
bool LoopbackPortIsOwnedBy(int port, unsigned uid, const TcpTables& tables);

// The address from the setting webBaseUrl.
FrontEndAccess CheckConfiguredFrontEnd(const std::string& url);
// The address named by the web debug file, for this process's user.
FrontEndAccess CheckDebugFrontEnd(const std::string& url, const TcpTables& tables);

// A page asked for a new window.
enum class NewWindowRoute {
  LoadHere,       // the front end's own origin: shown in this view
  OpenInBrowser,  // another http(s) page the user clicked for
  Refused,        // no user gesture, or a scheme that is never followed
  Ignored,        // about:blank (a window to write into; there is none)
};
// `frontEndOrigin` says whether the target's origin is the front end's.
NewWindowRoute RouteNewWindow(const std::string& url, bool frontEndOrigin, bool userGesture);

}  // namespace tessaly::ui
