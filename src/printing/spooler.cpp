/*
 * Builds the service-manager command for each spooler action and runs it, logging the action, exit
 * code and output of every run. StartSpooler ignores the result of enabling. A failed start still
 * counts as success when the scheduler answers. RestartSpooler stops the service and then goes
 * through StartSpooler.
 */
#include "printing/spooler.h"

#include <unistd.h>

#include "core/logger.h"
#include "core/settings.h"
#include "host/process.h"
#include "printing/cups_ipp.h"

namespace tessaly::printing {

namespace {

// systemd is taken to be running when its runtime folder exists.
bool systemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

host::ExecResult runSpooler(const std::string& action) {
  auto argv = SpoolerCommand(action);
  // The first word is the program and the rest are its arguments, so a custom list {"ctl", "-q"}
  // with "start" runs ctl with "-q start".
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  host::ExecResult r = host::ProcessExec(argv.front(), args);
  logLine("spooler", action, r.exitCode, r.output);
  return r;
}

}  // namespace

std::vector<std::string> SpoolerCommand(const std::string& action) {
  std::vector<std::string> custom = Settings::get().list("spoolerControl");
  if (!custom.empty()) {
    custom.push_back(action);
    return custom;
  }
  if (systemdRuns()) return {"systemctl", action, "cups"};
  // Without systemd, only enabling uses update-rc.d; every other action goes through service.
  if (action == "enable") return {"update-rc.d", "cups", "enable"};
  return {"service", "cups", action};
}

Error StartSpooler() {
  runSpooler("enable");
  host::ExecResult r = runSpooler("start");
  if (!r.err) return Error();
  // The scheduler answering means it already runs, whatever the start said.
  if (SchedulerAnswers()) return Error();
  return r.err;
}

Error RestartSpooler() {
  runSpooler("stop");
  return StartSpooler();
}

Error StopSpooler() { return runSpooler("stop").err; }

}  // namespace tessaly::printing
