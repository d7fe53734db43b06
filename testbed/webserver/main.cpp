// Static web server for GUI tests and benchmarks: stands for the static web
// server that hosts the front end. Serves --root, records POST /report
// bodies (one per line) into --report, and prints every request line.
// GET /hold/... answers only once ROOT/release.txt exists.
//
//   testbed_webserver --root DIR [--port N] [--report FILE]
// Prints "listening PORT" once ready. Loopback only.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string root = ".", report;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root")
      root = argv[i + 1];
    else if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--report")
      report = argv[i + 1];
  }
  httplib::Server srv;
  std::mutex mu;
  if (!srv.set_mount_point("/", root)) {
    std::fprintf(stderr, "no such root %s\n", root.c_str());
    return 2;
  }
  srv.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
    std::printf("%s %s%s %d\n", req.method.c_str(), req.path.c_str(), q.c_str(), res.status);
    std::fflush(stdout);
  });
  srv.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      if (!report.empty()) {
        std::ofstream out(report, std::ios::app);
        out << req.body << "\n";
      }
    }
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  });
  // A page that keeps its visitor waiting until the test writes ROOT/release.txt:
  // a load that stays under way for as long as a test needs (at most a minute).
  srv.Get("/hold/.*", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 600 && !std::filesystem::exists(root + "/release.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.set_content("released", "text/plain");
  });
  srv.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_header("Cache-Control", "no-store"); });
  int bound = port > 0 ? (srv.bind_to_port("127.0.0.1", port) ? port : -1) : srv.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  std::printf("listening %d\n", bound);
  std::fflush(stdout);
  srv.listen_after_bind();
  return 0;
}
