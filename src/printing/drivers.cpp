#include "printing/drivers.h"

#include <strings.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/logger.h"
#include "core/settings.h"
#include "printing/cups_ipp.h"

namespace tessaly::printing {

namespace fs = std::filesystem;

namespace {

std::string driverDir() { return Settings::get().text("printerDriverDir"); }

// A model name as a file name: letters, digits and "-_." kept, the rest "_".
std::string fileNameFor(const std::string& model, bool gz) {
  std::string out;
  for (unsigned char c : model) out += (std::isalnum(c) || c == '-' || c == '.') ? static_cast<char>(c) : '_';
  if (out.empty() || out[0] == '.') out = "_" + out;
  return out + (gz ? ".ppd.gz" : ".ppd");
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool gzipped(const std::string& path) { return endsWith(path, ".gz"); }

// "*Key: "value"" -> value.
std::string quotedValue(const std::string& line) {
  auto a = line.find('"');
  auto b = line.rfind('"');
  return (a == std::string::npos || b <= a) ? "" : line.substr(a + 1, b - a - 1);
}

}  // namespace

Result<std::vector<DriverT>> ListDrivers() {
  ipp_t* req = NewPrinterRequest(IPP_OP_CUPS_GET_PPDS, "");
  static const char* const kAttrs[] = {"ppd-name", "ppd-make-and-model"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttrs);
  auto answer = DoIpp(req, "/");
  if (answer.err) return answer.err;
  std::vector<DriverT> out;
  DriverT cur;
  for (ipp_attribute_t* a = ippFirstAttribute(answer.value.get()); a; a = ippNextAttribute(answer.value.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // group separator: one driver ends
      if (!cur.ppdName.empty()) out.push_back(cur);
      cur = {};
      continue;
    }
    const char* v = ippGetString(a, 0, nullptr);
    if (!v) continue;
    if (std::strcmp(name, "ppd-name") == 0) cur.ppdName = v;
    if (std::strcmp(name, "ppd-make-and-model") == 0) cur.makeAndModel = v;
  }
  if (!cur.ppdName.empty()) out.push_back(cur);
  return out;
}

Result<std::string> FindDriverFor(const std::string& model) {
  auto drivers = ListDrivers();
  if (drivers.err) return drivers.err;
  // The PPD installed for this very model comes first: a system driver of
  // the same make and model is not the one the page brought.
  std::string folder = fs::path(driverDir()).filename().string();
  for (bool gz : {false, true}) {
    std::string ours = folder + "/" + fileNameFor(model, gz);
    for (const auto& d : drivers.value)
      if (d.ppdName == ours || endsWith(d.ppdName, "/" + ours)) return d.ppdName;
  }
  for (const auto& d : drivers.value)
    if (!model.empty() && strcasecmp(d.makeAndModel.c_str(), model.c_str()) == 0) return d.ppdName;
  return Error("driver not found: " + model);
}

Result<std::string> PpdNickName(const std::string& ppdPath) {
  gzFile f = gzopen(ppdPath.c_str(), "rb");  // reads plain files too
  if (!f) return Error("open " + ppdPath + ": " + std::strerror(errno ? errno : ENOENT));
  char buf[4096];
  std::string nick, model;
  bool isPpd = false;
  for (int n = 0; gzgets(f, buf, sizeof buf) && n < 5000; ++n) {
    std::string line(buf);
    if (n == 0) isPpd = line.rfind("*PPD-Adobe:", 0) == 0;
    if (!isPpd) break;
    if (line.rfind("*NickName:", 0) == 0) nick = quotedValue(line);
    if (line.rfind("*ModelName:", 0) == 0) model = quotedValue(line);
    if (!nick.empty()) break;
  }
  gzclose(f);
  if (!isPpd) return Error("not a PPD file: " + ppdPath);
  return nick.empty() ? model : nick;
}

Error InstallDriver(const std::string& model, const std::string& ppdPath) {
  auto nick = PpdNickName(ppdPath);
  if (nick.err) return nick.err;
  std::string name = model.empty() ? nick.value : model;
  std::string dir = driverDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("create " + dir + ": " + ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  std::string dest = dir + "/" + fileNameFor(name, gzipped(ppdPath));
  logLine("install driver", name, ppdPath, dest);
  fs::copy_file(ppdPath, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error("copy " + ppdPath + ": " + ec.message());
  // The scheduler's driver listing runs as an unprivileged user.
  fs::permissions(dest, fs::perms(0644), ec);
  return Error();
}

}  // namespace tessaly::printing
