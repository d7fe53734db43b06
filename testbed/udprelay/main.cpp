// A UDP relay that stands for a long, lossy path between two peers:
//
//   testbed_udprelay --listen 127.0.0.1:0 --to 127.0.0.1:PORT [--delay-ms 20] [--loss 0.01] [--seed 1]
//
// Datagrams arriving on the listen address go to --to, and the answers go
// back to the address the last datagram came from. Each direction holds every
// datagram for the delay and drops it with the given probability. The drop
// decisions come from a generator seeded per direction, so two runs see the
// same pattern: the n-th datagram of a direction is lost in both or in
// neither. Prints "PORT <n>" once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool parseAddr(const std::string& text, sockaddr_in* out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// Held datagrams beyond this are dropped at the tail, as a router's full buffer would.
constexpr size_t kQueueBytes = 64u << 20;

// One direction: a reader that stamps, drops and queues, and a writer that
// sends each datagram when its delay has passed.
class Direction {
 public:
  Direction(Clock::duration delay, double loss, uint64_t seed) : delay_(delay), loss_(loss), rng_(seed) {}

  // False when the datagram is lost on the way.
  bool push(std::string datagram) {
    // 53 random bits as a fraction: the same sequence from the same seed on every machine.
    const double u = static_cast<double>(rng_() >> 11) * 0x1p-53;
    if (u < loss_) return false;
    std::lock_guard lk(mu_);
    if (held_ + datagram.size() > kQueueBytes) return false;
    held_ += datagram.size();
    queue_.push_back({Clock::now() + delay_, std::move(datagram)});
    cv_.notify_one();
    return true;
  }

  // Waits for the next datagram whose time has come.
  std::string pop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      auto due = queue_.front().due;
      if (Clock::now() >= due) break;
      lk.unlock();
      std::this_thread::sleep_until(due);
      lk.lock();
    }
    std::string d = std::move(queue_.front().data);
    held_ -= d.size();
    queue_.pop_front();
    return d;
  }

 private:
  struct Held {
    Clock::time_point due;
    std::string data;
  };
  Clock::duration delay_;
  double loss_;
  std::mt19937_64 rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> queue_;
  size_t held_ = 0;
};

void bigBuffers(int fd) {
  int size = 8 << 20;
  // Root may pass the system's limit; otherwise the limit applies.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", to;
  int delayMs = 20;
  double loss = 0.01;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--listen") listen = v;
    else if (a == "--to") to = v;
    else if (a == "--delay-ms") delayMs = std::stoi(v);
    else if (a == "--loss") loss = std::stod(v);
    else if (a == "--seed") seed = std::stoull(v);
  }
  sockaddr_in front{}, back{};
  if (!parseAddr(listen, &front) || !parseAddr(to, &back)) {
    std::fprintf(stderr, "usage: %s --listen IP:PORT --to IP:PORT [--delay-ms N] [--loss P] [--seed N]\n", argv[0]);
    return 2;
  }
  int frontFd = socket(AF_INET, SOCK_DGRAM, 0), backFd = socket(AF_INET, SOCK_DGRAM, 0);
  if (frontFd < 0 || backFd < 0 || bind(frontFd, reinterpret_cast<sockaddr*>(&front), sizeof front) != 0 ||
      connect(backFd, reinterpret_cast<sockaddr*>(&back), sizeof back) != 0) {
    std::perror("testbed_udprelay");
    return 1;
  }
  bigBuffers(frontFd);
  bigBuffers(backFd);
  socklen_t len = sizeof front;
  getsockname(frontFd, reinterpret_cast<sockaddr*>(&front), &len);
  std::printf("PORT %d\n", ntohs(front.sin_port));
  std::fflush(stdout);

  const auto delay = std::chrono::milliseconds(delayMs);
  Direction up(delay, loss, seed * 2 + 1), down(delay, loss, seed * 2 + 2);
  std::mutex peerMu;
  sockaddr_in peer{};
  bool havePeer = false;

  std::thread upReader([&] {
    std::string buf(65536, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(frontFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      {
        std::lock_guard lk(peerMu);
        peer = from;
        havePeer = true;
      }
      up.push(buf.substr(0, static_cast<size_t>(n)));
    }
  });
  std::thread upWriter([&] {
    for (;;) {
      std::string d = up.pop();
      [[maybe_unused]] auto rv = send(backFd, d.data(), d.size(), 0);
    }
  });
  std::thread downReader([&] {
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = recv(backFd, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      down.push(buf.substr(0, static_cast<size_t>(n)));
    }
  });
  std::thread downWriter([&] {
    for (;;) {
      std::string d = down.pop();
      sockaddr_in to{};
      {
        std::lock_guard lk(peerMu);
        if (!havePeer) continue;
        to = peer;
      }
      [[maybe_unused]] auto rv = sendto(frontFd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  upReader.join();
  return 0;
}
