// Rows for the operating system's installed updates (hotfixes). Linux has no
// removable updates with an id (the package manager owns its packages), so the
// listing fails the way the product reports a failed listing (null) and
// nothing of that kind can be removed.
#include "bridge/rows/rows.h"
#include "core/logger.h"

namespace tessaly::bridge {

void RegisterHotfixRows(Dispatcher& d) {
  d.addRow({"getHotFixList", "(none) -> [installed update ids], or null when they cannot be listed (always here)",
            [](Call& c) {
              logLine("get hotfix list fail", "no removable updates on this system");
              c.reply(0, "", nullptr);
            }});

  d.addRow({"uninstallHotFix", "{kbCode, quiet} -> false: no update of that id is installed here", [](Call& c) {
              std::string id = c.params().str({"kbCode"});
              logLine("uninstall hotfix", "not installed: " + id, -1, "output:", "");
              c.reply(0, "", false);
            }});

  d.addRow({"uninstallHotfixManually", "{kbCode} -> false: there is no update to write a removal script for",
            [](Call& c) { c.reply(0, "", false); }});
}

}  // namespace tessaly::bridge
