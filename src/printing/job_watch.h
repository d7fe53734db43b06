#pragma once
// Following a print job after it was handed to the print server, and
// reading its state as the server reports it.
#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::printing {

// A job and its printer as the print server reports them at one moment.
struct JobReport {
  int jobId = 0;
  // "pending", "held", "processing", "stopped", "canceled", "aborted", "completed".
  std::string jobState;
  std::vector<std::string> reasons;  // the job's job-state-reasons, without "none"
  // "idle", "printing", "stopped".
  std::string printerState;
  std::vector<std::string> printerReasons;  // printer-state-reasons, without "none"
  std::string printerMessage;               // printer-state-message
};

// {jobId, jobState, reasons, printerState, printerReasons, printerMessage}.
Json JobReportJson(const JobReport& r);

// The state of job `jobId` of `queue` now; the server's error when it does
// not know the job or cannot be asked.
Result<JobReport> ReadJobReport(const std::string& queue, int jobId);

// Follows job `jobId` of `queue` until the server is done with it
// (completed, canceled, aborted), it is stopped or held, its device sent
// it back (pending again after it was tried), its queue stopped, its
// printer reported a device problem (unreachable, offline, an error) for a
// few seconds on end, or `limit` passed; answers the report as it stood
// then. A job that cannot be asked about is reported with its id only.
JobReport WaitForJobReport(const std::string& queue, int jobId, std::chrono::milliseconds limit);

}  // namespace tessaly::printing
