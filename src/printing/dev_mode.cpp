/*
 * Moves device-mode settings both ways: JSON values from the page are written by name into the
 * record's signed 16-bit fields, and the settings flagged in DmFields are turned into CUPS job
 * option pairs. fieldsOf pairs each field name with a pointer into one DevModeT, so
 * setStructByReflect writes straight into the caller's record. The bin tables map CUPS
 * media-source keywords to bin numbers and back.
 */
#include "printing/dev_mode.h"

#include <cmath>
#include <variant>

#include "core/logger.h"
#include "printing/paper_ids.h"

namespace tessaly::printing {

namespace {

using FieldRef = std::variant<int16_t*, uint16_t*, uint32_t*, std::string*>;

struct Field {
  const char* name;
  FieldRef ref;
};

// Every named field, in the record's order.
std::vector<Field> fieldsOf(DevModeT& d) {
  // The pointers lead into `d`, so the list is usable only while that record lives.
  return {
      {"DmDeviceName", &d.DmDeviceName},
      {"DmSpecVersion", &d.DmSpecVersion},
      {"DmDriverVersion", &d.DmDriverVersion},
      {"DmSize", &d.DmSize},
      {"DmDriverExtra", &d.DmDriverExtra},
      {"DmFields", &d.DmFields},
      {"DmOrientation", &d.DmOrientation},
      {"DmPaperSize", &d.DmPaperSize},
      {"DmPaperLength", &d.DmPaperLength},
      {"DmPaperWidth", &d.DmPaperWidth},
      {"DmScale", &d.DmScale},
      {"DmCopies", &d.DmCopies},
      {"DmDefaultSource", &d.DmDefaultSource},
      {"DmPrintQuality", &d.DmPrintQuality},
      {"DmColor", &d.DmColor},
      {"DmDuplex", &d.DmDuplex},
      {"DmYResolution", &d.DmYResolution},
      {"DmTTOption", &d.DmTTOption},
      {"DmCollate", &d.DmCollate},
      {"DmFormName", &d.DmFormName},
      {"DmLogPixels", &d.DmLogPixels},
      {"DmBitsPerPel", &d.DmBitsPerPel},
      {"DmPelsWidth", &d.DmPelsWidth},
      {"DmPelsHeight", &d.DmPelsHeight},
      {"DmDisplayFlags", &d.DmDisplayFlags},
      {"DmDisplayFrequency", &d.DmDisplayFrequency},
      {"DmICMMethod", &d.DmICMMethod},
      {"DmICMIntent", &d.DmICMIntent},
      {"DmMediaType", &d.DmMediaType},
      {"DmDitherType", &d.DmDitherType},
      {"DmReserved1", &d.DmReserved1},
      {"DmReserved2", &d.DmReserved2},
      {"DmPanningWidth", &d.DmPanningWidth},
      {"DmPanningHeight", &d.DmPanningHeight},
  };
}

std::string fieldValueText(const FieldRef& ref) {
  return std::visit(
      [](auto* p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(*p)>, std::string>) {
          return *p;
        } else {
          return std::to_string(*p);
        }
      },
      ref);
}

const char* fieldTypeName(const FieldRef& ref) {
  // The cases follow the alternatives' order in FieldRef (int16_t*, uint16_t*, uint32_t*,
  // std::string*); reordering the variant means reordering these.
  switch (ref.index()) {
    case 0:
      return "int16";
    case 1:
      return "uint16";
    case 2:
      return "uint32";
    default:
      return "string";
  }
}

// The low 16 bits of a whole number, as a signed 16-bit value.
int16_t low16(uint64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); }

// Truncates toward zero and keeps the low 16 bits: 70000.9 becomes 70000, whose low bits 0x1170
// give 4464; NaN gives 0 as well.
int16_t truncateToInt16(double f) {
  double t = std::trunc(f);
  // Beyond the 64-bit range the conversion has no low bits to keep.
  if (!(std::fabs(t) < 9.2e18)) return 0;
  return low16(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

}  // namespace

void setStructByReflect(const Json& fields, DevModeT& dm) {
  if (!fields.is_object()) return;
  for (const auto& f : fieldsOf(dm)) {
    auto it = fields.find(f.name);
    if (it == fields.end()) continue;
    // Only int16_t fields are written; a name matching any other field is logged with its current
    // value and skipped, whatever the JSON holds.
    auto* target = std::get_if<int16_t*>(&f.ref);
    if (!target) {
      logLine("reflect cannot int!!", f.name, fieldValueText(f.ref));
      continue;
    }
    const Json& v = *it;
    // Integers wrap to their low 16 bits: 65539 becomes 3, and -1 goes through uint64_t as 0xffff
    // and comes back as -1.
    if (v.is_number_unsigned()) {
      **target = low16(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      **target = low16(static_cast<uint64_t>(v.get<int64_t>()));
    } else if (v.is_number_float()) {
      **target = truncateToInt16(v.get<double>());
    } else {
      logLine("ERR: mismatch type", fieldTypeName(f.ref), v.type_name());
    }
  }
}

int16_t PaperSourceForMediaSource(const std::string& keyword) {
  struct Row {
    const char* keyword;
    int16_t bin;
  };
  // The first match wins; tray-1 and main share bin 1 with top, and by-pass-tray shares bin 4 with
  // manual. An unknown keyword gives 0.
  static constexpr Row kRows[] = {
      {"top", 1},    {"tray-1", 1}, {"main", 1},     {"bottom", 2}, {"tray-2", 2},       {"middle", 3},
      {"tray-3", 3}, {"manual", 4}, {"envelope", 5}, {"auto", 7},   {"by-pass-tray", 4}, {"large-capacity", 11},
  };
  for (const auto& r : kRows) {
    if (keyword == r.keyword) return r.bin;
  }
  return 0;
}

std::string MediaSourceForPaperSource(int16_t bin) {
  // Not the exact inverse of the table above: bins 5 and 6 both give envelope, 7 and 15 give auto,
  // and tray-N keywords come back as top, bottom or middle.
  switch (bin) {
    case 1:
      return "top";
    case 2:
      return "bottom";
    case 3:
      return "middle";
    case 4:
      return "manual";
    case 5:
    case 6:
      return "envelope";
    case 7:
    case 15:
      return "auto";
    case 11:
      return "large-capacity";
    default:
      return "";
  }
}

JobOptions DevModeJobOptions(const DevModeT& dm) {
  // Each option is added only when its DmFields bit is set and its value is usable; the settings
  // with no case below add nothing.
  JobOptions out;
  auto has = [&](uint32_t bit) { return (dm.DmFields & bit) != 0; };

  std::string media;
  // A paper ID wins over explicit dimensions, which are used only when the ID is missing or yields
  // no name.
  if (has(kDmPaperSize) && dm.DmPaperSize > 0) media = PwgNameForPaperId(dm.DmPaperSize);
  if (media.empty() && has(kDmPaperWidth) && has(kDmPaperLength) && dm.DmPaperWidth > 0 && dm.DmPaperLength > 0) {
    // A size of its own, in tenths of a millimetre.
    char buf[64];
    // Width 2100 and length 2970 give custom_210x297mm_210x297mm, the size written twice.
    snprintf(buf, sizeof buf, "custom_%gx%gmm_%gx%gmm", dm.DmPaperWidth / 10.0, dm.DmPaperLength / 10.0,
             dm.DmPaperWidth / 10.0, dm.DmPaperLength / 10.0);
    media = buf;
  }
  if (!media.empty()) out.emplace_back("media", media);

  if (has(kDmCopies) && dm.DmCopies > 0) out.emplace_back("copies", std::to_string(dm.DmCopies));
  if (has(kDmDefaultSource)) {
    std::string source = MediaSourceForPaperSource(dm.DmDefaultSource);
    if (!source.empty()) out.emplace_back("media-source", source);
  }
  if (has(kDmPrintQuality) && dm.DmPrintQuality > 0) {
    // The vertical resolution falls back to the horizontal one: DmPrintQuality 600 alone gives
    // 600x600dpi, and with DmYResolution 1200 it gives 600x1200dpi.
    int y = (has(kDmYResolution) && dm.DmYResolution > 0) ? dm.DmYResolution : dm.DmPrintQuality;
    out.emplace_back("printer-resolution", std::to_string(dm.DmPrintQuality) + "x" + std::to_string(y) + "dpi");
  } else if (has(kDmPrintQuality) && dm.DmPrintQuality < 0) {
    // Draft, low, medium, high.
    static constexpr const char* kQuality[] = {"3", "4", "4", "5"};
    // -1 gives print-quality 3, -2 and -3 give 4, -4 gives 5; other negative values add no option.
    int level = -dm.DmPrintQuality;
    if (level >= 1 && level <= 4) out.emplace_back("print-quality", kQuality[level - 1]);
  } else if (has(kDmYResolution) && dm.DmYResolution > 0) {
    out.emplace_back("printer-resolution", std::to_string(dm.DmYResolution) + "dpi");
  }
  if (has(kDmColor)) {
    if (dm.DmColor == kColorMonochrome) out.emplace_back("print-color-mode", "monochrome");
    if (dm.DmColor == kColorColor) out.emplace_back("print-color-mode", "color");
  }
  if (has(kDmDuplex)) {
    if (dm.DmDuplex == kDuplexSimplex) out.emplace_back("sides", "one-sided");
    if (dm.DmDuplex == kDuplexVertical) out.emplace_back("sides", "two-sided-long-edge");
    if (dm.DmDuplex == kDuplexHorizontal) out.emplace_back("sides", "two-sided-short-edge");
  }
  // Collation is sent only when there is more than one copy, and only when DmCopies is flagged
  // too.
  if (has(kDmCollate) && has(kDmCopies) && dm.DmCopies > 1) {
    out.emplace_back("multiple-document-handling",
                     dm.DmCollate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
  }
  return out;
}

}  // namespace tessaly::printing
