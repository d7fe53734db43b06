// The packet's wire form and the lenient reading of lines.
#include "ipc/packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ipc/local_socket.h"

namespace {

using tessaly::Json;
using tessaly::ipc::DecodePkg;
using tessaly::ipc::EncodePkg;
using tessaly::ipc::PkgT;

// EncodePkg writes the keys in a fixed order ending with id, writes an empty Json as null, and
// adds ret only when the optional holds a value.
TEST(Packet, KeysGoInDeclarationOrderAndRetOnlyWhenPresent) {
  PkgT req{"master", "adminWorker", "runCmd", Json(), Json{{"cmd", "echo a\nb"}}, "7", std::nullopt};
  // The line feed inside the command is escaped in the JSON text, so this packet stays on one
  // line.
  EXPECT_EQ(
      EncodePkg(req),
      R"({"sender":"master","receiver":"adminWorker","cmd":"runCmd","params":null,"data":{"cmd":"echo a\nb"},"id":"7"})");

  PkgT ans{"", "", "", Json(), Json(), "7", Json{{"code", -2003}, {"data", "unknown pipe cmd: x"}}};
  EXPECT_EQ(
      EncodePkg(ans),
      R"({"sender":"","receiver":"","cmd":"","params":null,"data":null,"id":"7","ret":{"code":-2003,"data":"unknown pipe cmd: x"}})");
}

TEST(Packet, DecodeReadsMissingOrMistypedTextsAsEmpty) {
  // A numeric receiver and a missing sender both read as empty strings without failing the decode,
  // while a ret of null still counts as present.
  auto p = DecodePkg(R"({"receiver":5,"cmd":"quit","id":"3","ret":null,"data":{"a":1}})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value.sender, "");
  EXPECT_EQ(p.value.receiver, "");
  EXPECT_EQ(p.value.cmd, "quit");
  EXPECT_EQ(p.value.id, "3");
  EXPECT_EQ(p.value.data, (Json{{"a", 1}}));
  ASSERT_TRUE(p.value.ret.has_value());
  EXPECT_TRUE(p.value.ret->is_null());

  // Text that is not JSON, and JSON whose top level is an array, are refused.
  EXPECT_FALSE(DecodePkg("not json").ok());
  EXPECT_FALSE(DecodePkg("[1,2]").ok());
}

TEST(Packet, SendPkgWritesOneLine) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  tessaly::ipc::PipeConn a(sv[0], "@a"), b(sv[1], "@b");
  ASSERT_FALSE(tessaly::ipc::SendPkg(a, "adminWorker", "master", "regConn", Json(), Json(), "", std::nullopt));
  // Closing the sending end ends the stream, so the read loop below stops after the single packet,
  // which must end with one line feed.
  a.close();
  std::string got;
  char buf[256];
  for (;;) {
    auto r = b.read(buf, sizeof buf);
    if (r.err) break;
    got.append(buf, r.value);
  }
  EXPECT_EQ(got, R"({"sender":"adminWorker","receiver":"master","cmd":"regConn","params":null,"data":null,"id":""})"
                 "\n");
}

}  // namespace
