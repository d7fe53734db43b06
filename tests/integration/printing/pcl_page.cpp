/*
 * Decodes a PCL raster job back into pages of bit rows, then answers where the ink lies on them.
 * ParsePclJob walks the bytes, skipping text and two-character escapes, and reads parameterised
 * ESC * and ESC & commands, including combined ones. Rows come from ESC * b # W, unpacked by
 * unpackBits when compression mode 2 was last set, and blank rows come from ESC * b # Y. Only a
 * form feed or the end of the job closes a page. The PclPage queries scan those rows, with each
 * byte's most significant bit as its leftmost dot.
 */
#include "pcl_page.h"

#include <cstdlib>

namespace testsupport {

namespace {

// TIFF PackBits, PCL compression mode 2.
std::vector<uint8_t> unpackBits(const std::string& data) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < data.size();) {
    // A non-negative count n copies the next n + 1 bytes literally. A negative n other than -128
    // repeats the next byte 1 - n times: 0xFE 0xAA gives three 0xAA. -128 produces nothing.
    const auto n = static_cast<int8_t>(data[i++]);
    if (n >= 0) {
      // A literal run cut short by the end of the data copies only the bytes that remain.
      for (int k = 0; k <= n && i < data.size(); ++k) out.push_back(static_cast<uint8_t>(data[i++]));
    } else if (n != -128 && i < data.size()) {
      for (int k = 0; k < 1 - n; ++k) out.push_back(static_cast<uint8_t>(data[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace

// Dot x lives in byte x / 8 under the mask 0x80 >> (x % 8). For example, x = 10 reads byte 1 with
// mask 0x20. Dots past a short row, or outside the page, count as blank.
bool PclPage::ink(int x, int y) const {
  if (y < 0 || y >= static_cast<int>(rows.size()) || x < 0) return false;
  const auto& r = rows[static_cast<size_t>(y)];
  const size_t byte = static_cast<size_t>(x) / 8;
  return byte < r.size() && (r[byte] & (0x80 >> (x % 8)));
}

int PclPage::firstInkRow() const {
  for (size_t y = 0; y < rows.size(); ++y)
    for (uint8_t b : rows[y])
      if (b) return static_cast<int>(y);
  return -1;
}

int PclPage::lastInkRow() const {
  // Walks the rows from the bottom; the y-- > 0 test stops after row 0 without wrapping the
  // unsigned index.
  for (size_t y = rows.size(); y-- > 0;)
    for (uint8_t b : rows[y])
      if (b) return static_cast<int>(y);
  return -1;
}

// For each row, takes the highest set bit of its first non-zero byte, and keeps the smallest such
// x over all rows. A row whose first ink byte is 0x10 at index 2 gives x = 16 + 3 = 19.
int PclPage::firstInkColumn() const {
  int best = -1;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i]) {
        for (int bit = 0; bit < 8; ++bit)
          if (r[i] & (0x80 >> bit)) {
            int x = static_cast<int>(i * 8) + bit;
            if (best < 0 || x < best) best = x;
            break;
          }
        break;
      }
  return best;
}

int PclPage::lastInkColumn() const {
  int best = -1;
  for (const auto& r : rows)
    for (size_t i = r.size(); i-- > 0;)
      if (r[i]) {
        // Bit 7 is the rightmost dot of the byte, so scanning from 7 down finds the row's last
        // inked dot first.
        for (int bit = 7; bit >= 0; --bit)
          if (r[i] & (0x80 >> bit)) {
            best = std::max(best, static_cast<int>(i * 8) + bit);
            break;
          }
        break;
      }
  return best;
}

std::vector<PclPage> ParsePclJob(const std::string& job) {
  std::vector<PclPage> pages;
  PclPage page;
  bool started = false;
  int mode = 0;
  // Keeps the page size and raster width for the next page, because a job may set them once for
  // all pages. A page with no W or Y command is dropped.
  auto finish = [&] {
    if (started) pages.push_back(page);
    int size = page.pageSizeCode, width = page.widthDots;
    page = PclPage();
    page.pageSizeCode = size;
    page.widthDots = width;
    started = false;
  };
  for (size_t i = 0; i < job.size();) {
    const char c = job[i];
    if (c == '\f') {
      finish();
      ++i;
      continue;
    }
    if (c != '\x1b') {
      ++i;
      continue;
    }
    // An escape cut off at the end of the job stops parsing, and the page under way is still
    // closed by finish below.
    if (i + 1 >= job.size()) break;
    const char group = job[i + 1];
    if (group != '*' && group != '&') {
      i += 2;  // two-character commands (ESC E)
      continue;
    }
    if (i + 2 >= job.size()) break;
    const char param = job[i + 2];
    i += 3;
    // Combined commands: value + lower-case letter continues, upper-case ends.
    for (;;) {
      size_t start = i;
      while (i < job.size() &&
             (isdigit(static_cast<unsigned char>(job[i])) || job[i] == '-' || job[i] == '+' || job[i] == '.'))
        ++i;
      // A command cut off inside its value ends parsing here, and returns without adding the page
      // under way.
      if (i >= job.size()) return pages;
      const long value = std::strtol(job.substr(start, i - start).c_str(), nullptr, 10);
      // For ESC * b 2 m 4 W, the first pass reads 2 with 'm' and sets the mode, and the second
      // pass reads 4 with 'W' and takes the next 4 bytes as a row.
      const char term = job[i++];
      const char cmd = static_cast<char>(std::toupper(static_cast<unsigned char>(term)));
      if (group == '*' && param == 'b' && cmd == 'W') {
        // The row data follows the terminator directly; substr clamps a count that runs past the
        // end of the job.
        std::string data = job.substr(i, static_cast<size_t>(value));
        i += static_cast<size_t>(value);
        std::vector<uint8_t> row = mode == 2 ? unpackBits(data) : std::vector<uint8_t>(data.begin(), data.end());
        page.rows.push_back(row);
        started = true;
      } else if (group == '*' && param == 'b' && cmd == 'Y') {
        // Adds value empty rows, which the ink queries read as blank.
        page.rows.resize(page.rows.size() + static_cast<size_t>(value));
        started = true;
      } else if (group == '*' && param == 'b' && cmd == 'M') {
        mode = static_cast<int>(value);
      } else if (group == '*' && param == 'r' && cmd == 'S') {
        page.widthDots = static_cast<int>(value);
      } else if (group == '*' && param == 'r' && (cmd == 'B' || cmd == 'C')) {
        // raster end: the page goes on until the form feed
      } else if (group == '&' && param == 'l' && cmd == 'A') {
        page.pageSizeCode = static_cast<int>(value);
      }
      if (std::isupper(static_cast<unsigned char>(term))) break;
    }
  }
  finish();
  return pages;
}

}  // namespace testsupport
