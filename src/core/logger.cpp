#include "core/logger.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace tessaly {

namespace {

struct LoggerState {
  std::mutex mu;
  FILE* file = nullptr;
  bool console = true;
  std::string memory;
  bool sealed = false;
};

LoggerState& state() {
  static auto* s = new LoggerState();  // lives past static destruction: tasks may still log
  return *s;
}

// The copy only needs its tail; trim in large steps so appends stay cheap.
constexpr size_t kMemoryKeep = kLogTailBytes;
constexpr size_t kMemoryTrimAt = 4 * kLogTailBytes;

int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string logPrefixFor(int64_t unixMicros) {
  time_t secs = static_cast<time_t>(unixMicros / 1000000);
  int micros = static_cast<int>(unixMicros % 1000000);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, micros);
  return buf;
}

Error InitLogger(const std::string& path, bool console) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    fs::rename(p, fs::path(path + ".bak"), ec);
  }

  FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return Error::fromErrno("open " + path, errno);

  auto& s = state();
  std::lock_guard lock(s.mu);
  // The earlier file may still be written by a line in flight elsewhere; it
  // is closed here because every write happens under this same lock.
  if (s.file) std::fclose(s.file);
  s.file = f;
  s.console = console;
  s.memory.clear();
  return {};
}

void SetLogConsole(bool on) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.console = on;
}

std::string LogTail() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.memory.size() <= kLogTailBytes) return s.memory;
  return s.memory.substr(s.memory.size() - kLogTailBytes);
}

namespace {
void writeLine(const std::string& body, bool seal) {
  std::string line = logPrefixFor(nowMicros());
  line += body;
  line += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.sealed) return;
  s.sealed = seal;
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
  s.memory += line;
  if (s.memory.size() > kMemoryTrimAt) s.memory.erase(0, s.memory.size() - kMemoryKeep);
  if (s.console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

void writeLogLine(const std::string& body) { writeLine(body, false); }
void writeFinalLogLine(const std::string& body) { writeLine(body, true); }

}  // namespace tessaly
