// Rows that print: the test page and a test picture of the user's own.
#include "bridge/rows/rows.h"
#include "core/digest.h"
#include "printing/job_watch.h"
#include "printing/printer_install.h"
#include "printing/test_print.h"

namespace tessaly::bridge {

namespace {
// A job the server took answers its state, whatever it is; only a failure
// before there was a job is an error.
void replyJob(Call& c, const Result<printing::JobReport>& job) {
  // A failure before any job exists answers -999 with null data; any job the server took answers
  // code 0 with its report, whatever its state.
  if (job.err) return c.replyErr(job.err, nullptr);
  c.reply(0, "", printing::JobReportJson(job.value));
}

// Appended to the help text of all three job rows, so they describe one answer shape.
constexpr const char* kJobAnswer =
    " -> {jobId, jobState (pending, held, processing, stopped, canceled, aborted or completed, as the print server "
    "reported it when the wait ended: completed only when the server reports it so), reasons (the job's "
    "job-state-reasons), printerState (idle, printing, stopped), printerReasons, printerMessage}";
}  // namespace

void RegisterPrintRows(Dispatcher& d) {
  d.addRow({"printTestPage",
            std::string("{printerModel, printerName, printerPort, deviceId, deviceKey, printerRemark, showQrCode, "
                        "showAccount}: prints the test page on printerName (QR code and box account optional)") +
                kJobAnswer,
            [](Call& c) {
              const Params& p = c.params();
              printing::TestPageT t;
              t.model = p.str({"printerModel"});
              t.printerName = p.str({"printerName"});
              t.port = p.str({"printerPort"});
              t.deviceId = p.str({"deviceId"});
              t.deviceKey = p.str({"deviceKey"});
              t.remark = p.str({"printerRemark"});
              // showQrCode and showAccount are read as booleans; every other field is read as
              // text.
              t.showQrCode = p.boolean({"showQrCode"});
              t.showAccount = p.boolean({"showAccount"});
              replyJob(c, printing::PrintTestPage(t));
            }});

  d.addRow({"printTestImage",
            std::string("{printerName, imgB64, devMode}: prints the picture (standard base64 of a PNG, JPEG, GIF, BMP "
                        "or TIFF file) scaled to the page, with devMode settings such as dmOrientation, dmPaperSize, "
                        "dmCopies") +
                kJobAnswer,
            [](Call& c) {
              const Params& p = c.params();
              Json devMode = p.value({"devMode"});
              // A devMode that is missing or not an object becomes an empty object, so only the
              // image and printer name matter.
              if (!devMode.is_object()) devMode = Json::object();
              auto image = Base64Decode(p.str({"imgB64"}));
              // A bad base64 text is answered as an error before any printer is contacted.
              if (!image.ok()) return c.replyErr(image.err, nullptr);
              replyJob(c, printing::PrintTestImage(p.str({"printerName"}), image.value, devMode));
            }});

  d.addRow({"getJobState",
            std::string("{printerName, jobId}: the job's state now, as printTestPage answers it") + kJobAnswer,
            [](Call& c) {
              const Params& p = c.params();
              // The page's printerName is mapped to a queue name before the job report is read,
              // and jobId is narrowed to int.
              const auto queue = printing::QueueNameFor(p.str({"printerName"}));
              replyJob(c, printing::ReadJobReport(queue, static_cast<int>(p.integer({"jobId"}))));
            }});
}

}  // namespace tessaly::bridge
