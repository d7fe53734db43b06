#include "bridge/rows/rows.h"
#include "ui/clipboard.h"

namespace tessaly::bridge {

void RegisterDesktopRows(Dispatcher& d) {
  d.addRow({"getClipboard", "no keys; the clipboard's text", [](Call& c) {
              auto r = ui::ReadClipboardText();
              c.replyErr(r.err, r.value);
            }});
  d.addRow({"writeClipboard", "txt (text): put on the clipboard",
            [](Call& c) { c.replyErr(ui::WriteClipboardText(c.params().str({"txt"})), nullptr); }});
}

}  // namespace tessaly::bridge
