// Rows for the separate remote tool: finding, fetching and installing it,
// writing its configuration, starting it and asking whether it runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/rows/rows.h"
#include "host/process.h"
#include "ipc/admin_worker.h"
#include "ipc/agent_pipe.h"
#include "remote_tool/agent_config.h"
#include "remote_tool/install_path.h"
#include "remote_tool/installer_download.h"
#include "remote_tool/process_running.h"

namespace tessaly::bridge {

namespace {

namespace fs = std::filesystem;

// The folder part of a path, "." when it has none.
std::string folderOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Starts the tool minimised ("-min", or "-min -stop" to stop it), not
// waiting for it; when the assistant closes, the tool is told to show itself.
void runAgent(Call& c) {
  std::string exe = c.params().str({"exePath"});
  bool start = c.params().boolean({"start"});
  if (exe.empty()) return c.replyErr(Error("文件不存在"), nullptr);
  std::vector<std::string> args{"-min"};
  if (!start) args.emplace_back("-stop");
  host::ProcessStartDetached(exe, args);
  c.answerPath().setBeforeExitFunc([] { (void)ipc::SendCtrlToAgent("show", Json()); });
  c.reply(0, "", nullptr);
}

void applyConfig(Call& c) {
  std::string exe = c.params().str({"exePath"});
  // A record that does not decode keeps its zero values, without an error.
  remote_tool::ProxyInfoT entry = remote_tool::DecodeProxyInfo(c.params().jsonOrText({"proxyConfig"})).value;
  c.replyErr(remote_tool::ApplyConfig(exe, entry), nullptr);
}

// The worker gets the page's params as they came and reads installer and
// path itself; no time-out of our own (one hour).
void installAgent(Call& c) {
  Json params = c.params().root().is_object() ? c.params().root() : Json::object();
  auto r = ipc::SendCmdAndWait("installAgent", params, std::chrono::milliseconds(0));
  c.reply(r.code, r.err ? r.err.text() : std::string(), Json{{"exePath", r.data}});
}

void downloadAgentInstaller(Call& c) {
  auto r = remote_tool::DownloadAgentInstaller();
  c.replyErr(r.err, r.value);
}

void getAgentConfig(Call& c) {
  auto where = remote_tool::GetAgentInstallPath();
  if (!where.installed) return c.reply(0, "", nullptr);
  std::string path = (fs::path(folderOf(where.path)) / remote_tool::kAgentConfigName).string();
  // A file that cannot be read decodes as empty content.
  std::string text;
  if (std::ifstream in(path, std::ios::binary); in) text.assign(std::istreambuf_iterator<char>(in), {});
  auto cfg = remote_tool::DecodeAgentConfig(text);
  c.replyErr(cfg.err, Json{{"config", remote_tool::AgentConfigToJson(cfg.value)}, {"path", path}});
}

void getAgentInstallPath(Call& c) {
  auto where = remote_tool::GetAgentInstallPath();
  c.reply(0, "", Json{{"path", where.path}, {"dir", folderOf(where.path)}, {"installed", where.installed}});
}

void isProcessRunning(Call& c) { c.reply(0, "", remote_tool::IsProcessRunning(c.params().str({"process"}))); }

}  // namespace

void RegisterRemoteToolRows(Dispatcher& d) {
  d.addRow({"runAgent", "exePath (the tool), start (false: started with -stop); shown when the assistant closes",
            runAgent});
  d.addRow({"applyConfig", "exePath (the tool or its folder), proxyConfig (one box's entry, object or JSON text)",
            applyConfig});
  d.addRow({"installAgent", "installer (file), path (folder): the admin worker runs INSTALLER /S /D=PATH",
            installAgent});
  d.addRow({"downloadAgentInstaller", "no keys; the installer's path (newest from the catalogue)",
            downloadAgentInstaller});
  d.addRow({"getAgentConfig", "no keys; {config, path} of the installed tool, null when not installed",
            getAgentConfig});
  d.addRow({"getAgentInstallPath", "no keys; {path, dir, installed}", getAgentInstallPath});
  d.addRow({"isProcessRunning", "process (exact process name)", isProcessRunning});
}

}  // namespace tessaly::bridge
