/*
 * Runs a private CUPS scheduler for one test on a free loopback port, with every configuration,
 * state, spool and log path under its own temporary folder. RawSink receives print jobs as
 * numbered files. The constructor builds the folders, links in the system's CUPS data and writes
 * cupsd.conf, cups-files.conf and a bash control script. It then starts the scheduler through that
 * script, which stop and the destructor also use. env gives the variables that point CUPS tools
 * and the executable at this instance, and tool runs a command with them.
 */
#include "support/cupsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel pick a free port, read back with getsockname. Returns 0 if that
// fails. The socket is closed, so the port is free but not reserved.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {

// A successful connect means something is listening on the loopback port.
bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Filters run as the unprivileged "lp" user and must reach the spool.
void openUp(const std::string& path) { ::chmod(path.c_str(), 0755); }

// Listens on loopback only. The policy limits printer and class administration to SystemGroup,
// which filesConf sets to root.
std::string cupsdConf(int port) {
  std::ostringstream c;
  c << "LogLevel debug\n"
    << "Listen 127.0.0.1:" << port << "\n"
    << "Browsing No\nBrowseLocalProtocols none\nWebInterface No\nDefaultAuthType Basic\n"
    << "<Location />\n  Order allow,deny\n  Allow 127.0.0.1\n</Location>\n"
    // Administration needs the system group, as on a real machine; root
    // passes through its local certificate.
    << "<Policy default>\n"
    << "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class "
       "CUPS-Set-Default Pause-Printer Resume-Printer CUPS-Accept-Jobs CUPS-Reject-Jobs CUPS-Get-Devices>\n"
    << "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
    << "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  return c.str();
}

// Puts every path under d. FileDevice Yes lets queues use file: device URIs.
std::string filesConf(const std::string& d) {
  std::ostringstream c;
  c << "ServerRoot " << d << "/conf\nStateDir " << d << "/state\nCacheDir " << d << "/cache\n"
    << "RequestRoot " << d << "/spool\nTempDir " << d << "/spool/tmp\nDataDir " << d << "/data\n"
    << "ErrorLog " << d << "/log/error_log\nAccessLog " << d << "/log/access_log\nPageLog " << d
    << "/log/page_log\nPrintcap " << d << "/state/printcap\nSystemGroup root\nFileDevice Yes\n";
  return c.str();
}

// start exits 0 if the port already answers. Otherwise it launches cupsd in the foreground under
// setsid, records its pid and spawns a watcher. It then polls up to 400 times at 0.05 s, 20 s in
// all, and gives up early if cupsd dies. stop exits 2 when not running; otherwise it sends TERM,
// waits up to 10 s, then sends KILL.
std::string controlScript(const std::string& d, int port, pid_t owner) {
  std::ostringstream s;
  s << "#!/bin/bash\n"
    << "# start | stop | enable the private cupsd of one test\n"
    << "D='" << d << "'; PORT=" << port << "\n"
    << "answers() { (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null; }\n"
    << "alive() { local p; p=$(cat \"$D/cupsd.pid\" 2>/dev/null) || return 1;\n"
    << "  [ -n \"$p\" ] && [ -r /proc/$p/status ] && ! grep -q '^State:.*Z' /proc/$p/status; }\n"
    << "ours() { tr '\\0' ' ' </proc/$1/cmdline 2>/dev/null | grep -qF \"$D/conf/cupsd.conf\" &&\n"
    << "  ! grep -q '^State:.*Z' /proc/$1/status; }\n"
    << "case \"$1\" in\n"
    << "start)\n"
    << "  if answers; then echo 'already running'; exit 0; fi\n"
    << "  setsid /usr/sbin/cupsd -f -c \"$D/conf/cupsd.conf\" -s \"$D/conf/cups-files.conf\" "
       "</dev/null >>\"$D/log/cupsd.out\" 2>&1 &\n"
    << "  c=$!; echo $c >\"$D/cupsd.pid\"\n"
    << "  setsid \"$0\" watch \"$c\" </dev/null >/dev/null 2>&1 &\n"
    << "  for i in $(seq 400); do answers && exit 0; alive || break; sleep 0.05; done\n"
    << "  echo 'cupsd did not start'; cat \"$D/log/cupsd.out\"; exit 1;;\n"
    << "stop)\n"
    << "  alive || { echo 'not running'; exit 2; }\n"
    << "  p=$(cat \"$D/cupsd.pid\"); kill -TERM \"$p\"\n"
    << "  for i in $(seq 200); do alive || exit 0; sleep 0.05; done\n"
    << "  kill -KILL \"$p\"; exit 0;;\n"
    << "enable) exit 0;;\n"
    // A test that dies without running its destructor must not leave its
    // scheduler behind: this watcher ends it once the test process is gone.
    << "watch)\n"
    << "  while [ -d /proc/" << owner << " ] && ours \"$2\"; do sleep 1; done\n"
    << "  ours \"$2\" && kill -TERM \"$2\"; exit 0;;\n"
    << "*) echo \"usage: $0 start|stop|enable\"; exit 2;;\n"
    << "esac\n";
  return s.str();
}

}  // namespace

bool PrivateCupsd::Usable() {
  if (::geteuid() != 0) return false;
  // The initial namespace maps every id onto itself: "0 0 4294967295".
  std::istringstream map(ReadFile("/proc/self/uid_map"));
  long inside = -1, outside = -1, count = 0;
  map >> inside >> outside >> count;
  // Only the first mapping line is read. "0 0 4294967295" passes, while a map such as "0 1000 1"
  // fails.
  return inside == 0 && outside == 0 && count > 7;
}

PrivateCupsd::PrivateCupsd() {
  const std::string& d = dir_.path();
  if (d.empty()) {
    error_ = "no temporary folder";
    return;
  }
  // The top folder is opened to others so filters running as lp can reach the spool below it.
  openUp(d);
  for (const char* sub : {"conf", "state", "cache", "spool", "spool/tmp", "log", "data", "data/model", "home"})
    fs::create_directories(d + "/" + sub);
  openUp(d + "/data");
  openUp(d + "/data/model");
  // The data folder mirrors the system's, with a model folder of its own
  // so drivers installed by a test stay in the test.
  std::error_code ec;
  // Every entry but model is linked from the system folder. Errors are collected in ec and not
  // checked.
  for (const auto& e : fs::directory_iterator("/usr/share/cups", ec))
    if (e.path().filename() != "model") fs::create_symlink(e.path(), d + "/data/" + e.path().filename().string(), ec);
  for (const auto& e : fs::directory_iterator("/usr/share/cups/model", ec))
    fs::create_symlink(e.path(), d + "/data/model/" + e.path().filename().string(), ec);

  // The port must be chosen first, because both cupsd.conf and the control script embed it.
  port_ = FreeLoopbackPort();
  WriteFile(d + "/conf/cupsd.conf", cupsdConf(port_));
  WriteFile(d + "/conf/cups-files.conf", filesConf(d));
  // The test's own pid is written into the script, so the watcher can stop cupsd once that process
  // is gone.
  WriteFile(spoolerControl(), controlScript(d, port_, ::getpid()));
  ::chmod(spoolerControl().c_str(), 0755);
  ok_ = start();
}

PrivateCupsd::~PrivateCupsd() { stop(); }

std::string PrivateCupsd::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::map<std::string, std::string> PrivateCupsd::env() const {
  // HOME too: libcups keeps the user's default printer and options in
  // ~/.cups/lpoptions, which must not leak between tests or into the real home.
  return {{"HOME", dir_.file("home")},
          {"CUPS_SERVER", server()},
          {"CUPS_SERVERROOT", dir_.file("conf")},
          {"CUPS_STATEDIR", dir_.file("state")},
          {"CUPS_DATADIR", dir_.file("data")},
          {"TESSALY_SPOOLER_CONTROL", spoolerControl()},
          {"TESSALY_PRINTER_DRIVER_DIR", driverDir()}};
}

void PrivateCupsd::exportEnv() const {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

bool PrivateCupsd::start() {
  RunResult r = RunProcess({spoolerControl(), "start"}, {.timeout = std::chrono::seconds(30)});
  if (r.status != 0) {
    // The script's output and the scheduler's error log together explain a failed start.
    error_ = r.out + r.err + errorLog();
    return false;
  }
  return true;
}

bool PrivateCupsd::stop() {
  // The script exits 2 when cupsd is not running, so this returns false.
  return RunProcess({spoolerControl(), "stop"}, {.timeout = std::chrono::seconds(30)}).status == 0;
}

bool PrivateCupsd::answers() const { return portAnswers(port_); }

RunResult PrivateCupsd::tool(const std::vector<std::string>& argv) const {
  return RunProcess(argv, {.env = env(), .timeout = std::chrono::seconds(60)});
}

std::string CreatePclQueue(const PrivateCupsd& cupsd, const std::string& name, const std::string& deviceUri,
                           const std::vector<std::string>& options) {
  // Creates an enabled queue from the sample LaserJet driver at 600 dpi; each extra option gets
  // its own -o flag.
  std::vector<std::string> argv = {
      "lpadmin", "-p", name, "-E", "-v", deviceUri, "-m", "drv:///sample.drv/laserjet.ppd", "-o", "Resolution=600dpi"};
  for (const auto& o : options) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  RunResult r = cupsd.tool(argv);
  // Empty on success; otherwise the lpadmin output.
  return r.status == 0 ? "" : "lpadmin: " + r.out + r.err;
}

RawSink::RawSink(bool fail, int port) {
  std::vector<std::string> argv = {TestbedBin("rawsink"), "--dir", dir_.path(), "--port", std::to_string(port)};
  if (fail) argv.push_back("--fail");
  child_ = Child(argv);
  WaitUntil(
      [&] {
        std::string out = child_.output();
        auto p = out.find("PORT ");
        // A newline must follow the number, so a partly written "PORT 12" is not parsed early.
        if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
        // atoi reads the digits right after "PORT ". If the line never appears, port_ keeps its
        // earlier value.
        port_ = std::atoi(out.c_str() + p + 5);
        return true;
      },
      std::chrono::seconds(10));
}

std::string RawSink::uri() const { return "socket://127.0.0.1:" + std::to_string(port_) + "/?snmp=false"; }

// Jobs are numbered from 1 with no gaps, so the first missing file ends the list.
std::vector<std::string> RawSink::jobs() const {
  std::vector<std::string> out;
  for (int k = 1;; ++k) {
    std::string f = dir_.file("job-" + std::to_string(k) + ".bin");
    if (!fs::exists(f)) break;
    out.push_back(ReadFile(f));
  }
  return out;
}

// Waits until job-1 through job-count all exist. All jobs present are returned even after a
// timeout, and there may be more than count.
std::vector<std::string> RawSink::waitForJobs(size_t count, std::chrono::milliseconds timeout) const {
  WaitUntil(
      [&] {
        for (size_t k = 1; k <= count; ++k)
          if (!fs::exists(dir_.file("job-" + std::to_string(k) + ".bin"))) return false;
        return true;
      },
      timeout);
  return jobs();
}

}  // namespace testsupport
