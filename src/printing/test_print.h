#pragma once
// The test page and the user's test image: proof that an installed
// printer prints.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"
#include "printing/image.h"
#include "printing/job_watch.h"

namespace tessaly::printing {

struct TestPageT {
  bool showQrCode = false;
  bool showAccount = false;
  std::string model;
  std::string printerName;
  std::string port;
  std::string deviceId;
  std::string deviceKey;
  std::string remark;
};

// The document name of both jobs.
inline constexpr const char* kTestDocName = "打印测试页";

// Layout unit: 4 mm in printer dots, rounded.
int LayoutUnit(int dpi);

// The labelled lines, without the QR caption.
std::vector<std::string> TestPageLines(const TestPageT& t);

// What the QR code says: the mobile printing site, "/?token=" and the
// Base64 of "ID:KEY".
std::string TestPageQrContent(const std::string& deviceId, const std::string& deviceKey);

// Draws the test page on a white page of width x height device pixels at
// `dpi` and crops it to its content; "生成测试页失败" when nothing was drawn.
Result<Image> RenderTestPage(const TestPageT& t, int width, int height, int dpi, const std::string& fontPath);

// Renders the test page for the printer's default page and prints it; the
// job's state once it was followed (startDoc).
Result<JobReport> PrintTestPage(const TestPageT& t);

// Prints a picture file scaled to the whole default page, with the page's
// device-mode settings (keys as the page writes them: "dmPaperSize", ...).
Result<JobReport> PrintTestImage(const std::string& printerName, std::string_view imageBytes, const Json& devMode);

}  // namespace tessaly::printing
