/*
 * Writes timestamped log lines to one process-wide destination: an optional file, an in-memory
 * tail and optionally standard output. InitRootLogger and InitLogger open the file inside a folder
 * whose ownership and permissions they check first, then hand it to useLogFile. writeLine does
 * every write under the same mutex that useLogFile takes, so switching files and writing never
 * overlap. A final line seals the log and later lines are dropped.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// Trimming at four times the kept size means the erase runs at most once per three tails' worth of
// new lines; LogTail still returns only the last kLogTailBytes.
constexpr size_t kMemoryTrimAt = 4 * kLogTailBytes;

int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string logPrefixFor(int64_t unixMicros) {
  time_t secs = static_cast<time_t>(unixMicros / 1000000);
  // For example 1,500,000 micros gives second 1 and fraction "500000", printed as "...:01.500000 "
  // in local time.
  int micros = static_cast<int>(unixMicros % 1000000);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, micros);
  return buf;
}

namespace {

// Makes `f` the destination and starts a new in-memory copy.
void useLogFile(FILE* f, bool console) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The earlier file may still be written by a line in flight elsewhere; it
  // is closed here because every write happens under this same lock.
  if (s.file) std::fclose(s.file);
  s.file = f;
  s.console = console;
  s.memory.clear();
}

}  // namespace

Error InitRootLogger(const std::string& dir, const std::string& name, bool console) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // An existing folder is accepted here and judged by the ownership check that follows.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Error::fromErrno("open " + dir, errno);
  struct stat st {};
  // The descriptor was opened with O_NOFOLLOW, so the check applies to the folder itself, not to a
  // link pointing elsewhere.
  if (::fstat(dfd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dfd);
    return Error("log folder " + dir + " is not root's own");
  }
  struct stat cur {};
  if (::fstatat(dfd, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(cur.st_mode) &&
      cur.st_size > kLogRotateBytes)
    ::renameat(dfd, name.c_str(), dfd, (name + ".bak").c_str());
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no reader.
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  // errno is saved before close can overwrite it.
  int openErr = errno;
  ::close(dfd);
  if (fd < 0) return Error::fromErrno("open " + dir + "/" + name, openErr);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("log file " + dir + "/" + name + " is not a regular file");
  }
  FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Error::fromErrno("open " + dir + "/" + name, e);
  }
  useLogFile(f, console);
  return {};
}

Error InitLogger(const std::string& path, bool console) {
  // The folder is the user's own and nobody else's to write; the file is
  // opened without following a link and rotated inside that folder, so a
  // name planted there cannot take the log's writes anywhere else.
  if (path.empty()) return Error("no log file");
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string name = p.filename().string();
  std::error_code ec;
  // Only a path with no entry at all is created; a link at that name counts as existing and is
  // then refused by the O_NOFOLLOW open.
  if (p.has_parent_path() && !std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    std::filesystem::path up = std::filesystem::path(dir).parent_path();
    if (!up.empty()) std::filesystem::create_directories(up, ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Error::fromErrno("open " + dir, errno);
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dfd);
    return Error("log folder " + dir + " is not this user's own");
  }
  struct stat cur {};
  if (::fstatat(dfd, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(cur.st_mode) &&
      cur.st_size > kLogRotateBytes)
    ::renameat(dfd, name.c_str(), dfd, (name + ".bak").c_str());
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  int openErr = errno;
  ::close(dfd);
  if (fd < 0) return Error::fromErrno("open " + path, openErr);
  // Unlike the root variant, the file itself must also belong to the effective user.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error("log file " + path + " is not this user's regular file");
  }
  FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Error::fromErrno("open " + path, e);
  }
  useLogFile(f, console);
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
  // The memory copy may hold up to four times this size between trims, so only its tail is
  // returned.
  if (s.memory.size() <= kLogTailBytes) return s.memory;
  return s.memory.substr(s.memory.size() - kLogTailBytes);
}

namespace {
void writeLine(const std::string& body, bool seal) {
  // Building the line before taking the lock keeps the formatting out of the critical section.
  std::string line = logPrefixFor(nowMicros());
  line += body;
  line += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Once a final line is written, every later call returns here, so the sealing line stays last in
  // every destination.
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
