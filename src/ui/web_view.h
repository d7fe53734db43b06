#pragma once
// One web view inside a panel of a window, with the view events the main
// window uses. UI thread only. Every operation does nothing once the view
// is freed (Free twice is harmless).
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tessaly::ui {

class BridgeOriginPolicy;

// Results of OnLoadingFinish: 0 success, else failed or cancelled.
enum LoadingResult { kLoadingSucceeded = 0, kLoadingFailed = 1, kLoadingCanceled = 2 };

class TWebView {
 public:
  ~TWebView();
  TWebView(const TWebView&) = delete;
  TWebView& operator=(const TWebView&) = delete;

  // Handlers; each is optional. The view runs them on the UI thread.
  // A page asks for a new window: true when the handler hosted it elsewhere;
  // unset or false, the address loads in this view.
  std::function<bool(TWebView&, int navigationType, const std::string& url)> OnCreateView;
  std::function<void(TWebView&, const std::string& url)> OnURLChanged;
  std::function<void(TWebView&, const std::string& title)> OnTitleChanged;
  std::function<void(TWebView&, int navigationType, const std::string& url)> OnNavigation;
  std::function<void(TWebView&, const std::string& url, int result, const std::string& reason)> OnLoadingFinish;
  std::function<void(TWebView&)> OnDocumentReady;
  // Something asked the view to close (a WebDriver session ending, say).
  std::function<void(TWebView&)> OnClose;

  bool IsValid() const { return view_ != nullptr; }
  void Show(bool visible);
  // Places the view inside its panel (panel coordinates).
  void MoveWindow(int x, int y, int width, int height);
  void Free();
  void DestroyWebWindow() { Free(); }
  // The pages whose calls of externalCall are dispatched; without it none is.
  void SetBridgeOrigins(std::shared_ptr<const BridgeOriginPolicy> origins);
  // The address the view shows now (empty when none).
  std::string URL() const;
  void LoadURL(const std::string& url);
  // Runs the script in the page; `done` (optional) runs when it has run.
  void RunJS(const std::string& script, std::function<void()> done = {});
  // Hands a bridge answer to the page's customEventHook, only when the
  // document on show at that moment has one of the bridge's origins;
  // `done` learns whether it went there and, if not, why.
  void DeliverAnswer(const std::string& id, const std::string& json,
                     std::function<void(bool delivered, const std::string& why)> done);
  void SetZoomFactor(float factor);
  void ShowDevtools();

  WebKitWebView* handle() const { return view_; }

 private:
  friend std::unique_ptr<TWebView> NewWebView(GtkWidget* parentPanel);
  friend struct ViewSignals;
  TWebView() = default;
  WebKitWebView* view_ = nullptr;
  GtkWidget* parent_ = nullptr;
  // Failure of the load in progress, reported when it finishes.
  int pendingResult_ = kLoadingSucceeded;
  std::string pendingReason_;
  std::string pendingUrl_;
  std::shared_ptr<const BridgeOriginPolicy> bridgeOrigins_;
  // A page is on show (a load got as far as showing its document).
  bool committed_ = false;
  // The load in progress ends without a report (the page on show stays).
  bool quietFinish_ = false;
  // Expires with this object, for work queued on the main loop.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Creates a hidden view as a child of `parentPanel` (a GtkBox), filling it, with externalCall bound in the top frame
// of every page it loads; calls reach the bridge only from the origins given by SetBridgeOrigins.
std::unique_ptr<TWebView> NewWebView(GtkWidget* parentPanel);

}  // namespace tessaly::ui
