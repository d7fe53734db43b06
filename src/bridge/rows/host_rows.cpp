// Rows for small host services: saving an image, the browser, probes and
// pickers of free addresses, driver download and archive extraction.
#include <chrono>
#include <filesystem>

#include "bridge/rows/rows.h"
#include "core/logger.h"
#include "host/desktop.h"
#include "host/download.h"
#include "host/extract.h"
#include "host/net_probe.h"

namespace tessaly::bridge {

namespace {

// The page names the file; it must stay a plain name inside the desktop folder.
Error checkPlainFileName(const std::string& name) {
  // Rejects empty names, "." and "..", any slash or backslash, and embedded NULs. For example,
  // "../x.png" is refused while "x.png" passes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Error("invalid file name: " + name);
  return {};
}

// A list given as JSON (or its text) whose every element has the wanted type;
// anything else reads as an empty list.
std::vector<int> intList(const Json& j) {
  std::vector<int> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    // One element of the wrong type empties the whole list: [80, "81"] gives an empty list, not
    // [80].
    if (!v.is_number_integer()) return {};
    out.push_back(v.get<int>());
  }
  return out;
}

std::vector<std::string> textList(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

void RegisterHostRows(Dispatcher& d) {
  d.addRow(
      {"saveImage", "{dataUrl, filename} -> saves the data URL's image as filename in the desktop folder", [](Call& c) {
         std::string name = c.params().str({"filename"});
         // The name is checked before any folder is created, so a refused name leaves the disk
         // untouched.
         if (Error e = checkPlainFileName(name)) return c.replyErr(e, nullptr);
         std::string dir = host::DesktopDir();
         std::error_code ec;
         std::filesystem::create_directories(dir, ec);  // a failure shows when saving
         std::string path = (std::filesystem::path(dir) / name).string();
         // The final path is the desktop folder joined with the checked plain name.
         c.replyErr(host::SaveB64ImageDataUrl(c.params().str({"dataUrl"}), path), nullptr);
       }});

  d.addRow({"openBrowser", "{url} -> opens the URL in the default browser",
            [](Call& c) { c.replyErr(host::OpenBrowser(c.params().str({"url"})), nullptr); }});

  d.addRow({"isReachable",
            "{host, port, timeout (ms for lookup and connection; 0: the system's connect time-out; below 0: false at "
            "once)} -> true when a TCP connection succeeds",
            [](Call& c) {
              std::string addr = c.params().str({"host"}) + ":" + std::to_string(c.params().integer({"port"}));
              const int64_t ms = c.params().integer({"timeout"});
              // Only 0 is mapped, to kSystemConnectTimeout; negative values pass to IsReachable
              // unchanged.
              const auto timeout =
                  ms == 0 ? std::chrono::milliseconds(host::kSystemConnectTimeout) : std::chrono::milliseconds(ms);
              bool ok = host::IsReachable(addr, timeout);
              c.reply(0, "", ok);
            }});

  d.addRow({"pickOneValidIP",
            "{portList: [ports] or its JSON text, skipIpList: [ips] or its JSON text} -> the first address from "
            "127.8.8.1 where all ports are free (\"\" when none)",
            [](Call& c) {
              // Either list may arrive as an array or as its JSON text; a malformed list reads as
              // empty.
              auto ports = intList(c.params().jsonOrText({"portList"}));
              auto skip = textList(c.params().jsonOrText({"skipIpList"}));
              c.reply(0, "", host::PickOneValidIP(ports, skip));
            }});

  d.addRow({"pickOneValidPort", "{start, end} -> the first free port in [start, end) (0 when none)", [](Call& c) {
              // Both bounds are narrowed to int by cast before the search.
              int port = host::PickOneValidPort(static_cast<int>(c.params().integer({"start"})),
                                                static_cast<int>(c.params().integer({"end"})));
              logLine("port := utils.PickOneValidPort(start, end)", port);
              c.reply(0, "", port);
            }});

  d.addRow({"downloadDriver",
            "{driver: {pack: {url}, md5, filename}} -> the downloaded file's path, or \" \" when the download failed "
            "(msg: \"HTTP NNN\", \"checksum mismatch\", \"server unreachable\", \"certificate not trusted\" or "
            "\"driver downloads need https or a checksum\", then \": detail\"); https, or http with an md5",
            [](Call& c) {
              std::string url = c.params().str({"driver", "pack", "url"});
              std::string md5 = c.params().str({"driver", "md5"});
              std::string filename = c.params().str({"driver", "filename"});
              // An empty url is refused with -999 before any download starts.
              if (url.empty()) return c.replyErr(Error("下载出错, 无效驱动地址"), nullptr);
              logLine("download driver", url, filename, md5);
              // A failure keeps code 0 and data " ", the page's failure signal; msg says why.
              auto got = host::DownloadDriverWithCause(url, filename, md5);
              // The answer always carries code 0; the path and msg come straight from the
              // download's result.
              c.reply(0, got.msg, got.path);
            }});

  d.addRow(
      {"extractFile",
       "{filepath} -> unpacks the archive into a new private folder beside it and answers that folder (msg on "
       "refusal: \"archive too large: ...\" or \"archive: \" + the extractor's cause)", [](Call& c) {
         // A refusal answers -999 with the cause; success answers the new folder's path.
         auto r = host::ExtractFile(c.params().str({"filepath"}));
         c.replyErr(r.err, r.value);
       }});
}

}  // namespace tessaly::bridge
