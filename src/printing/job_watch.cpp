/*
 * Follows a print job by asking the print server over IPP, on each pass, for the job's state, its
 * reasons and whether processing ever started, then for its printer's state, reasons and message.
 * read joins the two answers into a Snapshot. ReadJobReport hands back only the report, while
 * WaitForJobReport calls read every 100 ms and decides from each snapshot whether to stop. The
 * state names come from jobStateText and printerStateText, and WaitForJobReport compares against
 * those exact strings, so the two sides must stay in step.
 */
#include "printing/job_watch.h"

#include <cups/cups.h>

#include <cstring>
#include <thread>

#include "core/logger.h"
#include "printing/cups_ipp.h"

namespace tessaly::printing {

namespace {

// How long a device problem must last before the wait gives up on the job:
// connecting-to-device shows for a moment on every job.
constexpr std::chrono::seconds kTroubleGrace{3};

// Every value of the keyword attribute `name` in the reply, skipping "none"; an absent attribute
// gives an empty list.
std::vector<std::string> keywords(ipp_t* msg, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* a = ippFindAttribute(msg, name, IPP_TAG_KEYWORD);
  for (int i = 0; a && i < ippGetCount(a); ++i) {
    const char* v = ippGetString(a, i, nullptr);
    if (v && std::strcmp(v, "none") != 0) out.emplace_back(v);
  }
  return out;
}

// A state outside the table gives "", which WaitForJobReport counts as finished, so a job whose
// state cannot be read ends the wait at once.
const char* jobStateText(int s) {
  switch (s) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
    default:
      return "";
  }
}

const char* printerStateText(int s) {
  switch (s) {
    case IPP_PSTATE_IDLE:
      return "idle";
    case IPP_PSTATE_PROCESSING:
      return "printing";
    case IPP_PSTATE_STOPPED:
      return "stopped";
    default:
      return "";
  }
}

// Reasons that say the printer cannot take jobs now (not that it is busy).
bool deviceTrouble(const std::vector<std::string>& reasons) {
  // Matching is by substring, so "-error" catches any reason carrying that part (such as
  // "door-open-error"), and "offline" also catches longer reasons that contain it.
  for (const auto& r : reasons)
    for (const char* bad : {"connecting-to-device", "offline", "timed-out", "shutdown", "-error"})
      if (r.find(bad) != std::string::npos) return true;
  return false;
}

struct Snapshot {
  JobReport report;
  bool tried = false;  // the queue has tried to print it
};

Result<Snapshot> read(const std::string& queue, int jobId) {
  ipp_t* req = NewPrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, queue);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  static const char* const kJobAttrs[] = {"job-state", "job-state-reasons", "time-at-processing"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kJobAttrs);
  auto job = DoIpp(req, "/jobs/");
  if (job.err) return job.err;
  Snapshot s;
  s.report.jobId = jobId;
  s.report.jobState = jobStateText(ippGetInteger(ippFindAttribute(job.value.get(), "job-state", IPP_TAG_ENUM), 0));
  s.report.reasons = keywords(job.value.get(), "job-state-reasons");
  // time-at-processing is above 0 only once the queue has started the job; a missing attribute
  // reads as 0, so the job counts as untried.
  s.tried = ippGetInteger(ippFindAttribute(job.value.get(), "time-at-processing", IPP_TAG_INTEGER), 0) > 0;

  // The printer is asked only after the job answered; an error from either request ends the read
  // with that error and no partial report.
  auto printer = GetPrinterAttributes(queue, {"printer-state", "printer-state-reasons", "printer-state-message"});
  if (printer.err) return printer.err;
  s.report.printerState =
      printerStateText(ippGetInteger(ippFindAttribute(printer.value.get(), "printer-state", IPP_TAG_ENUM), 0));
  s.report.printerReasons = keywords(printer.value.get(), "printer-state-reasons");
  s.report.printerMessage = AttrText(printer.value.get(), "printer-state-message");
  return s;
}

}  // namespace

Json JobReportJson(const JobReport& r) {
  return {{"jobId", r.jobId},
          {"jobState", r.jobState},
          {"reasons", r.reasons},
          {"printerState", r.printerState},
          {"printerReasons", r.printerReasons},
          {"printerMessage", r.printerMessage}};
}

Result<JobReport> ReadJobReport(const std::string& queue, int jobId) {
  auto s = read(queue, jobId);
  if (s.err) return s.err;
  return s.value.report;
}

JobReport WaitForJobReport(const std::string& queue, int jobId, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  // time_point::max() marks that no device trouble has been seen. It is set at the first poll that
  // shows trouble and cleared by any poll that shows none, so the grace counts only an unbroken
  // run. For example, "offline" first seen at 0.0 s and at every poll after it ends the wait at
  // the first poll at or after 3.0 s.
  auto troubleSince = std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto s = read(queue, jobId);
    // A failed read ends the wait with a report that holds only the id, its states empty.
    if (s.err) {
      logLine("cannot follow print job", queue, jobId, s.err);
      JobReport unknown;
      unknown.jobId = jobId;
      return unknown;
    }
    const JobReport& r = s.value.report;
    const std::string& state = r.jobState;
    const auto now = std::chrono::steady_clock::now();
    const bool done = state == "completed" || state == "canceled" || state == "aborted" || state == "stopped" ||
                      state == "held" || state.empty();
    // Waiting again after the queue tried it: the device sent it back and
    // the queue's error policy retries it later.
    const bool sentBack = state == "pending" && s.value.tried;
    if (deviceTrouble(r.printerReasons)) {
      if (troubleSince == std::chrono::steady_clock::time_point::max()) troubleSince = now;
    } else {
      troubleSince = std::chrono::steady_clock::time_point::max();
    }
    const bool troubled =
        troubleSince != std::chrono::steady_clock::time_point::max() && now - troubleSince >= kTroubleGrace;
    // The deadline is checked only after a read, so even a zero limit answers one fresh report.
    if (done || sentBack || r.printerState == "stopped" || troubled || now >= deadline) {
      if (state != "completed") logLine("print job not completed", queue, jobId, state, r.printerReasons);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tessaly::printing
