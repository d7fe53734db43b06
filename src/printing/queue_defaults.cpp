/*
 * Wraps a CUPS destination and its copied info so callers can read a queue's defaults. Fetch looks
 * up both and the object owns them until it is destroyed. defaultText reads the user's own options
 * first and then the queue's "-default" attribute. defaultInteger, defaultYResolution and
 * mediaDefault build on it, and mediaDefault falls back to CUPS's media default and then to
 * /etc/papersize.
 */
#include "printing/queue_defaults.h"

#include <cctype>
#include <fstream>

namespace tessaly::printing {

Error LastCupsError() {
  return Error("ERROR CODE " + std::to_string(static_cast<int>(cupsLastError())) + ": " + cupsLastErrorString());
}

namespace {

// The paper named in /etc/papersize ("a4", "letter"), else A4.
const pwg_media_t* systemPaper() {
  // A missing file reads no lines, so the result is A4.
  std::ifstream in("/etc/papersize");
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    // Blank and comment lines are skipped; the first real line decides the paper.
    if (start == std::string::npos || line[start] == '#') continue;
    std::string name = line.substr(start, line.find_first_of(" \t\r", start) - start);
    if (const pwg_media_t* m = pwgMediaForPPD(name.c_str())) return m;
    // The lookup is retried with the first letter capitalised, such as "letter" to "Letter". If
    // neither form matches, the loop stops and A4 is used without reading further lines.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (const pwg_media_t* m = pwgMediaForPPD(name.c_str())) return m;
    break;
  }
  return pwgMediaForPWG("iso_a4_210x297mm");
}

}  // namespace

Result<std::unique_ptr<QueueDefaults>> QueueDefaults::Fetch(const std::string& printer) {
  std::unique_ptr<QueueDefaults> q(new QueueDefaults());
  q->name_ = printer;
  q->dest_ = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  // On this failure, or on the next one, the unique_ptr's destructor frees whatever was already
  // assigned.
  if (!q->dest_) return LastCupsError();
  q->info_ = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, q->dest_);
  if (!q->info_) return LastCupsError();
  return q;
}

QueueDefaults::~QueueDefaults() {
  if (info_) cupsFreeDestInfo(info_);
  if (dest_) cupsFreeDests(1, dest_);
}

JobOptions QueueDefaults::userOptions() const {
  JobOptions out;
  // User options are copied as name and value pairs, in the destination's order.
  for (int i = 0; i < dest_->num_options; ++i) out.emplace_back(dest_->options[i].name, dest_->options[i].value);
  return out;
}

bool QueueDefaults::mediaDefault(cups_size_t& size) const {
  // cupsGetDestMediaDefault looks only at the user's "media" and otherwise
  // answers Letter, whatever the queue's own default is.
  std::string name = defaultText("media");
  if (!name.empty()) {
    // The name is tried first as a media the destination itself knows.
    if (cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, dest_, info_, name.c_str(), CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
      return true;
    }
    // Otherwise it is tried as a PWG size name, building a size with zeroed margins from the table
    // entry.
    if (const pwg_media_t* m = pwgMediaForPWG(name.c_str())) {
      size = cups_size_t{};
      snprintf(size.media, sizeof size.media, "%s", m->pwg);
      size.width = m->width;
      size.length = m->length;
      return true;
    }
  }
  // This step is reached when there is no media default text, or the text matched neither lookup.
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest_, info_, 0, &size)) return true;
  // A queue without a driver knows no paper: the system's paper then.
  const pwg_media_t* m = systemPaper();
  size = cups_size_t{};
  snprintf(size.media, sizeof size.media, "%s", m->pwg);
  size.width = m->width;
  size.length = m->length;
  return true;
}

std::string QueueDefaults::defaultText(const char* option) const {
  // A user option with the same name wins over the queue's default.
  if (const char* v = cupsGetOption(option, dest_->num_options, dest_->options)) return v;
  ipp_attribute_t* a = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest_, info_, option);
  if (!a) return "";
  char buf[256];
  // Values longer than 255 characters are truncated.
  ippAttributeString(a, buf, sizeof buf);
  return buf;
}

int QueueDefaults::defaultInteger(const char* option, int fallback) const {
  std::string text = defaultText(option);
  if (text.empty()) return fallback;
  // Enums come back as their keywords ("landscape"), and users may write
  // either form in their own options; IPP's table maps both to the number.
  const int value = ippEnumValue(option, text.c_str());
  // ippEnumValue returns a negative number for an unknown keyword, which falls back. For example,
  // "landscape" for orientation-requested gives 4.
  return value >= 0 ? value : fallback;
}

int QueueDefaults::defaultYResolution() const {
  std::string text = defaultText("printer-resolution");
  int x = 0, y = 0;
  char unit[8] = {0};
  // "600x300dpi" gives 300 and "600dpi" gives 600. The unit is read but not checked.
  if (sscanf(text.c_str(), "%dx%d%7s", &x, &y, unit) == 3) return y;
  if (sscanf(text.c_str(), "%d%7s", &x, unit) == 2) return x;
  return 0;
}

ipp_attribute_t* QueueDefaults::supported(const char* option) const {
  // Returns null when the destination lacks the attribute.
  return cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest_, info_, option);
}

}  // namespace tessaly::printing
