/*
 * Locates the QUIC module, opens it with the dynamic loader and returns its function table,
 * caching that outcome, success or error, for the life of the process. load() walks candidates()
 * in order, and QuicModule() runs it once under std::call_once while holding g_mu, so
 * SetQuicModulePath only has an effect before the first call.
 */
#include "p2p/quic_module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "core/logger.h"

#ifndef TESSALY_QUIC_MODULE_RELDIR
#define TESSALY_QUIC_MODULE_RELDIR "../lib/tessaly"
#endif

namespace tessaly::p2p {
namespace {

constexpr const char* kModuleFile = "libtessaly_quic.so";

std::mutex g_mu;
std::string g_pathOverride;

std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  if (!g_pathOverride.empty()) {
    out.emplace_back(g_pathOverride);
    return out;
  }
  std::error_code ec;
  // Without /proc/self/exe the list stays empty, and load() then reports not found with nothing
  // tried.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  auto dir = exe.parent_path();
  out.push_back(dir / kModuleFile);
  out.push_back((dir / TESSALY_QUIC_MODULE_RELDIR / kModuleFile).lexically_normal());
  return out;
}

Result<const tq_api*> load() {
  std::string tried;
  for (const auto& path : candidates()) {
    // Only unreadable paths are skipped; a readable file that fails to open or lacks the interface
    // ends the search with its own error instead of falling through to the next candidate.
    if (access(path.c_str(), R_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!handle) return Error(std::string("load QUIC module: ") + dlerror());
    auto entry = reinterpret_cast<tq_api_fn>(dlsym(handle, TQ_API_ENTRY));
    const tq_api* api = entry ? entry(TQ_API_VERSION) : nullptr;
    // A table shorter than this build's tq_api is rejected, while a longer one passes.
    if (!api || api->size < sizeof(tq_api)) {
      dlclose(handle);
      return Error("QUIC module " + path.string() + " does not offer interface version " +
                   std::to_string(TQ_API_VERSION));
    }
    // Never unloaded: its threads and key live as long as the process.
    return api;
  }
  return Error("QUIC module not found (" + tried + ")");
}

}  // namespace

void SetQuicModulePath(const std::string& path) {
  std::lock_guard lk(g_mu);
  g_pathOverride = path;
}

Result<const tq_api*> QuicModule() {
  static std::once_flag once;
  static Result<const tq_api*> result;
  std::call_once(once, [] {
    std::lock_guard lk(g_mu);
    result = load();
    if (!result.ok()) logLine("[p2p] QUIC module:", result.err.text());
  });
  return result;
}

}  // namespace tessaly::p2p
