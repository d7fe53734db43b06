// Rows that print: the test page and a test picture of the user's own.
#include "bridge/rows/rows.h"
#include "core/digest.h"
#include "printing/test_print.h"

namespace tessaly::bridge {

void RegisterPrintRows(Dispatcher& d) {
  d.addRow({"printTestPage",
            "{printerModel, printerName, printerPort, deviceId, deviceKey, printerRemark, showQrCode, showAccount} "
            "-> prints the test page on printerName (QR code and box account optional)",
            [](Call& c) {
              const Params& p = c.params();
              printing::TestPageT t;
              t.model = p.str({"printerModel"});
              t.printerName = p.str({"printerName"});
              t.port = p.str({"printerPort"});
              t.deviceId = p.str({"deviceId"});
              t.deviceKey = p.str({"deviceKey"});
              t.remark = p.str({"printerRemark"});
              t.showQrCode = p.boolean({"showQrCode"});
              t.showAccount = p.boolean({"showAccount"});
              c.replyErr(printing::PrintTestPage(t), nullptr);
            }});

  d.addRow({"printTestImage",
            "{printerName, imgB64, devMode} -> prints the picture (standard base64 of a PNG, JPEG, GIF, BMP or TIFF "
            "file) scaled to the page, with devMode settings such as dmOrientation, dmPaperSize, dmCopies",
            [](Call& c) {
              const Params& p = c.params();
              Json devMode = p.value({"devMode"});
              if (!devMode.is_object()) devMode = Json::object();
              auto image = Base64Decode(p.str({"imgB64"}));
              if (!image.ok()) return c.replyErr(image.err, nullptr);
              c.replyErr(printing::PrintTestImage(p.str({"printerName"}), image.value, devMode), nullptr);
            }});
}

}  // namespace tessaly::bridge
