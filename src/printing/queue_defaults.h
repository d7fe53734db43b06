#pragma once
// A print queue as the print server describes it: the destination, the
// user's own defaults for it and the defaults and choices it supports.
#include <cups/cups.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "printing/dev_mode.h"

namespace tessaly::printing {

// "ERROR CODE %d: %s" with the print server's last status and message on
// this thread: the printer and document calls report their failures so.
Error LastCupsError();

class QueueDefaults {
 public:
  // Fails with LastCupsError() when the server does not know the queue.
  static Result<std::unique_ptr<QueueDefaults>> Fetch(const std::string& printer);
  ~QueueDefaults();
  QueueDefaults(const QueueDefaults&) = delete;
  QueueDefaults& operator=(const QueueDefaults&) = delete;

  const std::string& name() const { return name_; }
  // The options the user set for this queue (lpoptions), and the queue's
  // own description of itself.
  JobOptions userOptions() const;

  // The default media (size in hundredths of millimetres); a queue that
  // names none (no driver) gets the system's paper. False only when even
  // that is unknown.
  bool mediaDefault(cups_size_t& size) const;
  // The "<option>-default" value of the queue, the user's own setting first.
  std::string defaultText(const char* option) const;
  // The same as a number: digits, or an enum's keyword ("landscape" is 4);
  // `fallback` when absent or neither.
  int defaultInteger(const char* option, int fallback) const;
  // The default resolution's vertical dots per inch, 0 when none is known.
  int defaultYResolution() const;
  // The attribute "<option>-supported" (null when absent).
  ipp_attribute_t* supported(const char* option) const;

 private:
  QueueDefaults() = default;
  std::string name_;
  cups_dest_t* dest_ = nullptr;
  cups_dinfo_t* info_ = nullptr;
};

}  // namespace tessaly::printing
