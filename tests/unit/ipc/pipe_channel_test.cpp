// The line reader, short messages and the socket transport under them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/event.h"
#include "core/logger.h"
#include "ipc/agent_pipe.h"
#include "ipc/instance_guard.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "ipc/pipe_msg.h"

namespace {

using namespace tessaly;
using namespace tessaly::ipc;

// A connected pair; `writer` is a raw descriptor so each chunk is one write.
struct Pair {
  // Set to -1 by closeWriter so the destructor does not close the descriptor a second time.
  int writer = -1;
  PipeConnPtr reader;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    writer = sv[0];
    reader = std::make_shared<PipeConn>(sv[1], "@pair");
  }
  ~Pair() {
    if (writer >= 0) ::close(writer);
  }
  // Fails the test if the kernel takes fewer bytes than given, so each chunk reaches the reader as
  // one write.
  void write(const std::string& s) const { ASSERT_EQ(::write(writer, s.data(), s.size()), ssize_t(s.size())); }
  void closeWriter() {
    ::close(writer);
    writer = -1;
  }
};

// Names unique to this test process: unit tests run side by side.
std::string uniqueName(const std::string& stem) { return "tessaly-test-" + stem + "-" + std::to_string(getpid()); }

// Pops until pop yields no value, which needs the queue closed and empty; while the queue is open
// and empty this waits.
std::vector<std::string> drain(LineQueue& q) {
  std::vector<std::string> out;
  while (auto l = q.pop()) out.push_back(*l);
  return out;
}

TEST(LineReader, SplitsTheStreamIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // A single line longer than one read of the reader, so its pieces must be joined.
  const std::string longLine(3000, 'x');
  std::string many;
  std::vector<std::string> manyLines;
  // 150 short lines, more than the queue holds at once, so every line must still arrive in order
  // through the bounded queue.
  for (int i = 0; i < 150; ++i) {
    many += std::to_string(i) + "\n";
    manyLines.push_back(std::to_string(i));
  }
  const Case cases[] = {
      {"two packets in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"one packet over three reads", {"{\"a\"", ":", "1}\n"}, {"{\"a\":1}"}},
      {"two line feeds give an empty line", {"a\n\nb\n"}, {"a", "", "b"}},
      {"unterminated tail is dropped", {"a\nb"}, {"a"}},
      {"lines longer than one read", {longLine + "\n"}, {longLine}},
      {"more lines than the queue holds", {many}, manyLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair and queue for each case, so lines from one case cannot reach the next.
    Pair p;
    auto q = GetLineCh(p.reader);
    for (const auto& chunk : c.chunks) p.write(chunk);
    p.closeWriter();
    EXPECT_EQ(drain(*q), c.lines);
  }
}

// A peer that never ends its line is cut off: the lines before it arrive,
// then the reader closes the queue and the connection, so the peer's
// writes fail before it has sent more than the limit and a little.
TEST(LineReader, ALineWithoutEndIsCutOffAtItsLimit) {
  Pair p;
  auto q = GetLineCh(p.reader);
  bool refused = false;
  // The writer runs on its own thread because its sends block once the socket buffer fills, until
  // the reader drains or closes the connection.
  std::thread writer([&] {
    const std::string block(1 << 20, 'x');
    const std::string first = "{\"a\":1}\n";
    ASSERT_EQ(::write(p.writer, first.data(), first.size()), ssize_t(first.size()));
    // Sends 1 MiB blocks until a send fails or kMaxLineBytes plus four blocks have gone out; the
    // bound keeps the loop finite if the reader never cuts the line off.
    for (size_t sent = 0; sent <= kMaxLineBytes + 4 * block.size() && !refused; sent += block.size())
      refused = ::send(p.writer, block.data(), block.size(), MSG_NOSIGNAL) <= 0;
    p.closeWriter();
  });
  // Only the complete first line comes out; the unterminated bytes are never delivered as a line.
  EXPECT_EQ(drain(*q), std::vector<std::string>{"{\"a\":1}"});
  writer.join();
  // A refused send shows the reader closed the connection before the bound was reached.
  EXPECT_TRUE(refused);
}

TEST(ReadAll, ReadsUpToAndIncludingTheLineFeed) {
  Pair p;
  // ReadAll stops at the first line feed and keeps it; the bytes after it are not returned.
  p.write("show\nmore");
  auto r = ReadAll(*p.reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "show\n");

  Pair silent;
  // With nothing sent, ReadAll gives empty text and no error.
  auto none = ReadAll(*silent.reader);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value, "");

  // A message without end stops at its bound.
  Pair endless;
  // 100 KiB without a line feed is over the 65536-byte bound, so ReadAll fails with that text.
  endless.write(std::string(100 * 1024, 'x'));
  auto cut = ReadAll(*endless.reader);
  EXPECT_EQ(cut.err.text(), "pipe message longer than 65536 bytes");
}

TEST(LocalSocket, ListenHoldsTheNameAndPeersAreKnown) {
  const std::string name = uniqueName("sock");
  auto l = PipeListener::listen(name, 4);
  ASSERT_TRUE(l.ok()) << l.err.text();
  // A second listen on a held name fails until the first listener closes.
  EXPECT_FALSE(PipeListener::listen(name, 4).ok());

  auto c = DialPipe(name, std::chrono::seconds(1));
  ASSERT_TRUE(c.ok()) << c.err.text();
  auto s = l.value->accept();
  ASSERT_TRUE(s.ok());
  // Both ends report the peer's pid through peerCred; here both ends belong to this process.
  EXPECT_EQ(c.value->peerCred().value.pid, getpid());
  EXPECT_EQ(s.value->peerCred().value.pid, getpid());
  // The accepted side reports its remote as the listening name with an @ prefix.
  EXPECT_EQ(s.value->remoteAddr(), "@" + name);

  // A passed deadline and a local close both end a blocked read, by kind.
  s.value->setReadDeadline(std::chrono::steady_clock::now());
  char b;
  EXPECT_TRUE(s.value->read(&b, 1).err.is(ErrorKind::Timeout));
  // The deadline is cleared so the next read blocks until the other thread closes the connection.
  s.value->setReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.value->close();
  });
  // A read blocked on this thread ends with Closed, not end of stream, when the same connection is
  // closed from another thread.
  EXPECT_TRUE(s.value->read(&b, 1).err.is(ErrorKind::Closed));
  closer.join();

  l.value->close();
  // After the listener closes, dialling the name is refused and the name can be listened on again.
  EXPECT_TRUE(DialPipe(name, std::chrono::seconds(1)).err.is(ErrorKind::Refused));
  EXPECT_TRUE(PipeListener::listen(name, 4).ok()) << "the name is free again";
}

TEST(InstanceGuard, SecondTakerSendsShowToTheHolder) {
  const std::string name = uniqueName("guard");
  Event shown;
  std::string received;
  // The first taker holds the name; its callback gets the text a later taker sends.
  auto first = CreateMutexApp(
      name,
      [&](const std::string& text) {
        received = text;
        shown.set();
      },
      1);
  EXPECT_FALSE(first.alreadyRunning);
  EXPECT_FALSE(first.err);

  // A second taker of the same name reports alreadyRunning with no error and sends show with a
  // line feed to the holder.
  auto second = CreateMutexApp(name, nullptr, 3);
  EXPECT_TRUE(second.alreadyRunning);
  EXPECT_FALSE(second.err);
  // The holder's callback is awaited through the event, bounded by five seconds, before received
  // is read.
  ASSERT_TRUE(shown.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(received, "show\n");
  // The second call, given 3, must have logged both try-again lines, counting down from 2 to 1.
  std::string log = LogTail();
  EXPECT_NE(log.find("mutex try again 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mutex try again 1\n"), std::string::npos) << log;
}

TEST(InstanceGuard, HolderThatDoesNotAcceptLetsTheNewcomerGoOn) {
  const std::string name = uniqueName("stuck");
  auto stuck = PipeListener::listen(name, 1);
  ASSERT_TRUE(stuck.ok());
  // Fill the accept queue; nobody accepts.
  std::vector<PipeConnPtr> queued;
  // Dials with no wait until a dial fails, which leaves the backlog of 1 full so further
  // connections cannot complete.
  for (;;) {
    auto c = DialPipe(name, std::chrono::milliseconds(0));
    if (!c.ok()) break;
    queued.push_back(c.value);
  }
  // With a holder that never accepts, CreateMutexApp gives up with Timeout and reports not
  // running, so the newcomer carries on.
  auto r = CreateMutexApp(name, nullptr, 1);
  EXPECT_FALSE(r.alreadyRunning);
  EXPECT_TRUE(r.err.is(ErrorKind::Timeout)) << r.err.text();
}

TEST(AgentPipe, UnreachableToolGivesMinus320AndDeliversOtherwise) {
  // Nobody listens on the agent's name yet, so the send fails with code -320 and an error.
  auto gone = SendCtrlToAgent("show", Json());
  EXPECT_EQ(gone.code, -320);
  EXPECT_TRUE(gone.err);

  auto l = PipeListener::listen(kAgentPipeName, 4);
  ASSERT_TRUE(l.ok()) << l.err.text();
  auto sent = SendCtrlToAgent("stop", Json{{"x", 1}});
  // With the test listening on kAgentPipeName the call succeeds with code 0 before the test
  // accepts, so the connection waits in the backlog.
  EXPECT_EQ(sent.code, 0);
  EXPECT_FALSE(sent.err);
  auto c = l.value->accept();
  ASSERT_TRUE(c.ok());
  auto lines = GetLineCh(c.value);
  auto line = lines->pop();
  ASSERT_TRUE(line.has_value());
  // The packet carries sender master, receiver agent, the command as cmd, the argument as params,
  // and an empty id.
  EXPECT_EQ(*line, R"({"sender":"master","receiver":"agent","cmd":"stop","params":{"x":1},"data":null,"id":""})");
}

}  // namespace
