#pragma once
// A private X display for GUI tests (Xvfb on a free local display number,
// no TCP) and what a person would do with it: find a window by title, look
// at it (PNG screenshot), give it the focus and press a key.
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace guitest {

class XDisplay {
 public:
  XDisplay();  // starts Xvfb; name() is empty when it could not start
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

  // The top-level window whose title contains `part` (0 when none).
  unsigned long findWindow(const std::string& titlePart) const;
  // Number of mapped top-level windows whose title contains `part`.
  int countWindows(const std::string& titlePart) const;
  // The window holding the input focus (its top-level ancestor).
  unsigned long focusedTopLevel() const;
  // Saves the whole screen as PNG; false on failure.
  bool screenshot(const std::string& pngPath) const;
  void focus(unsigned long window) const;
  // Takes the focus away from every window.
  void unfocus() const;
  // Moves every window whose title contains `part` off the screen.
  void moveAway(const std::string& titlePart) const;
  // Acts as the desktop's settings manager (XSETTINGS) announcing the font
  // DPI, as a desktop set to 150 % does with 144; later calls change it.
  void setXftDpi(int dpi);
  // Width and height of a window (0, 0 when it is gone).
  std::pair<int, int> windowSize(unsigned long window) const;
  // Width and height of each icon the window offers the desktop
  // (_NET_WM_ICON), in the order the window gives them.
  std::vector<std::pair<int, int>> iconSizes(unsigned long window) const;
  // Asks the window to close, as a window manager's close button does.
  void requestClose(unsigned long window) const;
  // Presses and releases a key by its X name ("Return", "space").
  void pressKey(const std::string& keyName) const;

 private:
  testsupport::Child xvfb_;
  std::string name_;
  void* dpy_ = nullptr;  // the test's own connection
  unsigned long settingsWindow_ = 0;
  unsigned int settingsSerial_ = 0;
};

// Where screenshots go: <build>/gui-artifacts/NAME.png.
std::string ArtifactPath(const std::string& name);

}  // namespace guitest
