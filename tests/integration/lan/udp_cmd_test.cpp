// Signed commands to testbed boxes, through the bridge rows as the page
// calls them and through `tessaly call` as an administrator would.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>

#include "support/box_peer.h"
#include "bridge/bridge.h"
#include "core/context.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "core/settings.h"
#include "lan/device_api.h"
#include "lan/discovery.h"
#include "lan/wire.h"

namespace {

using namespace std::chrono_literals;
using lantest::BoxPeer;
using tessaly::Json;

#define REQUIRE_PRIVATE_NAMESPACE()                                                         \
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";      \
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only"

// Runs bridge rows in this process and keeps their envelopes.
class Rows : public tessaly::bridge::AnswerPath {
 public:
  Rows() : d_(std::shared_ptr<AnswerPath>(this, [](AnswerPath*) {})) { tessaly::bridge::RegisterAllRows(d_); }
  void invokeJsEvent(const std::string&, const std::string& json) override { last_ = Json::parse(json); }
  Json call(const std::string& cmd, const Json& params) {
    last_ = nullptr;
    d_.onJsCallEvent("1", cmd, params.dump());
    return last_;
  }

 private:
  tessaly::bridge::Dispatcher d_;
  Json last_;
};

std::string unbase64(const Json& data) {
  auto r = tessaly::Base64Decode(data.get<std::string>());
  EXPECT_TRUE(r.ok()) << data;
  return r.value;
}

TEST(LanCommand, RowsAnswerTheBoxOnceDecodedOrEmptyWhenItIsSilent) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(31, {2});
  BoxPeer silent(32, {2}, {"--mute-commands"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_TRUE(silent.ok()) << silent.error();
  Rows rows;
  Json found = rows.call("udpDiscover", {{"timeout", 1000}});
  ASSERT_EQ(found["code"], 0);
  ASSERT_TRUE(found["data"].contains(peer.boxIp()) && found["data"].contains(silent.boxIp())) << found;
  EXPECT_EQ(rows.call("udpGetCurrentList", nullptr)["data"], found["data"]);

  // args given as an object and as its JSON text reach the box alike.
  for (const Json& args : {Json{{"n", 1}}, Json("{\"n\":1}")}) {
    SCOPED_TRACE(args.dump());
    Json env = rows.call("udpCmd", {{"ip", peer.boxIp()}, {"cmd", "echo"}, {"args", args}});
    ASSERT_EQ(env["code"], 0) << env;
    Json box = Json::parse(unbase64(env["data"]));
    EXPECT_EQ(box["code"], 0) << "the box accepted the passwd: " << box;
    EXPECT_EQ(box["data"], Json({{"n", 1}}));
  }

  // The raw row hands back the datagram itself, still Base64: the page decodes twice.
  std::string packet = tessaly::Base64Encode(R"({"cmd":"getInfo","token":")" + peer.token(peer.boxIp()) +
                                             R"(","passwd":")" +
                                             tessaly::lan::CommandPasswd("vurko", peer.token(peer.boxIp())) + "\"}");
  Json raw = rows.call("udpCmdRaw", {{"ip", peer.boxIp()}, {"cmdRaw", packet}});
  ASSERT_EQ(raw["code"], 0) << raw;
  Json info = Json::parse(unbase64(Json(unbase64(raw["data"]))));
  EXPECT_EQ(info["data"]["username"], peer.username(peer.boxIp()));

  // A box that keeps quiet: code 0 and the empty text, after the time-out.
  Json quiet = rows.call("udpCmd", {{"ip", silent.boxIp()}, {"cmd", "echo"}, {"timeout", 500}});
  EXPECT_EQ(quiet, Json({{"code", 0}, {"data", ""}, {"msg", ""}}));
  EXPECT_EQ(silent.countLines("\"cmd\":\"echo\""), 1) << "the command did reach it\n" << silent.output();
}

// Holds a box's process still for a scope (SIGSTOP to its group), as a box
// that hangs: its sockets stay open, nothing is answered.
class FrozenBox {
 public:
  explicit FrozenBox(const BoxPeer& peer) : pid_(peer.pid()) { ok_ = ::kill(-pid_, SIGSTOP) == 0; }
  ~FrozenBox() { ::kill(-pid_, SIGCONT); }
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  bool ok_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(LanCommand, ABoxThatHangsMidCommandCostsTheTimeOutAndNoMore) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(35, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();
  Rows rows;
  ASSERT_EQ(rows.call("udpDiscover", {{"timeout", 1000}})["data"].size(), 1u);
  const std::string ip = peer.boxIp();
  tessaly::lan::ForgetDeviceTokens();
  ASSERT_TRUE(tessaly::lan::DeviceRequestWithToken("GET", ip, "/api/service/cloud/config", std::nullopt).err.ok());

  // The box takes the command, means to answer in 1.5 s and hangs before it
  // does: the row ends at its own time-out with the empty answer.
  {
    auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      return rows.call("udpCmd", {{"ip", ip}, {"cmd", "echo"}, {"args", {{"delayMs", 1500}}}, {"timeout", 3000}});
    });
    ASSERT_TRUE(peer.waitForLine("delayMs", 10s)) << peer.output();
    FrozenBox frozen(peer);
    ASSERT_TRUE(frozen.ok());
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the command outlived its time-out";
    const double took = secondsSince(start);
    EXPECT_EQ(pending.get(), Json({{"code", 0}, {"data", ""}, {"msg", ""}}));
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 3.0 + 2.0);

    // Its web API: the connection is taken by the kernel, no answer comes,
    // and the request fails after its 5 s.
    start = std::chrono::steady_clock::now();
    auto web = tessaly::lan::DeviceRequestWithToken("GET", ip, "/api/service/cloud/config", std::nullopt);
    const double webTook = secondsSince(start);
    EXPECT_FALSE(web.err.ok());
    EXPECT_TRUE(web.body.empty());
    EXPECT_GE(webTook, 4.5);
    EXPECT_LE(webTook, 5.0 + 2.0);
  }

  // Running again, the box answers both at once; the token was kept.
  Json env = rows.call("udpCmd", {{"ip", ip}, {"cmd", "echo"}, {"args", {{"n", 2}}}});
  ASSERT_EQ(env["code"], 0) << env;
  EXPECT_EQ(Json::parse(unbase64(env["data"]))["data"], Json({{"n", 2}}));
  auto web = tessaly::lan::DeviceRequestWithToken("GET", ip, "/api/service/cloud/config", std::nullopt);
  EXPECT_TRUE(web.err.ok()) << web.err.text();
  EXPECT_EQ(web.data["username"], peer.username(ip));
}

TEST(LanCommand, AnAnswerFromAnotherAddressThanTheTargetIsIgnored) {
  REQUIRE_PRIVATE_NAMESPACE();
  // .3 answers every command at once; the target .2 answers 300 ms later.
  BoxPeer peer(33, {2, 3}, {"--impostor", "10.77.33.3"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  Rows rows;
  ASSERT_EQ(rows.call("udpDiscover", {{"timeout", 1000}})["data"].size(), 2u);

  Json env = rows.call("udpCmd", {{"ip", peer.boxIp(0)}, {"cmd", "echo"}, {"args", {{"delayMs", 300}}}});
  ASSERT_EQ(env["code"], 0) << env;
  Json box = Json::parse(unbase64(env["data"]));
  EXPECT_FALSE(box.contains("impostor")) << box;
  EXPECT_EQ(box["data"]["delayMs"], 300);
  EXPECT_EQ(peer.countLines("answered from " + peer.boxIp(1)), 2) << "the impostor answered the ping and the command\n"
                                                                  << peer.output();
}

TEST(LanCommand, TheBoxRefusesAPasswdMadeWithAnotherPassword) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(34, {2}, {"--password", "box-secret"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  Rows rows;
  struct Case {
    std::string password;
    int boxCode;
  } cases[] = {{"vurko", 403}, {"box-secret", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The password is taken into each record when the box answers discovery.
    tessaly::Settings::get().set("devicePassword", c.password);
    rows.call("udpDiscover", {{"timeout", 800}});
    Json env = rows.call("udpCmd", {{"ip", peer.boxIp()}, {"cmd", "echo"}});
    EXPECT_EQ(Json::parse(unbase64(env["data"]))["code"], c.boxCode) << env;
  }
  tessaly::Settings::get().set("devicePassword", "vurko");
}

// --- the command-line face, fed line by line like a user at a terminal ---

class CallSession {
 public:
  explicit CallSession(const testsupport::TempDir& dir) : fifo_(dir.file("calls")) {
    mkfifo(fifo_.c_str(), 0600);
    child_ = testsupport::Child({"sh", "-c", "exec \"$0\" call < \"$1\"", testsupport::TessalyBin(), fifo_},
                                {.cwd = dir.path(), .env = {{"TESSALY_SETTINGS", dir.file("none.json")}}});
    fd_ = open(fifo_.c_str(), O_WRONLY);
  }
  ~CallSession() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends [id, cmd, params] and waits for the answer with that id.
  Json call(int id, const std::string& cmd, const Json& params) {
    std::string line = Json::array({id, cmd, params}).dump() + "\n";
    EXPECT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    Json answer;
    testsupport::WaitUntil(
        [&] {
          std::istringstream in(child_.output());
          std::string l;
          while (std::getline(in, l)) {
            auto j = Json::parse(l, nullptr, false);
            if (j.is_object() && j["id"] == id) answer = j["answer"];
          }
          return !answer.is_null();
        },
        15s);
    return answer;
  }
  int finish() {
    close(fd_);
    fd_ = -1;
    return child_.wait(10s);
  }

 private:
  std::string fifo_;
  testsupport::Child child_;
  int fd_ = -1;
};

TEST(LanCommand, TessalyCallDiscoversThenCommandsABox) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(35, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();
  testsupport::TempDir dir;
  CallSession session(dir);

  Json found = session.call(1, "udpDiscover", {{"timeout", 1000}});
  ASSERT_EQ(found["code"], 0) << found;
  const std::string ip = peer.boxIp(), token = peer.token(ip);
  EXPECT_EQ(found["data"][ip]["token"], token);

  // The protocol's own members win over parameters of the same name, and
  // < > & travel as JSON escapes.
  Json args = {{"cmd", "evil"}, {"token", "forged"}, {"passwd", "guess"}, {"note", "<a&b>"}};
  Json env = session.call(2, "udpCmd", {{"ip", ip}, {"cmd", "echo"}, {"args", args.dump()}});
  ASSERT_EQ(env["code"], 0) << env;
  Json box = Json::parse(unbase64(env["data"]));
  EXPECT_EQ(box["code"], 0) << box;
  EXPECT_EQ(box["data"], Json({{"note", "<a&b>"}}));
  std::string expectedWire = R"({"cmd":"echo","note":"\u003ca\u0026b\u003e","passwd":")" +
                             tessaly::lan::CommandPasswd("vurko", token) + R"(","token":")" + token + "\"}";
  EXPECT_EQ(peer.countLines("cmd from " + peer.localIp() + ":"), 1) << peer.output();
  EXPECT_NE(peer.output().find(expectedWire), std::string::npos) << expectedWire << "\n" << peer.output();

  // An address no discovery has seen: refused here, nothing goes out.
  Json unknown = session.call(3, "udpCmd", {{"ip", "10.77.35.99"}, {"cmd", "echo"}});
  EXPECT_EQ(unknown["code"], -999);
  EXPECT_EQ(unknown["msg"], "device token not exist");
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(peer.countLines("cmd from"), 1) << peer.output();
}

}  // namespace
