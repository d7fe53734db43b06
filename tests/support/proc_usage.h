#pragma once
// What a running process holds, read from /proc: open descriptors and
// resident memory. Used to show that a process returns to where it was.
#include <sys/types.h>

namespace testsupport {

// Entries in /proc/PID/fd, or -1 when the process is gone.
int OpenFdCount(pid_t pid);
// VmRSS of /proc/PID/status in KiB, or -1.
long ResidentKiB(pid_t pid);
// VmHWM (the most ever resident) in KiB, or -1.
long PeakResidentKiB(pid_t pid);
// Starts the peak afresh from what is resident now (false when /proc refuses).
bool ResetPeakResident(pid_t pid);

}  // namespace testsupport
