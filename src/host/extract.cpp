#include "host/extract.h"

#include <glib.h>

#include "host/gbk.h"
#include "host/process.h"

namespace tessaly::host {

// 7za keeps every entry inside the output folder by itself: "../" parts and
// leading "/" are dropped and links that lead out are refused (tested).
Result<std::string> ExtractFile(const std::string& archive) {
  std::string outDir = archive + ".d";
  auto r = ProcessExec("7za", {"x", archive, "-o" + outDir, "-bso0", "-y"});
  if (r.exitCode == -1 && r.err) return r.err;
  if (r.exitCode == 0) return outDir;
  // 7za on Linux speaks UTF-8; only output that is not UTF-8 is taken for GBK.
  if (!r.output.empty()) {
    if (g_utf8_validate(r.output.data(), static_cast<gssize>(r.output.size()), nullptr)) return Error(r.output);
    return Error(GbkToUtf8(r.output).value);
  }
  return Error("exitCode: " + std::to_string(r.exitCode));
}

}  // namespace tessaly::host
