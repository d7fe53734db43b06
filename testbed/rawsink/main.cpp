// A raw print port (the "9100" socket protocol) on 127.0.0.1 that records
// every connection it accepts into a file of its own, so tests can see what a
// queue really sent to the device.
//
//   testbed_rawsink --dir DIR [--addr IP] [--port N] [--fail]
//
// Prints "PORT <n>" on standard output once it listens. Connection k is
// (counted from its first byte; an empty one is none) is
// written to DIR/job-k.bin.part and renamed to DIR/job-k.bin when the sender
// closes, so a test that sees job-k.bin sees the whole job. With --fail every
// connection is closed at once without reading (a device that refuses jobs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A connection gets its number with its first byte: one that ends empty (a
// probe that only checks the port answers) is no job and leaves no file.
void record(int fd, const std::string& dir, std::atomic<int>* count) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    ::close(fd);
    return;
  }
  int k = ++*count;
  std::string part = dir + "/job-" + std::to_string(k) + ".bin.part";
  FILE* out = std::fopen(part.c_str(), "wb");
  for (; n > 0; n = ::read(fd, buf, sizeof buf))
    if (out) std::fwrite(buf, 1, static_cast<size_t>(n), out);
  if (out) std::fclose(out);
  ::close(fd);
  std::rename(part.c_str(), (dir + "/job-" + std::to_string(k) + ".bin").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int port = 0;
  bool fail = false;
  std::string listenAddr = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--addr" && i + 1 < argc)
      listenAddr = argv[++i];
    else if (a == "--fail")
      fail = true;
  }

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, listenAddr.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "rawsink: bad address %s\n", listenAddr.c_str());
    return 2;
  }
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::fprintf(stderr, "rawsink: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  static std::atomic<int> count{0};  // outlives main for the detached recorders
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fail) {
      ::close(fd);
      continue;
    }
    std::thread(record, fd, dir, &count).detach();
  }
}
