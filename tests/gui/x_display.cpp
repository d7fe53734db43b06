/*
 * Runs a private Xvfb server and drives it over one Xlib connection for GUI tests. The constructor
 * starts Xvfb, reads the display number it prints and opens dpy_; every method returns early with
 * an empty, false or zero answer when that connection never opened. Window lookups share topLevels
 * and windowTitle, which give the mapped children of the root and match them by a substring of
 * their title. Input and window changes end with XSync, so the server has handled them before the
 * call returns. setXftDpi keeps settingsWindow_ and settingsSerial_ between calls, so later calls
 * update the same XSETTINGS owner.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace guitest {

namespace {

// dpy_ is kept as void* in the class; each call site converts it to Xlib's Display pointer here.
Display* D(void* p) { return static_cast<Display*>(p); }

// Reads the UTF-8 _NET_WM_NAME property, up to 1024 32-bit units or 4096 bytes, and falls back to
// WM_NAME through XFetchName when that is missing or empty; the result is empty when neither is
// set.
std::string windowTitle(Display* dpy, Window w) {
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    // UTF8_STRING has format 8, so n is the title's length in bytes.
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

// Lists the root's direct children in the stacking order XQueryTree gives, bottom first. With
// mappedOnly it drops windows that are not viewable, including those whose attributes cannot be
// read because they have already gone.
std::vector<Window> topLevels(Display* dpy, bool mappedOnly) {
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (mappedOnly && (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable)) continue;
    out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

namespace {
// Windows come and go while we look at them; a vanished one is no fault.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Starts Xvfb with -displayfd 1 so it reports its display number on standard output, then connects
// to that display.
XDisplay::XDisplay() {
  XSetErrorHandler(ignoreXErrors);
  // Xvfb picks a free display number itself and prints it (-displayfd 1).
  xvfb_ = testsupport::Child({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  std::string num;
  testsupport::WaitUntil(
      [&] {
        std::string out = xvfb_.output(), line;
        for (size_t i = 0; i < out.size(); ++i) {
          if (out[i] != '\n') {
            line += out[i];
            continue;
          }
          // Only complete lines are looked at, and only a line of digits alone counts, so a number
          // still being written is never taken.
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) num = line;
          line.clear();
        }
        // Stops waiting as soon as a number appears or Xvfb has exited, within 10 seconds.
        return !num.empty() || !xvfb_.running();
      },
      std::chrono::seconds(10));
  // Without a number name_ stays empty, the sign the header gives that the display could not
  // start.
  if (num.empty()) return;
  name_ = ":" + num;
  // The server may not accept connections the moment it prints its number, so opening is retried
  // up to 100 times 50 ms apart, about 5 seconds in all.
  for (int i = 0; i < 100 && !dpy_; ++i) {
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) usleep(50000);
  }
  // A display that printed its number but never accepted a connection then looks the same as one
  // that never started.
  if (!dpy_) name_.clear();
}

XDisplay::~XDisplay() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

// Returns the first matching mapped top-level, searching from the bottom of the stack; 0 when none
// matches. An empty part matches any window.
unsigned long XDisplay::findWindow(const std::string& part) const {
  if (!dpy_) return 0;
  for (Window w : topLevels(D(dpy_), true))
    if (windowTitle(D(dpy_), w).find(part) != std::string::npos) return w;
  return 0;
}

// Counts every mapped top-level that findWindow's title test would accept.
int XDisplay::countWindows(const std::string& part) const {
  if (!dpy_) return 0;
  int n = 0;
  for (Window w : topLevels(D(dpy_), true))
    if (windowTitle(D(dpy_), w).find(part) != std::string::npos) ++n;
  return n;
}

// Reads up to 1 << 20 32-bit units of _NET_WM_ICON and walks through them icon by icon.
std::vector<std::pair<int, int>> XDisplay::iconSizes(unsigned long window) const {
  std::vector<std::pair<int, int>> out;
  if (!dpy_) return out;
  Atom icon = XInternAtom(D(dpy_), "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(D(dpy_), window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
          Success ||
      !data)
    return out;
  // Format 32 arrives as longs: width, height, then width * height pixels, per icon.
  const auto* v = reinterpret_cast<const unsigned long*>(data);
  // Each step reads a width and height, then skips 2 + w*h entries: for a 16x16 icon followed by a
  // 32x32 one, the icons start at entries 0 and 258. The loop ends once fewer than two entries
  // remain.
  for (unsigned long i = 0; i + 2 <= n;) {
    unsigned long w = v[i], h = v[i + 1];
    out.emplace_back(static_cast<int>(w), static_cast<int>(h));
    i += 2 + w * h;
  }
  XFree(data);
  return out;
}

// Gets the focus window from the server and climbs its parents until it reaches a direct child of
// the root, at most 50 levels up.
unsigned long XDisplay::focusedTopLevel() const {
  if (!dpy_) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(dpy_), &focus, &revert);
  // Climb to the child of the root.
  Window w = focus;
  // w > 1 stops the climb on None (0) and PointerRoot (1), which are not real windows; those are
  // returned unchanged.
  for (int i = 0; i < 50 && w > 1; ++i) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    // A window that disappears during the climb gives 0.
    if (!XQueryTree(D(dpy_), w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return w;
}

// Copies the root window pixel by pixel into an 8-bit RGB pixbuf without alpha, then saves it as
// PNG.
bool XDisplay::screenshot(const std::string& pngPath) const {
  if (!dpy_) return false;
  Display* dpy = D(dpy_);
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Rows are found through the pixbuf's rowstride, which can be larger than width * 3.
      guchar* o = px + y * stride + x * 3;
      // Red, green and blue come from bits 23-16, 15-8 and 7-0, so a pixel 0x336699 becomes the
      // bytes 0x33, 0x66 and 0x99.
      o[0] = static_cast<guchar>((p >> 16) & 0xff);
      o[1] = static_cast<guchar>((p >> 8) & 0xff);
      o[2] = static_cast<guchar>(p & 0xff);
    }
  XDestroyImage(img);
  // The target's directory is created first, as the gui-artifacts folder from ArtifactPath may not
  // exist yet.
  std::filesystem::create_directories(std::filesystem::path(pngPath).parent_path());
  bool ok = gdk_pixbuf_save(pb, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

// Raises the window, then gives it the input focus; a zero window is ignored.
void XDisplay::focus(unsigned long window) const {
  if (!dpy_ || !window) return;
  XRaiseWindow(D(dpy_), window);
  XSetInputFocus(D(dpy_), window, RevertToParent, CurrentTime);
  XSync(D(dpy_), False);
}

void XDisplay::unfocus() const {
  if (!dpy_) return;
  // With the focus set to None, key events reach no window until focus is given again.
  XSetInputFocus(D(dpy_), None, RevertToNone, CurrentTime);
  XSync(D(dpy_), False);
}

// Moves each matching mapped window to x equal to the screen width, just past the right edge, with
// y set to 0.
void XDisplay::moveAway(const std::string& part) const {
  if (!dpy_) return;
  Display* dpy = D(dpy_);
  for (Window w : topLevels(dpy, true))
    if (windowTitle(dpy, w).find(part) != std::string::npos)
      XMoveWindow(dpy, w, DisplayWidth(dpy, DefaultScreen(dpy)), 0);
  XSync(dpy, False);
}

// The first call creates a 1x1 window and takes the _XSETTINGS_S0 selection with it. After writing
// the property, that call announces the new owner with a MANAGER client message on the root. Later
// calls only rewrite the property with a higher serial.
void XDisplay::setXftDpi(int dpi) {
  if (!dpy_) return;
  Display* dpy = D(dpy_);
  Window root = DefaultRootWindow(dpy);
  Atom selection = XInternAtom(dpy, "_XSETTINGS_S0", False);
  Atom settings = XInternAtom(dpy, "_XSETTINGS_SETTINGS", False);
  bool announce = settingsWindow_ == 0;
  if (announce) {
    settingsWindow_ = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, selection, settingsWindow_, CurrentTime);
  }
  // The XSETTINGS wire form: byte order, serial, one integer setting.
  std::string data;
  auto u32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { data.append(reinterpret_cast<const char*>(&v), 2); };
  const std::string name = "Xft/DPI";
  data += static_cast<char>(LSBFirst);
  data.append(3, '\0');
  // The serial grows by one on each call, so clients can tell the new settings from the old ones.
  u32(++settingsSerial_);
  u32(1);
  data += '\0';  // integer
  data += '\0';
  u16(static_cast<uint16_t>(name.size()));
  data += name;
  // The name is padded to a multiple of 4 bytes: Xft/DPI has 7 characters, so one zero byte
  // follows it.
  data.append((4 - name.size() % 4) % 4, '\0');
  // The setting's last-change serial, the same as the header's serial.
  u32(settingsSerial_);
  // Xft/DPI is stored in 1024ths of a dot per inch, so 144 is written as 147456.
  u32(static_cast<uint32_t>(dpi * 1024));
  XChangeProperty(dpy, settingsWindow_, settings, settings, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  if (announce) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(settingsWindow_);
    XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
  }
  XSync(dpy, False);
}

// A window that is gone fails the attribute request, which gives {0, 0}.
std::pair<int, int> XDisplay::windowSize(unsigned long window) const {
  XWindowAttributes a{};
  if (!dpy_ || !XGetWindowAttributes(D(dpy_), window, &a)) return {0, 0};
  return {a.width, a.height};
}

// Turns the keysym name into a keycode in the current keyboard mapping and injects a press and a
// release through XTest.
void XDisplay::pressKey(const std::string& keyName) const {
  if (!dpy_) return;
  KeyCode code = XKeysymToKeycode(D(dpy_), XStringToKeysym(keyName.c_str()));
  XTestFakeKeyEvent(D(dpy_), code, True, CurrentTime);
  XTestFakeKeyEvent(D(dpy_), code, False, CurrentTime);
  XSync(D(dpy_), False);
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW. With an empty event mask, XSendEvent delivers the
// message to the client that created the window.
void XDisplay::requestClose(unsigned long window) const {
  if (!dpy_ || !window) return;
  Display* dpy = D(dpy_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XSync(dpy, False);
}

// Builds <build dir>/gui-artifacts/NAME.png from the TESSALY_BUILD_DIR macro, using name as given.
std::string ArtifactPath(const std::string& name) {
  return std::string(TESSALY_BUILD_DIR) + "/gui-artifacts/" + name + ".png";
}

}  // namespace guitest
