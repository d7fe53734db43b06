#include "host/extract.h"

#include "host/process.h"

namespace tessaly::host {

// 7za keeps every entry inside the output folder by itself: "../" parts and
// leading "/" are dropped and links that lead out are refused (tested).
Result<std::string> ExtractFile(const std::string& archive) {
  std::string outDir = archive + ".d";
  auto r = ProcessExec("7za", {"x", archive, "-o" + outDir, "-bso0", "-y"});
  if (r.exitCode == -1 && r.err) return r.err;
  if (r.exitCode == 0) return outDir;
  // Linux tools already speak UTF-8; their output is passed on as it is.
  if (!r.output.empty()) return Error(r.output);
  return Error("exitCode: " + std::to_string(r.exitCode));
}

}  // namespace tessaly::host
