// Loopback HTTP server standing in for the update catalogue and the download
// servers. Serves files of one folder, with the path prefix choosing how:
//   /FILE               200 with Content-Length
//   /nolength/FILE      200 without Content-Length, the end of the body is the close
//   /chunked/FILE       200 in chunked transfer encoding
//   /slow/FILE          200 with Content-Length, 1 KiB every 50 ms
//   /status/N/FILE      status N with the file (or an empty body)
//   /redirect/PATH      302 to /PATH
//   /redirect-http/PATH 302 to http://BIND:PLAINPORT/PATH (a downgrade, from the https side)
//   /toolsUpdate?QUERY  the file "toolsUpdate.json" (status from "toolsUpdate.status" when present)
// Paths are percent-decoded first.
// A missing file answers 404. Every request line is logged on standard output.
//
// With --tls-cert and --tls-key the same files are also served over https
// (GnuTLS) on a second port, written to --tls-port-file.
//
// Usage: testbed_httpserver --dir DIR [--port N] [--bind ADDR] [--port-file FILE]
//                           [--tls-cert PEM --tls-key PEM --tls-port-file FILE]
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string gDir = ".";
std::string gBind = "127.0.0.1";
int gPlainPort = 0;
std::mutex gLogMu;
gnutls_certificate_credentials_t gCreds = nullptr;

// One accepted connection, plain or TLS.
struct Peer {
  int fd = -1;
  gnutls_session_t tls = nullptr;
};

void logLine(const std::string& s) {
  std::lock_guard lock(gLogMu);
  std::cout << s << std::endl;
}

bool sendAll(const Peer& p, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = p.tls ? gnutls_record_send(p.tls, s.data() + off, s.size() - off)
                      : ::send(p.fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (p.tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

ssize_t recvSome(const Peer& p, char* buf, size_t n) {
  if (!p.tls) return ::recv(p.fd, buf, n, 0);
  ssize_t r;
  do r = gnutls_record_recv(p.tls, buf, n);
  while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
  return r;
}

bool readFile(const std::string& rel, std::string& out) {
  std::filesystem::path p = std::filesystem::path(gDir) / rel;
  // Test files only: nothing outside the served folder.
  if (rel.find("..") != std::string::npos || !std::filesystem::is_regular_file(p)) return false;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// "%XX" in a request path stands for that byte (file names with blanks or
// non-ASCII letters); anything else stays as it is.
std::string percentDecode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string head(int status, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

void answer(const Peer& fd, int status, const std::string& body, const std::string& type = "application/octet-stream") {
  sendAll(fd,
          head(status, "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body);
}

void serve(const Peer& fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  logLine(line);
  std::istringstream ls(line);
  std::string method, target;
  ls >> method >> target;
  std::string path = percentDecode(target.substr(0, target.find('?')));
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  std::string body;

  auto startsWith = [&](const char* p) { return path.rfind(p, 0) == 0; };
  if (path == "toolsUpdate") {
    std::string statusText;
    int status = readFile("toolsUpdate.status", statusText) ? std::stoi(statusText) : 200;
    if (!readFile("toolsUpdate.json", body)) return answer(fd, 404, "404 page not found\n", "text/plain");
    return answer(fd, status, body, "application/json");
  }
  if (startsWith("redirect-http/"))
    return void(sendAll(fd, head(302, "Location: http://" + gBind + ":" + std::to_string(gPlainPort) + "/" +
                                          path.substr(14) + "\r\nContent-Length: 0\r\n")));
  if (startsWith("redirect/"))
    return void(sendAll(fd, head(302, "Location: /" + path.substr(9) + "\r\nContent-Length: 0\r\n")));
  if (startsWith("status/")) {
    std::string rest = path.substr(7);
    int status = std::atoi(rest.c_str());
    auto slash = rest.find('/');
    if (slash != std::string::npos) readFile(rest.substr(slash + 1), body);
    return answer(fd, status, body);
  }
  std::string mode;
  for (const char* m : {"nolength/", "chunked/", "slow/"})
    if (startsWith(m)) {
      mode = m;
      path.erase(0, mode.size());
    }
  if (!readFile(path, body)) return answer(fd, 404, "404 page not found\n", "text/plain");
  if (mode == "nolength/") {
    sendAll(fd, head(200, "Content-Type: application/octet-stream\r\n") + body);
  } else if (mode == "chunked/") {
    sendAll(fd, head(200, "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"));
    for (size_t off = 0; off < body.size(); off += 1000) {
      std::string part = body.substr(off, 1000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!sendAll(fd, size + part + "\r\n")) return;
    }
    sendAll(fd, "0\r\n\r\n");
  } else if (mode == "slow/") {
    if (!sendAll(fd, head(200, "Content-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n")))
      return;
    for (size_t off = 0; off < body.size(); off += 1024) {
      if (!sendAll(fd, body.substr(off, 1024))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    answer(fd, 200, body);
  }
}

// Listens on bindAddr:port (0: any free port); answers the socket, -1 on failure.
int listenOn(const std::string& bindAddr, int port, int& bound) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bindAddr.c_str(), &addr.sin_addr) != 1 ||
      ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
    std::perror("listen");
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return ls;
}

void writePortFile(const std::string& portFile, int port) {
  if (portFile.empty()) return;
  std::string tmp = portFile + ".tmp";
  std::ofstream(tmp) << port;
  std::filesystem::rename(tmp, portFile);
}

void acceptLoop(int ls, bool tls) {
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, tls] {
      Peer p{fd, nullptr};
      if (tls) {
        gnutls_init(&p.tls, GNUTLS_SERVER);
        gnutls_set_default_priority(p.tls);
        gnutls_credentials_set(p.tls, GNUTLS_CRD_CERTIFICATE, gCreds);
        gnutls_transport_set_int(p.tls, fd);
        gnutls_handshake_set_timeout(p.tls, 10000);
        int rc;
        do rc = gnutls_handshake(p.tls);
        while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        if (rc < 0) {
          logLine(std::string("tls handshake failed: ") + gnutls_strerror(rc));
          gnutls_deinit(p.tls);
          ::close(fd);
          return;
        }
      }
      serve(p);
      if (p.tls) {
        gnutls_bye(p.tls, GNUTLS_SHUT_WR);
        gnutls_deinit(p.tls);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile, tlsCert, tlsKey, tlsPortFile;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir")
      gDir = v;
    else if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--bind")
      gBind = v;
    else if (k == "--port-file")
      portFile = v;
    else if (k == "--tls-cert")
      tlsCert = v;
    else if (k == "--tls-key")
      tlsKey = v;
    else if (k == "--tls-port-file")
      tlsPortFile = v;
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  int ls = listenOn(gBind, port, gPlainPort);
  if (ls < 0) return 1;
  int tlsListener = -1, tlsPort = 0;
  if (!tlsCert.empty()) {
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&gCreds);
    if (int rc = gnutls_certificate_set_x509_key_file(gCreds, tlsCert.c_str(), tlsKey.c_str(), GNUTLS_X509_FMT_PEM);
        rc < 0) {
      std::cerr << "cannot load " << tlsCert << ": " << gnutls_strerror(rc) << "\n";
      return 1;
    }
    tlsListener = listenOn(gBind, 0, tlsPort);
    if (tlsListener < 0) return 1;
  }
  // The https port first: a test waits for the plain port's file.
  if (tlsListener >= 0) {
    writePortFile(tlsPortFile, tlsPort);
    logLine("listening https " + gBind + ":" + std::to_string(tlsPort));
    std::thread(acceptLoop, tlsListener, true).detach();
  }
  writePortFile(portFile, gPlainPort);
  logLine("listening " + gBind + ":" + std::to_string(gPlainPort));
  acceptLoop(ls, false);
}
