#pragma once
// Following a print job after it was handed to the print server, until its
// printer has it or has failed on it.
#include <chrono>
#include <string>

#include "core/error.h"

namespace tessaly::printing {

// What became of a job handed to the print server.
struct JobOutcome {
  enum Fate {
    kTaken,        // printed, or waiting its turn in a working queue
    kQueuePaused,  // the queue was paused on purpose: the job waits in it until resumed
    kDeviceFailed  // the device refused or failed on it
  };
  Fate fate = kTaken;
  Error err;  // what to tell the user when the fate is not kTaken
};

// Polls job `jobId` of `queue`:
//  - completed, or held before the queue ever tried it: taken;
//  - aborted, cancelled, stopped, or waiting/held again after the queue
//    tried it (its device refused it): device failed, "ERROR CODE 1284: "
//    and the printer's message;
//  - the queue stopped: device failed as above when the printer reports a
//    problem with its device (unreachable, offline, an error), else paused;
//  - still not done after `limit`: device failed when the printer reports
//    such a problem, else taken (it waits its turn in the queue).
// A job that cannot be asked about is taken: no failure of the job.
JobOutcome WaitForJobOutcome(const std::string& queue, int jobId, std::chrono::milliseconds limit);

}  // namespace tessaly::printing
