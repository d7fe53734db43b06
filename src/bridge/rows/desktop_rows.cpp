#include "bridge/rows/rows.h"
#include "ui/desktop_calls.h"

namespace tessaly::bridge {

void RegisterDesktopRows(Dispatcher& d) {
  d.addRow({"getClipboard", "no keys; the clipboard's text", [](Call& c) {
              auto r = ui::DesktopReadClipboard();
              c.replyErr(r.err, r.value);
            }});
  d.addRow({"writeClipboard", "txt (text): put on the clipboard",
            [](Call& c) { c.replyErr(ui::DesktopWriteClipboard(c.params().str({"txt"})), nullptr); }});
  // The built-in page's way to a local file's path (a driver's PPD): the
  // user picks it in the desktop's chooser; the page gets the path only.
  d.addRow({"pickFile", "title (text), patterns (list of \"*.ext\" texts): the chosen file's path, \"\" when cancelled",
            [](Call& c) {
              std::vector<std::string> patterns;
              Json list = c.params().jsonOrText({"patterns"});
              if (list.is_array())
                for (const auto& p : list)
                  if (p.is_string()) patterns.push_back(p.get<std::string>());
              auto r = ui::DesktopPickFile(c.params().str({"title"}), patterns);
              c.replyErr(r.err, r.value);
            }});
}

}  // namespace tessaly::bridge
