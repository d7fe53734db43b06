#include "printing/job_watch.h"

#include <cups/cups.h>

#include <memory>
#include <thread>

#include "core/logger.h"

namespace tessaly::printing {

namespace {

struct IppFree {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppFree>;

std::string text(ipp_t* msg, const char* name) {
  const char* v = ippGetString(ippFindAttribute(msg, name, IPP_TAG_TEXT), 0, nullptr);
  return v ? v : "";
}

// Reasons that say the printer cannot take jobs now (not that it is busy).
bool deviceTrouble(ipp_attribute_t* reasons) {
  for (int i = 0; reasons && i < ippGetCount(reasons); ++i) {
    const std::string r = ippGetString(reasons, i, nullptr);
    for (const char* bad : {"connecting-to-device", "offline", "timed-out", "shutdown", "-error"}) {
      if (r.find(bad) != std::string::npos) return true;
    }
  }
  return false;
}

JobOutcome deviceFailed(const std::string& message) {
  return {JobOutcome::kDeviceFailed,
          Error("ERROR CODE " + std::to_string(static_cast<int>(IPP_STATUS_ERROR_DEVICE)) + ": " +
                (message.empty() ? "the printer did not take the job" : message))};
}

JobOutcome queuePaused(const std::string& queue, const std::string& message) {
  std::string text = "the printer " + queue + " is paused";
  if (!message.empty() && message != "Paused") text += " (" + message + ")";
  return {JobOutcome::kQueuePaused, Error(text + "; the page waits in its queue and prints when it is resumed")};
}

}  // namespace

JobOutcome WaitForJobOutcome(const std::string& queue, int jobId, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", queue.c_str());
  for (;;) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kJobAttrs[] = {"job-state", "job-state-message", "job-printer-state-message",
                                            "time-at-processing"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kJobAttrs);
    Ipp job(cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/jobs/"));
    if (!job || ippGetStatusCode(job.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      logLine("cannot follow print job", queue, jobId, cupsLastErrorString());
      return {};
    }
    const int state = ippGetInteger(ippFindAttribute(job.get(), "job-state", IPP_TAG_ENUM), 0);
    // Waiting or held again after the queue tried it: the device refused it
    // and the queue's error policy will retry it later.
    const bool tried = ippGetInteger(ippFindAttribute(job.get(), "time-at-processing", IPP_TAG_INTEGER), 0) > 0;
    std::string message = text(job.get(), "job-printer-state-message");
    if (message.empty()) message = text(job.get(), "job-state-message");

    if (state == IPP_JSTATE_COMPLETED) return {};
    if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED || state == IPP_JSTATE_STOPPED ||
        ((state == IPP_JSTATE_HELD || state == IPP_JSTATE_PENDING) && tried)) {
      return deviceFailed(message);
    }
    if (state == IPP_JSTATE_HELD) return {};  // held on purpose (job-hold-until)

    ipp_t* preq = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(preq, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const kPrinterAttrs[] = {"printer-state", "printer-state-message", "printer-state-reasons"};
    ippAddStrings(preq, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kPrinterAttrs);
    Ipp printer(cupsDoRequest(CUPS_HTTP_DEFAULT, preq, "/"));
    const bool printerKnown = printer && ippGetStatusCode(printer.get()) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    const std::string printerMessage = printerKnown ? text(printer.get(), "printer-state-message") : "";
    const bool trouble =
        printerKnown && deviceTrouble(ippFindAttribute(printer.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
    // A stopped queue keeps the job pending: stopped by its device's
    // failure, or paused by an administrator, whose job must stay queued.
    if (printerKnown &&
        ippGetInteger(ippFindAttribute(printer.get(), "printer-state", IPP_TAG_ENUM), 0) == IPP_PSTATE_STOPPED) {
      if (trouble) return deviceFailed(printerMessage.empty() ? message : printerMessage);
      return queuePaused(queue, printerMessage);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (trouble) return deviceFailed(printerMessage.empty() ? message : printerMessage);
      logLine("print job still waiting for the printer", queue, jobId);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tessaly::printing
