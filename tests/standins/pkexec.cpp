// A stand-in for pkexec in tests: installed setuid root under the name
// "pkexec", it lets a process of an unprivileged user start a program as
// root the way pkexec does once the user agreed. The program runs with a
// fresh minimal environment plus PKEXEC_UID (the caller's user id), in
// root's home folder; a program name without a slash is looked up on PATH.
// Exit 127 when the program cannot be started.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pkexec PROGRAM [ARGUMENTS...]\n");
    return 127;
  }
  std::string program = argv[1];
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    std::string found;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) {
      std::fprintf(stderr, "pkexec: %s not found\n", program.c_str());
      return 127;
    }
    program = found;
  }
  const uid_t caller = getuid();
  if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(0) != 0) {
    std::fprintf(stderr, "pkexec: not installed setuid root: %s\n", std::strerror(errno));
    return 127;
  }
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                               "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(caller)};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::chdir("/root") != 0 && ::chdir("/") != 0) return 127;
  std::vector<char*> args{program.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execve(program.c_str(), args.data(), envp.data());
  std::fprintf(stderr, "pkexec: %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
