#pragma once
// The device mode of a printer: the page's view of a queue's job settings,
// laid out as the page knows it (signed 16-bit settings such as
// DmPaperSize = 9 for A4). It is filled from the CUPS queue's defaults and
// turned back into CUPS job options when a job is printed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json_util.h"

namespace tessaly::printing {

// Bits of DmFields: which settings the device mode carries.
inline constexpr uint32_t kDmOrientation = 0x1;
inline constexpr uint32_t kDmPaperSize = 0x2;
inline constexpr uint32_t kDmPaperLength = 0x4;
inline constexpr uint32_t kDmPaperWidth = 0x8;
inline constexpr uint32_t kDmScale = 0x10;
inline constexpr uint32_t kDmCopies = 0x100;
inline constexpr uint32_t kDmDefaultSource = 0x200;
inline constexpr uint32_t kDmPrintQuality = 0x400;
inline constexpr uint32_t kDmColor = 0x800;
inline constexpr uint32_t kDmDuplex = 0x1000;
inline constexpr uint32_t kDmYResolution = 0x2000;
inline constexpr uint32_t kDmTTOption = 0x4000;
inline constexpr uint32_t kDmCollate = 0x8000;
inline constexpr uint32_t kDmFormName = 0x10000;

// Values of the settings.
inline constexpr int16_t kOrientPortrait = 1;
inline constexpr int16_t kOrientLandscape = 2;
inline constexpr int16_t kColorMonochrome = 1;
inline constexpr int16_t kColorColor = 2;
inline constexpr int16_t kDuplexSimplex = 1;
inline constexpr int16_t kDuplexVertical = 2;    // long edge
inline constexpr int16_t kDuplexHorizontal = 3;  // short edge

// Field names are the page's names for them (setStructByReflect looks them
// up by name). Only the thirteen signed 16-bit fields can be set from the
// page; the others describe the record and are never changed.
struct DevModeT {
  std::string DmDeviceName;
  uint16_t DmSpecVersion = 0x0401;
  uint16_t DmDriverVersion = 0;
  uint16_t DmSize = 220;
  uint16_t DmDriverExtra = 0;
  uint32_t DmFields = 0;
  int16_t DmOrientation = 0;
  int16_t DmPaperSize = 0;
  int16_t DmPaperLength = 0;  // tenths of a millimetre
  int16_t DmPaperWidth = 0;   // tenths of a millimetre
  int16_t DmScale = 0;
  int16_t DmCopies = 0;
  int16_t DmDefaultSource = 0;
  int16_t DmPrintQuality = 0;  // > 0: horizontal dots per inch; < 0: a quality level
  int16_t DmColor = 0;
  int16_t DmDuplex = 0;
  int16_t DmYResolution = 0;
  int16_t DmTTOption = 0;
  int16_t DmCollate = 0;
  std::string DmFormName;
  uint16_t DmLogPixels = 0;
  uint32_t DmBitsPerPel = 0;
  uint32_t DmPelsWidth = 0;
  uint32_t DmPelsHeight = 0;
  uint32_t DmDisplayFlags = 0;
  uint32_t DmDisplayFrequency = 0;
  uint32_t DmICMMethod = 0;
  uint32_t DmICMIntent = 0;
  uint32_t DmMediaType = 0;
  uint32_t DmDitherType = 0;
  uint32_t DmReserved1 = 0;
  uint32_t DmReserved2 = 0;
  uint32_t DmPanningWidth = 0;
  uint32_t DmPanningHeight = 0;
};

// Sets device-mode fields by name from the map: numbers go into the signed
// 16-bit fields (fractions truncated toward zero, low 16 bits kept); other
// fields and other value types are logged and left alone.
void setStructByReflect(const Json& fields, DevModeT& dm);

using JobOptions = std::vector<std::pair<std::string, std::string>>;

// The CUPS job options that carry the device mode's settings (the fields
// named in DmFields that hold a value). Orientation is not among them: the
// page is rendered turned, since raster is printed as it comes.
JobOptions DevModeJobOptions(const DevModeT& dm);

// Paper sources: a media-source keyword to the device mode's bin number and
// back (0 / "" when there is none).
int16_t PaperSourceForMediaSource(const std::string& keyword);
std::string MediaSourceForPaperSource(int16_t bin);

}  // namespace tessaly::printing
