// Which addresses may be the front end, and where new windows go.
#include "ui/front_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tessaly::ui::CheckConfiguredFrontEnd;
using tessaly::ui::CheckDebugFrontEnd;
using tessaly::ui::FrontEndAccess;
using tessaly::ui::LoopbackPortIsOwnedBy;
using tessaly::ui::NewWindowRoute;
using tessaly::ui::RouteNewWindow;
using tessaly::ui::TcpTables;

// Every table passed in starts with this column header line, as the kernel's files do.
constexpr const char* kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of /proc/net/tcp or tcp6 as the kernel prints it.
std::string row(const std::string& local, const char* state, unsigned uid) {
  // The remote address is all zeros and the trailing columns never vary; only the local address,
  // the state and the uid the owner check reads change between rows.
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

// Every listener (state 0A) on the port whose address is loopback or wildcard must belong to the
// uid, so one foreign listener is enough to refuse. Listeners on other addresses are ignored, and
// with no listener at all the answer is false.
TEST(LoopbackPortIsOwnedBy, EveryLoopbackOrWildcardListenerOnThePortMustBeOurs) {
  // Port 8080 is 1F90; 127.0.0.1 is 0100007F, ::1 and :: in four host-order words.
  const std::string v6Loop = "00000000000000000000000001000000", v6Any(32, '0');
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    bool ours;
  } const cases[] = {
      {"ours on 127.0.0.1", row("0100007F:1F90", "0A", 1000), "", true},
      {"ours on every address", row("00000000:1F90", "0A", 1000), "", true},
      {"ours on ::1", "", row(v6Loop + ":1F90", "0A", 1000), true},
      {"nobody listens", "", "", false},
      {"another user's", row("0100007F:1F90", "0A", 1001), "", false},
      {"another user's on ::, ours on 127.0.0.1", row("0100007F:1F90", "0A", 1000), row(v6Any + ":1F90", "0A", 1001),
       false},
      {"another user's on 127.0.0.2", row("0200007F:1F90", "0A", 1001) + row("0100007F:1F90", "0A", 1000), "", false},
      {"another port", row("0100007F:1F91", "0A", 1000), "", false},
      {"a connection, not a listener", row("0100007F:1F90", "01", 1000), "", false},
      {"a listener on another address does not count",
       row("0100007F:1F90", "0A", 1000) + row("0101A8C0:1F90", "0A", 1001), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoopbackPortIsOwnedBy(8080, 1000, TcpTables{kHead + c.tcp, kHead + c.tcp6}), c.ours);
  }
}

// The tables of this namespace as the kernel writes them: a listener of ours
// counts, one of another user on the same port does not.
TEST(LoopbackPortIsOwnedBy, ReadsTheKernelsTablesOfThisNamespace) {
  // Listens on a free loopback port; its number, or -1.
  auto listen = [](int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0) return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin_port));
  };
  const unsigned me = static_cast<unsigned>(::geteuid());
  int fd = -1;
  int mine = listen(fd);
  ASSERT_GT(mine, 0);
  // Reads the live tables twice: the same listener is ours under our uid and not under any other.
  EXPECT_TRUE(LoopbackPortIsOwnedBy(mine, me, tessaly::ui::ReadTcpTables()));
  EXPECT_FALSE(LoopbackPortIsOwnedBy(mine, me + 1, tessaly::ui::ReadTcpTables()));

  // Listening as another user needs setuid, which only root may do, so otherwise the test stops
  // here after closing its socket.
  if (me != 0) {
    ::close(fd);
    GTEST_SKIP() << "needs root to listen as another user";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child drops to uid 65534, listens and sends its port, or -1, through the pipe; pause keeps
  // its socket open until the parent kills it.
  pid_t child = ::fork();
  if (child == 0) {
    int theirsFd = -1;
    int port = (::setuid(65534) == 0) ? listen(theirsFd) : -1;
    (void)!::write(fds[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  int theirs = -1;
  // Blocks until the child has written, so the foreign listener exists before the tables are read.
  ASSERT_EQ(::read(fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  EXPECT_GT(theirs, 0);
  if (theirs > 0) {
    // A port held by another uid must not count as ours.
    EXPECT_FALSE(LoopbackPortIsOwnedBy(theirs, me, tessaly::ui::ReadTcpTables()));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(fd);
}

// Only the built-in scheme and https, in any letter case, are trusted as a configured front end.
// Other schemes and a bare path need https, and file: is untrusted outright.
TEST(FrontEndAddress, OnlyTheBuiltInOrHttpsIsTheConfiguredFrontEnd) {
  struct Case {
    const char* url;
    FrontEndAccess access;
  } const cases[] = {
      {"tessaly://app/tessaly/web/20241205/index.html", FrontEndAccess::Trusted},
      {"https://front.example/tessaly/web/20241205/index.html", FrontEndAccess::Trusted},
      {"HTTPS://front.example/x", FrontEndAccess::Trusted},
      {"http://front.example/tessaly/web/20241205/index.html", FrontEndAccess::NeedsHttps},
      {"http://127.0.0.1:8080/tessaly/web/20241205/index.html", FrontEndAccess::NeedsHttps},
      {"ftp://front.example/x", FrontEndAccess::NeedsHttps},
      {"/tessaly/web/20241205/index.html", FrontEndAccess::NeedsHttps},
      {"file:///srv/front/index.html", FrontEndAccess::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckConfiguredFrontEnd(c.url), c.access);
  }
}

TEST(FrontEndAddress, ADebugAddressMayBePlainHttpOnlyOnLoopbackServedByThisUser) {
  const unsigned me = static_cast<unsigned>(::geteuid());
  TcpTables mine{kHead + row("0100007F:1F90", "0A", me), kHead};
  TcpTables theirs{kHead + row("0100007F:1F90", "0A", me + 1), kHead};
  struct Case {
    const char* url;
    const TcpTables* tables;
    FrontEndAccess access;
  } const cases[] = {
      {"http://127.0.0.1:8080/app.html", &mine, FrontEndAccess::Trusted},
      {"http://localhost:8080/app.html", &mine, FrontEndAccess::Trusted},
      {"http://[::1]:8080/app.html", &mine, FrontEndAccess::Trusted},
      {"http://127.0.0.1:8080/app.html", &theirs, FrontEndAccess::DebugListenerNotOurs},
      {"http://127.0.0.1:8081/app.html", &mine, FrontEndAccess::DebugListenerNotOurs},
      {"http://127.0.0.1/app.html", &mine, FrontEndAccess::DebugListenerNotOurs},
      {"http://192.168.1.5:8080/app.html", &mine, FrontEndAccess::DebugNotLoopback},
      {"http://127.0.0.1.evil.example:8080/", &mine, FrontEndAccess::DebugNotLoopback},
      {"https://dev.example/app.html", &theirs, FrontEndAccess::Trusted},
      {"file:///etc/hostname", &mine, FrontEndAccess::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckDebugFrontEnd(c.url, *c.tables), c.access);
  }
}

// A front end address loads in the view whatever the gesture, and another http or https site opens
// in the browser only after a click. about:blank is ignored, and everything else is refused,
// including other hosts of the built-in scheme and javascript: in any case.
TEST(NewWindow, TheFrontEndLoadsHereOtherSitesGoToTheBrowserOnAClickAndNothingElseIsFollowed) {
  struct Case {
    const char* url;
    bool frontEnd, gesture;
    NewWindowRoute route;
  } const cases[] = {
      {"https://front.example/page2.html", true, false, NewWindowRoute::LoadHere},
      {"tessaly://app/index.html#x", true, false, NewWindowRoute::LoadHere},
      {"https://help.example/", false, true, NewWindowRoute::OpenInBrowser},
      {"http://help.example/", false, true, NewWindowRoute::OpenInBrowser},
      {"https://front.example.evil/", false, false, NewWindowRoute::Refused},
      {"tessaly://other/index.html", false, true, NewWindowRoute::Refused},
      {"javascript:alert(1)", false, true, NewWindowRoute::Refused},
      {"JavaScript:alert(1)", false, false, NewWindowRoute::Refused},
      {"data:text/html,<h1>x</h1>", false, true, NewWindowRoute::Refused},
      {"blob:https://front.example/1234", false, true, NewWindowRoute::Refused},
      {"file:///etc/passwd", false, true, NewWindowRoute::Refused},
      {"about:blank", false, false, NewWindowRoute::Ignored},
      {"about:srcdoc", false, true, NewWindowRoute::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RouteNewWindow(c.url, c.frontEnd, c.gesture), c.route);
  }
}

}  // namespace
