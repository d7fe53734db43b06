#pragma once
// The printing test harness: a private CUPS scheduler and a raw print sink,
// both on loopback inside the test's own network namespace.
//
//   testsupport::PrivateCupsd cupsd;          // configured and started
//   ASSERT_TRUE(cupsd.ok()) << cupsd.error();
//   testsupport::RawSink sink;                // testbed_rawsink on 127.0.0.1
//   ASSERT_EQ(CreatePclQueue(cupsd, "pcl", sink.uri()), "");
//   auto r = cupsd.tool({"lp", "-d", "pcl", "/etc/hostname"});
//   auto jobs = sink.waitForJobs(1, std::chrono::seconds(30));
//
// Point code under test at the private scheduler either by passing env() to
// a child process (RunOptions::env) or by exportEnv() for CUPS calls made in
// the test process itself.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// A cupsd of its own: configuration, state, cache, spool, data and log
// folders in a fresh temporary folder, listening on a free 127.0.0.1 port.
// cupsd runs in the foreground (-f) in its own session, started and stopped
// through the control script (spoolerControl()), which the product's spooler
// setting can run too. Destroying the object stops cupsd and removes the folder.
class PrivateCupsd {
 public:
  // Writes the configuration and starts cupsd; ok() tells whether it answers.
  PrivateCupsd();
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // False where no private cupsd can work: without root, or as the root of a
  // user namespace that maps no other user (cupsd runs its filters as "lp").
  static bool Usable();

  bool ok() const { return ok_; }
  // Why start-up failed (the control script's output and the error log tail).
  std::string error() const { return error_; }

  int port() const { return port_; }
  // "127.0.0.1:PORT", the value of CUPS_SERVER.
  std::string server() const;
  const std::string& dir() const { return dir_.path(); }

  // CUPS_SERVER, CUPS_SERVERROOT, CUPS_STATEDIR (root's local certificate),
  // CUPS_DATADIR, TESSALY_SPOOLER_CONTROL (spoolerControl()) and
  // TESSALY_PRINTER_DRIVER_DIR (driverDir()).
  std::map<std::string, std::string> env() const;
  // Sets env() in this process (setenv) for CUPS calls made by the test itself.
  void exportEnv() const;

  // "start" (exit 0 also when already running; waits until it answers),
  // "stop" (waits until it is gone) and "enable" (nothing to do).
  std::string spoolerControl() const { return dir_.file("spoolerctl"); }
  bool start();
  bool stop();
  // True when the scheduler accepts connections on its port.
  bool answers() const;

  // A model folder that this cupsd's driver listing scans (DataDir/model/tessaly).
  std::string driverDir() const { return dir_.file("data/model/tessaly"); }
  std::string errorLog() const { return ReadFile(dir_.file("log/error_log")); }

  // Runs a CUPS tool (lpadmin, lpstat, lp, lpoptions, …) against this cupsd.
  RunResult tool(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::string error_;
};

// Adds an enabled PCL queue `name` on `deviceUri` with CUPS's sample LaserJet
// driver (drv:///sample.drv/laserjet.ppd) at 600 dpi, plus any "-o k=v"
// options. Returns "" on success, else lpadmin's output.
std::string CreatePclQueue(const PrivateCupsd& cupsd, const std::string& name, const std::string& deviceUri,
                           const std::vector<std::string>& options = {});

// A raw print port on 127.0.0.1 (testbed_rawsink) recording each connection
// into its own file; killed on destruction.
class RawSink {
 public:
  // fail: close every connection unread, like a device that refuses jobs.
  // port: the port to listen on (0: any free one).
  explicit RawSink(bool fail = false, int port = 0);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "socket://127.0.0.1:PORT/?snmp=false"
  std::string uri() const;
  // Whole jobs received so far (connections the sender closed), in order.
  std::vector<std::string> jobs() const;
  // Waits until at least `count` whole jobs arrived; returns them (fewer on time-out).
  std::vector<std::string> waitForJobs(size_t count, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound once and released).
int FreeLoopbackPort();

}  // namespace testsupport
