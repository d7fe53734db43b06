/*
 * Prints two kinds of proof page, both sized by the printer's default page from
 * getPrinterDefaultSize. The test page draws labelled printer details, and optionally a QR code
 * under its caption, on a white gray page. It crops the page to the drawn area and sends it to
 * startDoc with the default device mode. PrintTestImage decodes the user's picture and scales it
 * to the default page, turned to landscape when asked. It then overlays the user's device-mode
 * keys on the default device mode, dropping paper sizes the printer does not list.
 */
#include "printing/test_print.h"

#include <charconv>
#include <cmath>

#include "core/digest.h"
#include "core/logger.h"
#include "core/settings.h"
#include "printing/banded_job.h"
#include "printing/image_codec.h"
#include "printing/image_scale.h"
#include "printing/printer_defaults.h"
#include "printing/printer_list.h"
#include "printing/qr_image.h"
#include "printing/text_label.h"

namespace tessaly::printing {

namespace {

// Line pitch as a multiple of the layout unit, used both by addLabel and to place the QR code
// below the text.
constexpr double kLineSpacing = 1.5;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The value as text, then as a decimal integer (false when it is not one).
bool paperIdOf(const Json& v, int64_t& id) {
  // A string "9" and an integer 9 both give 9.
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number_float()) {
    text = formatFloatShortest(v.get<double>());
  } else {
    text = v.dump();
  }
  const char* end = text.data() + text.size();
  // Integer from_chars takes no leading '+' or space, and ptr == end rejects any trailing text, so
  // "+9", " 9" and "9a" all fail.
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  return ec == std::errc() && ptr == end;
}

}  // namespace

// 4 mm is 4/25.4 inch, so at 203 dpi this is 203 * 4 / 25.4 = 31.97, plus 0.5, truncated to 32
// dots.
int LayoutUnit(int dpi) { return static_cast<int>(dpi * 4 / 25.4 + 0.5); }

std::vector<std::string> TestPageLines(const TestPageT& t) {
  std::vector<std::string> lines = {
      "打印机名称：" + t.printerName,
      "打印机型号：" + t.model,
      "打印机端口：" + t.port,
  };
  // The account and remark lines are optional, so the page has three to five lines, and the QR
  // position depends on that count.
  if (t.showAccount) lines.push_back("Marlin账号SN：" + t.deviceId);
  if (!t.remark.empty()) lines.push_back("备注：" + t.remark);
  return lines;
}

std::string TestPageQrContent(const std::string& deviceId, const std::string& deviceKey) {
  std::string site = Settings::get().text("mobilePrintSite");
  while (!site.empty() && site.back() == '/') site.pop_back();
  // Trailing slashes are stripped so the site and "/?token=" meet with a single slash, even when
  // the setting ends in several.
  return site + "/?token=" + Base64Encode(deviceId + ":" + deviceKey);
}

Result<Image> RenderTestPage(const TestPageT& t, int width, int height, int dpi, const std::string& fontPath) {
  std::vector<std::string> lines = TestPageLines(t);
  Image canvas(width, height, PixelFormat::Gray8);
  const int u = LayoutUnit(dpi);

  if (t.showQrCode) {
    // One inch square, unless the page is narrower.
    const int side = std::min(dpi, width);
    auto qr = RenderQrCode(TestPageQrContent(t.deviceId, t.deviceKey), side);
    if (!qr.ok()) return qr.err;
    lines.push_back("手机打印机二维码：");
    // n includes the caption, so the code's top sits below the caption's baseline. With u = 32 and
    // four lines, the caption baseline is 32 + floor(3 * 48 + 32) = 208 and the code starts at y =
    // 32 * 5 * 1.5 = 240.
    const int n = static_cast<int>(lines.size());
    // Pasted before the text is drawn, at an indent of two units.
    canvas.paste(qr.value, 2 * u, static_cast<int>(u * (n + 1) * kLineSpacing));
  }

  // Origin, line pitch unit and font size are all u, so the text grows with the device's dpi.
  auto labelled = addLabel(canvas, join(lines), u, u, kLineSpacing, Rgb{0, 0, 0}, u, fontPath);
  if (!labelled.ok()) return labelled.err;
  const Image& page = labelled.value;

  const int h = GetBlackHeight(page, page.bounds());
  const int w = GetBlackWidth(page, page.bounds());
  if (h == 0 || w == 0) return Error("生成测试页失败");
  // The crop starts at the page's corner, so the top and left margins of u stay in the printed
  // image.
  return page.crop({0, 0, w, h});
}

Result<JobReport> PrintTestPage(const TestPageT& t) {
  auto geometry = getPrinterDefaultSize(t.printerName);
  if (!geometry.ok()) return geometry.err;
  // A missing font is not reported here: drawing with no font file fails
  // with the file's own error.
  auto font = getFontPath();
  // An empty path makes addLabel fail when it opens the font.
  auto page =
      RenderTestPage(t, geometry.value.width, geometry.value.height, geometry.value.dpi, font.ok() ? font.value : "");
  if (!page.ok()) return page.err;
  return startDoc(t.printerName, page.value, geometry.value.devMode, kTestDocName);
}

Result<JobReport> PrintTestImage(const std::string& printerName, std::string_view imageBytes, const Json& devMode) {
  auto geometry = getPrinterDefaultSize(printerName);
  if (!geometry.ok()) return geometry.err;
  auto picture = DecodeImage(imageBytes);
  if (!picture.ok()) return picture.err;

  // A devMode that is not an object counts as no user settings.
  const Json userDevMode = devMode.is_object() ? devMode : Json::object();
  logLine("userDevMode", userDevMode);
  int width = geometry.value.width, height = geometry.value.height;
  // Orientation 2 swaps a portrait page's sides; a page that is already landscape is left as it
  // is.
  if (GetInt64OrElse(userDevMode, 0, {"dmOrientation"}) == 2 && width < height) std::swap(width, height);
  // The page's size was measured before the device mode changes, so a
  // changed paper size does not change the picture's size.
  auto scaled = ScaleLinear(picture.value, width, height);
  picture.value = Image();
  if (!scaled.ok()) return scaled.err;

  auto papers = GetPrinterPapers(printerName);
  // If the printer's paper list cannot be read, the table is empty and any DmPaperSize is dropped.
  std::map<std::string, uint16_t> table = papers.ok() ? papers.value : std::map<std::string, uint16_t>();
  Json fields = Json::object();
  for (const auto& [key, value] : userDevMode.items()) {
    std::string name = key;
    // Only an ASCII lowercase first letter is raised, so "dmPaperSize" becomes "DmPaperSize", the
    // form compared below.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    if (name == "DmPaperSize") {
      int64_t id = 0;
      bool known = false;
      if (paperIdOf(value, id)) {
        // The id is accepted when any listed paper has it, whatever the paper's name.
        for (const auto& [paper, paperId] : table) known = known || paperId == id;
      }
      if (!known) {
        logLine("paper size not supported, skip", value);
        continue;
      }
    }
    fields[name] = value;
  }
  DevModeT dm = geometry.value.devMode;
  // Only the keys the user gave override the default device mode; the rest keep the printer's
  // defaults.
  setStructByReflect(fields, dm);
  return startDoc(printerName, scaled.value, dm, kTestDocName);
}

}  // namespace tessaly::printing
