#pragma once
// The front-end address: formed once at start-up from the setting
// webBaseUrl, replaced by "webdebug.txt", and given lang=en in English mode.
#include <string>

namespace tessaly::ui {

inline constexpr const char* kWebVersion = "20241205";
inline constexpr const char* kWebDebugFile = "webdebug.txt";

// BASE + "/tessaly/web/20241205/index.html" (one trailing '/' of BASE dropped).
std::string FormFrontEndAddress(const std::string& base);

// The process-wide address (formed at module initialisation).
void InitFrontEndAddress();
std::string FrontEndAddress();
void SetFrontEndAddress(const std::string& url);

// "webdebug.txt": `readable` when the file could be read (debug mode on);
// `url` its first line trimmed of blanks, CR and LF (empty: keep the address).
// Only a regular file of this user's that nobody else can write is read
// (not through a link).
struct WebDebugFile {
  bool readable = false;
  std::string url;
};
// The one in the current folder when that folder is the user's private one,
// else the one in the state folder (core/user_files.h).
WebDebugFile ReadWebDebugFile();
WebDebugFile ReadWebDebugFile(const std::string& path);

// Sets the query key lang to the single value "en", re-encoding the query
// with sorted keys and standard URL encoding. An address that cannot be
// parsed comes back unchanged.
std::string WithEnglishQuery(const std::string& url);

}  // namespace tessaly::ui
