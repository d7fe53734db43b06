// Start-up and bridge benchmark of the assistant's window.
//
//  1. Start → page loaded: the time from starting `tessaly` until the page it
//     loads from a loopback web server reports its load event, against the
//     same for a minimal WebKitGTK window (this program with --minimal URL)
//     loading the same page. Medians of several alternating runs; the ratio
//     is ours ÷ minimal (goal ≤ 1.1).
//  2. 1000 bridge round trips: the page calls externalCall and waits for
//     customEventHook, one call after the other, and reports the total.
//
// Runs its own Xvfb display and testbed_webserver; run it inside a private
// network namespace:  unshare --net -- sh -c 'ip link set lo up; bench_startup'
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>body{font:15px sans-serif;margin:20px;background:#f5f7fa}h1{color:#1f4e79}
.card{background:#fff;padding:12px;margin:8px 0;box-shadow:0 1px 2px rgba(0,0,0,.1)}</style></head>
<body><h1>Start-up bench</h1><div class="card">A page of ordinary weight.</div>
<script>
var q = new URLSearchParams(location.search);
window.addEventListener('load', function () {
  fetch('/report', {method: 'POST', body: 'loaded'}).then(function () {
    if (q.get('trips')) trips(+q.get('trips'));
  });
});
function trips(n) {
  var t0 = performance.now(), i = 0;
  window.customEventHook = function () { if (++i < n) next(); else done(); };
  function next() { externalCall(String(i), 'getPlatformInfo'); }
  function done() { fetch('/report', {method: 'POST', body: 'trips ' + n + ' ' + (performance.now() - t0)}); }
  next();
}
</script></body></html>)HTML";

struct Proc {
  pid_t pid = -1;
  std::string out;  // file with stdout+stderr
};

Proc spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& cwd = "",
           const std::map<std::string, std::string>& env = {}) {
  Proc p;
  p.out = out;
  p.pid = fork();
  if (p.pid == 0) {
    setpgid(0, 0);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return p;
}

void stop(Proc& p) {
  if (p.pid <= 0) return;
  kill(-p.pid, SIGKILL);
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  p.pid = -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until `pred` holds or `limit` passes.
template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The minimal window: one GtkWindow, one WebKitWebView, load the address.
int runMinimal(const std::string& url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 533, 400);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--minimal") return runMinimal(argv[2]);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  fs::path work = fs::temp_directory_path() / ("bench_startup." + std::to_string(getpid()));
  fs::path site = work / "site", pageDir = site / "tessaly/web/20241205";
  fs::create_directories(pageDir);
  std::ofstream(pageDir / "index.html") << kPage;
  std::string self = fs::canonical("/proc/self/exe").string();

  Proc xvfb = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                    (work / "xvfb.txt").string());
  std::string display;
  waitFor(
      [&] {
        std::istringstream in(readAll(xvfb.out));
        std::string line;
        while (std::getline(in, line))
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
        return !display.empty();
      },
      std::chrono::seconds(10));
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::string webOut = (work / "web.txt").string();
  Proc web = spawn(
      {std::string(TESSALY_BUILD_DIR) + "/testbed/testbed_webserver", "--root", site.string(), "--port", "0"}, webOut);
  int port = 0;
  waitFor([&] { return std::sscanf(readAll(webOut).c_str(), "listening %d", &port) == 1; }, std::chrono::seconds(10));
  if (port == 0) {
    std::fprintf(stderr, "web server did not start\n");
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string url = base + "/tessaly/web/20241205/index.html";
  // An address that answers nothing: with DISPLAY set and no session bus, GLib
  // would autolaunch one per start and leave it running.
  std::map<std::string, std::string> env = {{"DISPLAY", display},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work / "no-bus").string()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"TESSALY_WEB_BASE_URL", base},
                                            {"TESSALY_UPDATE_SERVER", "http://127.0.0.1:1"},
                                            {"TESSALY_SETTINGS", (work / "none.json").string()},
                                            {"HOME", work.string()},
                                            {"XDG_CACHE_HOME", (work / "cache").string()},
                                            {"XDG_DATA_HOME", (work / "data").string()}};

  // One start: spawn, wait for the page's load report, stop.
  auto once = [&](const std::vector<std::string>& argv, const std::string& reportsBefore) -> double {
    int before = countOf(reportsBefore, "POST /report");
    auto t0 = Clock::now();
    Proc p = spawn(argv, (work / "app.txt").string(), work.string(), env);
    bool ok = waitFor([&] { return countOf(readAll(webOut), "POST /report") > before; }, std::chrono::seconds(60));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    stop(p);
    return ok ? ms : -1;
  };

  // A warm-up of each, so both read their libraries from the page cache.
  once({TESSALY_BIN}, readAll(webOut));
  once({self, "--minimal", url}, readAll(webOut));
  std::vector<double> ours, minimal;
  for (int i = 0; i < runs; ++i) {
    double a = once({TESSALY_BIN}, readAll(webOut));
    double b = once({self, "--minimal", url}, readAll(webOut));
    if (a > 0) ours.push_back(a);
    if (b > 0) minimal.push_back(b);
  }
  double mo = median(ours), mm = median(minimal);
  std::printf("start -> page loaded, median of %d runs\n", runs);
  std::printf("  tessaly                 %8.1f ms\n", mo);
  std::printf("  minimal WebKitGTK window %7.1f ms\n", mm);
  std::printf("  ratio                   %8.3f (goal <= 1.1)\n", mm > 0 ? mo / mm : 0.0);

  // 1000 round trips through the bridge, driven by the page.
  std::ofstream(work / "none.json") << "{}";
  env["TESSALY_WEB_BASE_URL"] = base;
  std::string tripsUrl = url + "?trips=1000";
  std::ofstream(work / "webdebug.txt") << tripsUrl << "\n";
  // webdebug.txt turns on debug mode (developer tools); the page's own clock
  // measures only the round trips.
  std::string reportFile = (work / "report.txt").string();
  stop(web);
  web = spawn({std::string(TESSALY_BUILD_DIR) + "/testbed/testbed_webserver", "--root", site.string(), "--port",
               std::to_string(port), "--report", reportFile},
              webOut);
  waitFor([&] { return readAll(webOut).find("listening") != std::string::npos; }, std::chrono::seconds(10));
  Proc app = spawn({TESSALY_BIN}, (work / "trips.txt").string(), work.string(), env);
  double total = -1;
  waitFor(
      [&] {
        std::istringstream in(readAll(reportFile));
        std::string word;
        int n = 0;
        while (in >> word)
          if (word == "trips" && in >> n >> total) return true;
        return false;
      },
      std::chrono::seconds(120));
  stop(app);
  if (total >= 0)
    std::printf("1000 bridge round trips (getPlatformInfo): %.1f ms total, %.3f ms each\n", total, total / 1000);
  else
    std::printf("1000 bridge round trips: no report\n");

  stop(web);
  stop(xvfb);
  fs::remove_all(work);
  return 0;
}
