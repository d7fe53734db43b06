// Rows for the operating system's installed updates. The page lists the
// updates it may offer to remove; this system's packages are not such
// updates (the package manager owns them), so the listing is a successful
// empty one and nothing of that kind can be removed.
#include "bridge/rows/rows.h"
#include "core/logger.h"

namespace tessaly::bridge {

void RegisterHotfixRows(Dispatcher& d) {
  d.addRow({"getHotFixList", "(none) -> [installed update ids]: always empty here, no update can be removed",
            [](Call& c) { c.reply(0, "", Json::array()); }});

  d.addRow({"uninstallHotFix", "{kbCode, quiet} -> false: no update of that id is installed here", [](Call& c) {
              std::string id = c.params().str({"kbCode"});
              logLine("uninstall hotfix", "not installed: " + id, -1, "output:", "");
              c.reply(0, "", false);
            }});

  d.addRow({"uninstallHotfixManually", "{kbCode} -> false: there is no update to write a removal script for",
            [](Call& c) { c.reply(0, "", false); }});
}

}  // namespace tessaly::bridge
