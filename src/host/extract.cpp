#include "host/extract.h"

#include <glib.h>

#include <charconv>
#include <filesystem>

#include "host/gbk.h"
#include "host/private_folder.h"
#include "host/process.h"

namespace tessaly::host {

namespace {

// 7za on Linux speaks UTF-8; only output that is not UTF-8 is taken for GBK.
std::string toolText(const ExecResult& r) {
  if (r.output.empty()) return "exitCode: " + std::to_string(r.exitCode);
  if (g_utf8_validate(r.output.data(), static_cast<gssize>(r.output.size()), nullptr)) return r.output;
  return GbkToUtf8(r.output).value;
}

Error toolError(const ExecResult& r) {
  if (r.exitCode == -1 && r.err) return Error("archive: " + r.err.text());
  return Error("archive: " + toolText(r));
}

}  // namespace

ArchiveListing ParseArchiveListing(std::string_view output) {
  ArchiveListing out;
  bool inEntries = false;
  size_t at = 0;
  while (at <= output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    // The archive's own properties come first, the entries after this rule.
    if (line == "----------") {
      inEntries = true;
      continue;
    }
    if (!inEntries) continue;
    if (line.rfind("Path = ", 0) == 0) {
      ++out.entries;
    } else if (line.rfind("Size = ", 0) == 0) {
      std::string_view digits = line.substr(7);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // A size too large to read counts as larger than any bound.
      if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
      out.bytes = n > UINT64_MAX - out.bytes ? UINT64_MAX : out.bytes + n;
    }
  }
  return out;
}

// 7za keeps every entry inside the output folder by itself: "../" parts and
// leading "/" are dropped and links that lead out are refused (tested).
Result<std::string> ExtractFile(const std::string& archive) {
  // "--" ends the switches: an archive named "-..." stays an archive.
  auto listed = ProcessExec("7za", {"l", "-slt", "--", archive});
  if (listed.exitCode != 0) return toolError(listed);
  ArchiveListing listing = ParseArchiveListing(listed.output);
  if (listing.entries > kMaxArchiveEntries || listing.bytes > kMaxArchiveBytes)
    return Error("archive too large: " + std::to_string(listing.entries) + " entries, " +
                 std::to_string(listing.bytes) + " bytes (at most " + std::to_string(kMaxArchiveEntries) +
                 " entries, " + std::to_string(kMaxArchiveBytes) + " bytes)");

  // A fresh folder of our own for each run: no other user can have made it
  // first or change what lands in it, and an earlier run is never overwritten.
  std::filesystem::path path(archive);
  std::string parent = path.parent_path().string();
  auto made = MakeFreshPrivateFolder(parent.empty() ? "." : parent, path.filename().string() + ".");
  if (made.err) return Error("archive: " + made.err.text());
  const std::string& outDir = made.value;
  auto r = ProcessExec("7za", {"x", "-o" + outDir, "-bso0", "-y", "--", archive});
  if (r.exitCode == 0) return outDir;
  std::error_code ec;
  std::filesystem::remove_all(outDir, ec);
  return toolError(r);
}

}  // namespace tessaly::host
