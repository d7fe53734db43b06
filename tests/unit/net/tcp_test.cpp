/*
 * Exercises the TCP layer on loopback: splitting and joining host:port text, then listeners and
 * dialled connections that carry bytes, half-close, and turn each way a read or dial ends into an
 * ErrorKind. Each connection test listens on port 0 and dials the address the listener reports,
 * with the peer on a thread or accepted inline. Read loops run until a non-ok result, which must
 * be EndOfStream after an orderly close. A passed deadline, a local close, a dial to a closed port
 * and an aborted peer must give Timeout, Closed, Refused and Reset, with the shared texts in their
 * messages.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace tessaly::net;
using tessaly::ErrorKind;
using namespace std::chrono_literals;

TEST(SplitHostPort, ReadsBothFormsAndRefusesBadOnes) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  };
  // An unbracketed host with colons is refused, as are a missing colon, an empty or non-numeric
  // port and a port above 65535; an empty host is allowed.
  const Case cases[] = {
      {"127.0.0.1:53", true, "127.0.0.1", 53}, {"[::1]:9999", true, "::1", 9999}, {"name:0", true, "name", 0},
      {":80", true, "", 80},                   {"::1:53", false, "", 0},          {"host", false, "", 0},
      {"host:", false, "", 0},                 {"host:65536", false, "", 0},      {"host:8a", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string host;
    int port = -1;
    EXPECT_EQ(SplitHostPort(c.addr, host, port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  // A host containing a colon is bracketed, which is the form SplitHostPort accepts back.
  EXPECT_EQ(JoinHostPort("::1", 5), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 5), "10.0.0.1:5");
}

TEST(Tcp, CarriesBytesBothWaysAndEndsWithEof) {
  // Port 0 asks the system for a free port; addr() then gives the bound one to dial.
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.err.text();
  std::thread server([&] {
    auto c = ln.value->accept();
    ASSERT_TRUE(c.ok());
    char buf[16];
    auto n = c.value->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // Echoes the first read with ! appended and closes, so the client sees hi! and then end of
    // stream.
    c.value->write(std::string(buf, n.value) + "!");
    c.value->close();
  });
  auto c = DialTcp(ln.value->addr(), 2s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  // The dialled connection's remoteAddr equals the listener's address text exactly.
  EXPECT_EQ(c.value->remoteAddr(), ln.value->addr());
  ASSERT_TRUE(c.value->write("hi").ok());
  std::string got;
  char buf[16];
  for (;;) {
    auto n = c.value->read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.err.is(ErrorKind::EndOfStream)) << n.err.text();
      break;
    }
    got.append(buf, n.value);
  }
  EXPECT_EQ(got, "hi!");
  server.join();
}

TEST(Tcp, AHalfCloseEndsOnlyOurSendingSide) {
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.err.text();
  std::thread server([&] {
    auto c = ln.value->accept();
    ASSERT_TRUE(c.ok());
    // Reads to the end first, then answers: the answer must still arrive.
    std::string got;
    char buf[16];
    // The server reads until the first failure, which comes only once the client half-closes.
    for (auto n = c.value->read(buf, sizeof buf); n.ok(); n = c.value->read(buf, sizeof buf)) got.append(buf, n.value);
    c.value->write("got " + got);
    c.value->close();
  });
  auto c = DialTcp(ln.value->addr(), 2s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  ASSERT_TRUE(c.value->write("job").ok());
  // closeWrite ends only the sending direction: the server sees end of stream, while this side can
  // still read the answer.
  ASSERT_TRUE(c.value->closeWrite().ok());
  EXPECT_TRUE(c.value->closeWrite().ok()) << "a second half-close is no error";
  // Writing after the half-close fails with Closed, yet gone stays false until the full close.
  EXPECT_TRUE(c.value->write("more").err.is(ErrorKind::Closed));
  EXPECT_FALSE(c.value->gone());
  std::string got;
  char buf[16];
  // The deadline bounds the wait if the answer never comes.
  c.value->setReadDeadline(deadlineIn(10s));
  for (;;) {
    auto n = c.value->read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.err.is(ErrorKind::EndOfStream)) << n.err.text();
      break;
    }
    got.append(buf, n.value);
  }
  EXPECT_EQ(got, "got job");
  server.join();
  c.value->close();
  EXPECT_TRUE(c.value->gone());
}

TEST(Tcp, DeadlineCloseAndRefusalGiveTheirKinds) {
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto c = DialTcp(ln.value->addr(), 2s);
  ASSERT_TRUE(c.ok());
  auto peer = ln.value->accept();
  ASSERT_TRUE(peer.ok());
  char buf[4];
  // A deadline one second in the past fails the read at once with Timeout.
  c.value->setReadDeadline(Clock::now() - 1s);
  auto timedOut = c.value->read(buf, sizeof buf);
  EXPECT_TRUE(timedOut.err.is(ErrorKind::Timeout)) << timedOut.err.text();
  EXPECT_NE(timedOut.err.text().find("i/o timeout"), std::string::npos);

  c.value->setReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c.value->close();
  });
  auto closed = c.value->read(buf, sizeof buf);  // blocks until the close
  closer.join();
  EXPECT_TRUE(closed.err.is(ErrorKind::Closed)) << closed.err.text();
  EXPECT_NE(closed.err.text().find(kClosedText), std::string::npos);

  std::string addr = ln.value->addr();
  // An accept blocked on another thread ends with Closed when the listener closes.
  std::thread acceptor([&] { EXPECT_TRUE(ln.value->accept().err.is(ErrorKind::Closed)); });
  // The pause lets the acceptor block before the close.
  std::this_thread::sleep_for(50ms);
  ln.value->close();
  acceptor.join();
  auto refused = DialTcp(addr, 2s);
  EXPECT_TRUE(refused.err.is(ErrorKind::Refused)) << refused.err.text();
  // The port is free again at once.
  auto again = TcpListener::Listen(addr);
  EXPECT_TRUE(again.ok()) << again.err.text();
}

TEST(Tcp, PeerResetIsTheResetKind) {
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // A peer whose close is an abort (linger 0) resets the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(ln.value->port()));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto c = ln.value->accept();
  ASSERT_TRUE(c.ok());
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  char buf[4];
  // The accepted side's read then fails with Reset and kResetText instead of EndOfStream.
  auto r = c.value->read(buf, sizeof buf);
  EXPECT_TRUE(r.err.is(ErrorKind::Reset)) << r.err.text();
  EXPECT_NE(r.err.text().find(kResetText), std::string::npos);
}

}  // namespace
