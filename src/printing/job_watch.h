#pragma once
// Following a print job after it was handed to the print server, until its
// printer has it or has failed on it.
#include <chrono>
#include <string>

#include "core/error.h"

namespace tessaly::printing {

// Polls job `jobId` of `queue`:
//  - completed, or held before the queue ever tried it: no error;
//  - aborted, cancelled, stopped, or waiting/held again after the queue
//    tried it (its device refused it), or the queue stopped: the device
//    failed, "ERROR CODE 1284: " and the printer's message;
//  - still not done after `limit`: an error as above when the printer
//    reports a problem with its device (unreachable, offline, an error),
//    else no error (it waits its turn in the queue).
// A job that cannot be asked about is no failure of the job.
Error WaitForJobOutcome(const std::string& queue, int jobId, std::chrono::milliseconds limit);

}  // namespace tessaly::printing
