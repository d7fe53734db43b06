#pragma once
// Reads back the raster pages of a PCL job as a printer would print them, so
// tests can look at what the driver really sent to the device.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct PclPage {
  int widthDots = 0;                       // from the raster width command
  int pageSizeCode = -1;                   // ESC & l # A (26 = A4, 2 = Letter)
  std::vector<std::vector<uint8_t>> rows;  // one bit per dot, 1 = ink

  bool ink(int x, int y) const;
  // First/last row and column with ink; -1 when the page is blank.
  int firstInkRow() const;
  int lastInkRow() const;
  int firstInkColumn() const;
  int lastInkColumn() const;
};

// Every page of the job (a page ends with a form feed or the raster end).
std::vector<PclPage> ParsePclJob(const std::string& job);

}  // namespace testsupport
