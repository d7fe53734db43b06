// Stand-in for the separate remote tool, installed by the tests' stand-in
// installer as DIR/tunnelmate. It appends what happens to
// DIR/tunnelmate.log: "args: ..." at start, "listening" once it serves the
// tool's control pipe (or "pipe busy" when another copy does, then it ends),
// and "cmd: WORD" for every control word received. It ends by itself after
// two minutes, so a test that dies never leaves it behind for long.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/agent_pipe.h"
#include "ipc/local_socket.h"
#include "ipc/packet.h"

namespace {

std::string gLogPath;
std::mutex gLogMu;

void record(const std::string& line) {
  std::lock_guard lock(gLogMu);
  std::ofstream(gLogPath, std::ios::app) << line << std::endl;
}

void serve(const tessaly::ipc::PipeConnPtr& conn) {
  std::string buf;
  char chunk[1024];
  for (;;) {
    auto n = conn->read(chunk, sizeof chunk);
    if (n.err || n.value == 0) break;
    buf.append(chunk, n.value);
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      auto pkg = tessaly::ipc::DecodePkg(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      record(pkg.ok() ? "cmd: " + pkg.value.cmd : "bad line");
    }
  }
  conn->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  gLogPath = (self.parent_path() / "tunnelmate.log").string();
  std::string args = "args:";
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  record(args);

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    _exit(0);
  }).detach();

  auto listener = tessaly::ipc::PipeListener::listen(tessaly::ipc::kAgentPipeName, 4);
  if (listener.err) {
    record("pipe busy");
    return 0;
  }
  record("listening");
  for (;;) {
    auto conn = listener.value->accept();
    if (conn.err) return 1;
    std::thread(serve, conn.value).detach();
  }
}
