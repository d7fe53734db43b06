/*
 * Provides small desktop services through environment variables, GLib and external tools: decoding
 * a data-URL image into a file, starting xdg-open without waiting for it, reading one key of a
 * user autostart entry, and asking xdg-user-dir for the desktop folder. The home and config
 * folders come from HOME and XDG_CONFIG_HOME first, and fall back to GLib's home and ~/.config
 * when those are unset or empty.
 */
#include "host/desktop.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/digest.h"
#include "host/process.h"
#include "host/process_spawn.h"

namespace tessaly::host {

namespace {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? h : g_get_home_dir();
}

std::string configHome() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  return (x && *x) ? std::string(x) : homeDir() + "/.config";
}

}  // namespace

Error SaveB64ImageDataUrl(const std::string& dataUrl, const std::string& path) {
  auto comma = dataUrl.find(',');
  // Without a comma the whole text is taken as Base64, so a bare Base64 string works as well as a
  // full data URL.
  auto bytes = Base64Decode(comma == std::string::npos ? dataUrl : dataUrl.substr(comma + 1));
  if (bytes.err) return bytes.err;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error::fromErrno("open " + path, errno);
  out.write(bytes.value.data(), static_cast<std::streamsize>(bytes.value.size()));
  out.close();
  // Checking again after close catches a failure to flush buffered bytes, which the write call
  // alone may not show.
  if (!out) return Error("write " + path + ": failed");
  return {};
}

Error OpenBrowser(const std::string& url) {
  auto pid = SpawnProcess({"xdg-open", url}, {});
  if (pid.err) return pid.err;
  // Only a failure to spawn is reported; the exit status of xdg-open is never looked at.
  ReapInBackground(pid.value);
  return {};
}

Result<std::string> ReadAutoStart(const std::string& name) {
  std::string path = configHome() + "/autostart/" + name + ".desktop";
  GKeyFile* kf = g_key_file_new();
  GError* gerr = nullptr;
  std::string value;
  Error err;
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &gerr)) {
    err = Error("open " + path + ": " + (gerr ? gerr->message : "failed"));
  } else {
    // The second GLib call runs only after a successful load, so at most one of the two calls can
    // set gerr.
    gchar* v = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &gerr);
    if (v)
      value = v;
    else
      err = Error("read " + path + ": " + (gerr ? gerr->message : "no Exec entry"));
    // g_free accepts null, so it runs whether or not a value came back.
    g_free(v);
  }
  // The single GError is freed once here, whichever branch set it.
  if (gerr) g_error_free(gerr);
  g_key_file_free(kf);
  if (err) return err;
  return value;
}

std::string DesktopDir() {
  auto r = ProcessExec("xdg-user-dir", {"DESKTOP"});
  // The output is taken even when the run failed; the check below then throws it away.
  std::string dir = r.output;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // xdg-user-dir answers the home folder itself when no desktop is configured.
  if (r.err || dir.empty() || dir == homeDir()) return homeDir() + "/Desktop";
  return dir;
}

}  // namespace tessaly::host
