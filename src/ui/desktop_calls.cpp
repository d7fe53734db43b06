/*
 * Keeps one process-wide set of desktop functions (clipboard read and write, file chooser) behind
 * a mutex. SetDesktopCalls replaces the set, and each Desktop* wrapper takes a copy and calls
 * through it, or returns an error naming the feature when that function is empty.
 */
#include "ui/desktop_calls.h"

#include <mutex>

namespace tessaly::ui {

namespace {

const char* kNoWindow = "unavailable: the assistant's window is not running";

std::mutex g_mu;
DesktopCalls g_calls;

// Returns a copy, so the call runs without holding g_mu, and a SetDesktopCalls made meanwhile does
// not change a call already under way.
DesktopCalls current() {
  std::lock_guard lock(g_mu);
  return g_calls;
}

}  // namespace

void SetDesktopCalls(DesktopCalls calls) {
  std::lock_guard lock(g_mu);
  g_calls = std::move(calls);
}

Result<std::string> DesktopReadClipboard() {
  auto c = current();
  return c.readClipboardText ? c.readClipboardText() : Result<std::string>(Error(std::string("clipboard ") + kNoWindow));
}

Error DesktopWriteClipboard(const std::string& text) {
  auto c = current();
  return c.writeClipboardText ? c.writeClipboardText(text) : Error(std::string("clipboard ") + kNoWindow);
}

Result<std::string> DesktopPickFile(const std::string& title, const std::vector<std::string>& patterns) {
  auto c = current();
  return c.pickFile ? c.pickFile(title, patterns) : Result<std::string>(Error(std::string("file chooser ") + kNoWindow));
}

}  // namespace tessaly::ui
