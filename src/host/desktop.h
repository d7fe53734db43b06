#pragma once
// Small services of the user's desktop: saving a data-URL image, opening the
// browser, the desktop folder and autostart entries.
#include <string>

#include "core/error.h"

namespace tessaly::host {

// Decodes the Base64 after the first "," (all of it without one) and writes
// the bytes to path; nothing is written when the text does not decode.
Error SaveB64ImageDataUrl(const std::string& dataUrl, const std::string& path);
// Opens the URL with the desktop's default handler (xdg-open); only a
// failure to start is reported.
Error OpenBrowser(const std::string& url);
// The Exec= line of the XDG autostart entry NAME.desktop of this user.
Result<std::string> ReadAutoStart(const std::string& name);
// The user's desktop folder: `xdg-user-dir DESKTOP`, else ~/Desktop.
std::string DesktopDir();

}  // namespace tessaly::host
