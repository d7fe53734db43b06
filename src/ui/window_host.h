#pragma once
// What the window needs from the rest of the assistant, declared here so the
// window depends on nothing above it: the page's calls go out through
// PageCalls, and whoever handles them answers through the WindowAnswers the
// window hands over.
#include <functional>
#include <memory>
#include <string>

namespace tessaly::ui {

// The window's side, for the handler of the page's calls (any thread).
class WindowAnswers {
 public:
  virtual ~WindowAnswers() = default;
  // Delivers an answer envelope to the page's customEventHook(id, json).
  virtual void invokeJsEvent(const std::string& id, const std::string& json) = 0;
  // Runs once when the window is destroyed; arming again replaces it.
  virtual void setBeforeExitFunc(std::function<void()> fn) = 0;
  // Closes the window; the message loop then ends.
  virtual void close() = 0;
  // While active, the close button asks with these texts first (empty
  // texts get the window's own; each is cut to a bounded size).
  virtual void setCloseGuard(bool active, std::string message, std::string stay, std::string leave) = 0;
};

// The handler of the page's externalCall(id, cmd, params); params is "" for
// undefined/null.
class PageCalls {
 public:
  virtual ~PageCalls() = default;
  virtual void call(const std::string& id, const std::string& cmd, const std::string& params) = 0;
};

// Builds the handler once the window exists; the window outlives it.
using PageCallsFactory = std::function<std::shared_ptr<PageCalls>(WindowAnswers& window)>;

// Takes the single-instance guard (logging its outcome); `onShow` runs on
// the guard's task with the received text when a newer instance starts.
// False when another instance runs: this one closes down.
using TakeGuardFn = std::function<bool(std::function<void(const std::string&)> onShow)>;

}  // namespace tessaly::ui
