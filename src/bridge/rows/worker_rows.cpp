// Rows that reach the admin worker and the remote tool's control pipe.
#include <chrono>
#include <string>
#include <vector>

#include "bridge/rows/rows.h"
#include "ipc/admin_worker.h"
#include "ipc/agent_pipe.h"

namespace tessaly::bridge {

namespace {

constexpr int64_t kRunCmdDefaultTimeoutMs = 300000;

void replyWorker(Call& c, const ipc::SendResult& r, const Json& data) {
  c.reply(r.code, r.err ? r.err.text() : std::string(), data);
}

// pkill matches the kernel's process name: its first 15 bytes, compared as
// an extended regular expression, so the page's name is cut and quoted.
std::string exactProcessNamePattern(const std::string& name) {
  std::string cut = name.substr(0, 15);
  std::string out;
  for (char ch : cut) {
    if (std::string_view(".[]{}()\\*+?^$|").find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

void runCmd(Call& c) {
  std::string cmd = c.params().str({"cmd"});
  int64_t timeout = c.params().integer({"timeout"});
  if (timeout == 0) timeout = kRunCmdDefaultTimeoutMs;
  auto r = ipc::SendCmdAndWait("runCmd", Json{{"cmd", cmd}}, std::chrono::milliseconds(timeout));
  replyWorker(c, r, r.data);
}

// Kills every process of that name by force. The name goes to pkill as one
// argument of its own: no shell ever sees it.
void killProcess(Call& c) {
  std::string name = c.params().str({"process"});
  Json params{{"cmd", "pkill"}, {"args", std::vector<std::string>{"-KILL", "-x", "--", exactProcessNamePattern(name)}}};
  auto r = ipc::SendCmdAndWait("runCmd", params, std::chrono::milliseconds(0));
  replyWorker(c, r, nullptr);
}

void sendCtrlToAgent(Call& c) {
  auto r = ipc::SendCtrlToAgent(c.params().str({"cmd"}), Json());
  c.reply(r.code, r.err ? r.err.text() : std::string(), nullptr);
}

}  // namespace

void RegisterWorkerRows(Dispatcher& d) {
  d.addRow({"runCmd", "cmd (shell command line, run by the admin worker as root), timeout (ms, 0 = 300000)", runCmd});
  d.addRow(
      {"killProcess", "process (process name; every process of that name is killed by the admin worker)", killProcess});
  d.addRow({"sendCtrlToAgent", "cmd (control word for the remote tool's pipe; -320 when it is not running)",
            sendCtrlToAgent});
}

}  // namespace tessaly::bridge
