// A box password that can be corrected, mappings that can be removed and
// listed, and mappings a window run keeps for the next one: the password
// in a Secret Service of the test's own D-Bus session, never in a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/call_session.h"
#include "support/process.h"

namespace {

using tessaly::Json;
using testsupport::CallSession;
using namespace std::chrono_literals;

// The password the broker registers for "pwbox" and "keep1" (Bed passes "id:password"). The tests
// also search the log and the saved file for it, so any hit there means the password leaked.
constexpr const char* kRight = "Pw-right-5c1e";
// Never registered on any broker. setAgent accepts it anyway, because the password is only checked
// against the broker when startAgent runs.
constexpr const char* kWrong = "Pw-wrong-9d07";

// Builds a JSON object from brace pairs. With a duplicate key, std::map's initializer-list
// constructor keeps the first value.
Json params(std::initializer_list<std::pair<const std::string, Json>> kv) {
  return Json(std::map<std::string, Json>(kv));
}

// Every mapping is on 127.0.0.1. A second call for the same device with another local port adds a
// mapping, which the removal test relies on. A call on a started device is refused.
Json setAgent(CallSession& s, const std::string& id, const std::string& key, int localPort, int remotePort) {
  return s.call("setAgent", params({{"deviceId", id},
                                    {"deviceKey", key},
                                    {"localIp", "127.0.0.1"},
                                    {"localPort", localPort},
                                    {"remotePort", remotePort}}));
}

Json idParam(const std::string& id) { return params({{"deviceId", id}}); }

// Whether a mapping carries bytes to the echoing box port and back.
bool carries(int localPort) {
  // Dials with a 5 s timeout and answers false instead of asserting, so callers can choose EXPECT
  // or ASSERT.
  auto c = tessaly::net::DialTcp("127.0.0.1:" + std::to_string(localPort), 5s);
  if (!c.ok()) return false;
  // 64 << 10 = 65536 bytes, enough that a mapping passing only a first chunk would show.
  const std::string payload = agenttest::RandomBytes(64 << 10, 3);
  bool same = agenttest::EchoThrough(c.value, payload) == payload;
  c.value->close();
  return same;
}

// Returns the first entry whose deviceId matches, or a null Json when the id is not listed.
Json deviceIn(const Json& list, const std::string& id) {
  for (const Json& d : list)
    if (d["deviceId"] == id) return d;
  return nullptr;
}

// The peers of one test: a broker that knows the boxes given, the box's
// echo port and web port, and a session environment in `dir`.
struct Bed {
  // Each "id:password" becomes a "--device" argument pair, e.g. {"pwbox:x"} → {"--device",
  // "pwbox:x"}. The body can use dir and certs because both are declared, and so constructed,
  // before broker and env.
  Bed(const std::string& brokerIp, const std::vector<std::string>& devices) {
    std::vector<std::string> args;
    for (const auto& d : devices) args.insert(args.end(), {"--device", d});
    broker = std::make_unique<agenttest::BrokerPeer>(brokerIp, certs, args);
    env = agenttest::AgentSessionEnv(dir, certs, brokerIp);
    // HOME and XDG_CONFIG_HOME point into the temporary directory, so any saved mappings file
    // lands at config/tessaly/agents.json there and never in the real user's home.
    env["HOME"] = dir.path();
    env["XDG_CONFIG_HOME"] = dir.file("config");
  }
  // broker is always set by the constructor, so dereferencing it here cannot meet a null pointer.
  bool ok() const { return certs.ok() && web.ok() && broker->ok(); }
  std::string log() const { return testsupport::ReadFile(dir.file("logs/tessaly.log")); }

  testsupport::TempDir dir;
  agenttest::TestCerts certs{"broker.test"};
  agenttest::EchoPort box;
  agenttest::HangUpPort web;
  std::unique_ptr<agenttest::BrokerPeer> broker;
  std::map<std::string, std::string> env;
};

TEST(AgentPassword, AWrongPasswordIsCorrectedAfterStopAndTheMappingThenCarriesBytes) {
  Bed bed("127.0.0.71", {std::string("pwbox:") + kRight});
  ASSERT_TRUE(bed.ok()) << bed.broker->output();
  const int localPort = agenttest::FreeLoopbackPort();
  CallSession s(bed.dir.path(), bed.env);

  // A wrong password is stored without complaint; nothing contacts the broker until the start.
  ASSERT_EQ(setAgent(s, "pwbox", kWrong, localPort, bed.box.port())["code"], 0);
  Json failed = s.call("startAgent", idParam("pwbox"));
  // -999 is the failure code every start refusal in these tests answers with.
  EXPECT_EQ(failed["code"], -999) << failed;
  EXPECT_EQ(s.call("agentState", idParam("pwbox"))["data"]["deviceState"], "boxPasswordErr");
  // A failed start still counts as started: another password waits for a stop.
  Json refused = setAgent(s, "pwbox", kRight, localPort, bed.box.port());
  // Compares the whole answer, so code 1, a null data and this exact message are all part of the
  // contract.
  EXPECT_EQ(refused, Json::parse(R"({"code":1,"data":null,"msg":"stop the device to change its password"})"));

  // The stop clears the failed start; only after it is a new password taken.
  ASSERT_EQ(s.call("stopAgent", idParam("pwbox"))["code"], 0);
  ASSERT_EQ(setAgent(s, "pwbox", kRight, localPort, bed.box.port())["code"], 0);
  Json started = s.call("startAgent", idParam("pwbox"));
  ASSERT_EQ(started["code"], 0) << started << bed.log();
  EXPECT_TRUE(carries(localPort));

  // Running with the right password: another one is refused and changes nothing.
  Json again = setAgent(s, "pwbox", kWrong, localPort + 1, bed.box.port());
  EXPECT_EQ(again["code"], 1);
  EXPECT_EQ(again["msg"], "stop the device to change its password");
  Json listed = s.call("listAgents", nullptr);
  ASSERT_EQ(listed["code"], 0);
  const std::string mapping = "127.0.0.1:" + std::to_string(localPort);
  // Exact match of the listing: one mapping, a portState keyed "ip:port", restored empty because
  // nothing was loaded from a file, and passwordKept false because a plain call session keeps
  // nothing.
  EXPECT_EQ(listed["data"],
            Json::parse(R"([{"deviceId":"pwbox","mappings":[{"localIp":"127.0.0.1","localPort":)" +
                        std::to_string(localPort) + R"(,"remotePort":)" + std::to_string(bed.box.port()) +
                        R"(}],"connState":"started","deviceState":"ok","portState":{")" + mapping +
                        R"(":"ok"},"restored":"","passwordKept":false}])"));
  EXPECT_TRUE(carries(localPort));
  // finish ends the call process and yields its exit status; 0 means it shut down cleanly.
  EXPECT_EQ(s.finish(), 0);
  // `tessaly call` keeps nothing for a later run, and no password was logged.
  EXPECT_FALSE(std::filesystem::exists(bed.dir.file("config/tessaly/agents.json")));
  EXPECT_EQ(bed.log().find(kRight), std::string::npos);
}

TEST(AgentPassword, RemovingAMappingStopsItsDeviceAndRemovingTheDeviceForgetsIt) {
  Bed bed("127.0.0.72", {"rmbox:pw"});
  ASSERT_TRUE(bed.ok()) << bed.broker->output();
  // Two distinct free ports for two mappings of the same device.
  const int first = agenttest::FreeLoopbackPort(), second = agenttest::FreeLoopbackPort();
  CallSession s(bed.dir.path(), bed.env);
  ASSERT_EQ(setAgent(s, "rmbox", "pw", first, bed.box.port())["code"], 0);
  ASSERT_EQ(setAgent(s, "rmbox", "pw", second, bed.box.port())["code"], 0);
  ASSERT_EQ(s.call("startAgent", idParam("rmbox"))["code"], 0);
  ASSERT_TRUE(carries(first));

  // Removing one mapping of a started device stops the whole device. Both ports stop listening
  // below, not just the removed one.
  Json removed = s.call("removeAgent", params({{"deviceId", "rmbox"}, {"localIp", "127.0.0.1"}, {"localPort", first}}));
  EXPECT_EQ(removed, Json::parse(R"({"code":0,"data":null,"msg":""})"));
  Json d = deviceIn(s.call("listAgents", nullptr)["data"], "rmbox");
  EXPECT_EQ(d["connState"], "stopped");
  EXPECT_EQ(d["mappings"].size(), 1u);
  EXPECT_EQ(d["mappings"][0]["localPort"], second);
  EXPECT_FALSE(tessaly::net::DialTcp("127.0.0.1:" + std::to_string(first), 2s).ok());
  EXPECT_FALSE(tessaly::net::DialTcp("127.0.0.1:" + std::to_string(second), 2s).ok());

  struct Row {
    const char* name;
    Json params;
  };
  // Both a mapping that no longer exists and an unknown device answer -999 with "not exist". A
  // repeated removal is therefore an error, not a no-op.
  const Row unknown[] = {
      {"mapping gone", params({{"deviceId", "rmbox"}, {"localIp", "127.0.0.1"}, {"localPort", first}})},
      {"no such device", params({{"deviceId", "nobody"}})},
  };
  for (const Row& r : unknown) {
    SCOPED_TRACE(r.name);
    Json a = s.call("removeAgent", r.params);
    EXPECT_EQ(a["code"], -999);
    EXPECT_EQ(a["msg"], "not exist");
  }
  // Passing only deviceId removes the device with all its remaining mappings.
  EXPECT_EQ(s.call("removeAgent", idParam("rmbox"))["code"], 0);
  EXPECT_EQ(s.call("agentExist", idParam("rmbox"))["data"], false);
  EXPECT_EQ(s.call("listAgents", nullptr)["data"], Json::array());
  // The id is free for a new device with a password of its own.
  EXPECT_EQ(setAgent(s, "rmbox", "other", first, bed.box.port())["code"], 0);
}

// A Secret Service in a D-Bus session of the test's own: the keyring
// daemon, unlocked with a password of the test, its files under `home`.
class KeyringSession {
 public:
  // The shell pipes a fixed password into the daemon to unlock it, then prints the bus address
  // between "bus=" and ";". The final sleep keeps the session, and with it the bus, alive while
  // child_ lives. DISPLAY and DBUS_SESSION_BUS_ADDRESS are blanked so the child inherits neither
  // the runner's display nor its bus.
  explicit KeyringSession(const std::string& home)
      : child_({"dbus-run-session", "--", "sh", "-c",
                "printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                "echo \"bus=$DBUS_SESSION_BUS_ADDRESS;\"; exec sleep 600"},
               {.env = {{"HOME", home},
                        {"XDG_DATA_HOME", home + "/data"},
                        {"XDG_RUNTIME_DIR", home},
                        {"DISPLAY", ""},
                        {"DBUS_SESSION_BUS_ADDRESS", ""}}}) {
    // Waits up to 20 s for the ";\n" that ends the echoed line. A timeout is not fatal here;
    // address_ then stays empty and the test checks for that.
    testsupport::WaitUntil([&] { return child_.output().find(";\n") != std::string::npos; }, 20s);
    const std::string out = child_.output();
    auto at = out.find("bus=");
    // For "bus=unix:path=/t/b;\n", at is 0 and the length is the index of ';' minus 4, giving
    // "unix:path=/t/b".
    if (at != std::string::npos) address_ = out.substr(at + 4, out.find(';', at) - at - 4);
  }
  const std::string& address() const { return address_; }
  std::string output() const { return child_.output(); }

 private:
  // Destroying the child ends the D-Bus session, so the keyring is gone once this object is.
  testsupport::Child child_;
  std::string address_;
};

TEST(SavedMappings, AWindowRunBringsBackItsMappingsWithTheirPasswordsFromTheSecretService) {
  Bed bed("127.0.0.73", {std::string("keep1:") + kRight, "keep2:pw2"});
  ASSERT_TRUE(bed.ok()) << bed.broker->output();
  KeyringSession keyring(bed.dir.path());
  ASSERT_FALSE(keyring.address().empty()) << keyring.output();
  // The agent reaches the Secret Service only through this bus address.
  bed.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
  bed.env["DISPLAY"] = "";
  const int running = agenttest::FreeLoopbackPort(), stopped = agenttest::FreeLoopbackPort();
  // Passed as the third CallSession argument, this selects the window run that restores and saves
  // mappings. Plain sessions never pass it.
  const std::string window = TESSALY_WINDOW_MAPPINGS;
  const std::string saved = bed.dir.file("config/tessaly/agents.json");

  {
    // The inner scope ends the session before the file is read, so its save has happened by then.
    CallSession first(testsupport::RunOptions{bed.dir.path(), bed.env}, 0, window);
    ASSERT_EQ(setAgent(first, "keep1", kWrong, running, bed.box.port())["code"], 0);
    // On a device not yet started, a second setAgent replaces the wrong password instead of being
    // refused.
    ASSERT_EQ(setAgent(first, "keep1", kRight, running, bed.box.port())["code"], 0);  // corrected before a start
    ASSERT_EQ(first.call("startAgent", idParam("keep1"))["code"], 0) << bed.log();
    // keep2 is set but never started, so it must come back stopped.
    ASSERT_EQ(setAgent(first, "keep2", "pw2", stopped, bed.box.port())["code"], 0);
    Json listed = first.call("listAgents", nullptr)["data"];
    // passwordKept is true here because the bus reaches an unlocked Secret Service.
    EXPECT_EQ(deviceIn(listed, "keep1")["passwordKept"], true) << listed;
    EXPECT_EQ(deviceIn(listed, "keep1")["restored"], "");
    EXPECT_EQ(first.finish(), 0);
  }
  // The file names the mappings and never a password, and only its owner reads it.
  const std::string file = testsupport::ReadFile(saved);
  EXPECT_NE(file.find("keep1"), std::string::npos);
  EXPECT_EQ(file.find(kRight), std::string::npos) << file;
  EXPECT_EQ(file.find("pw2"), std::string::npos) << file;
  // Zero-initialised so an assertion failure prints defined values.
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // 0777 masks out the file-type bits; 0600 means read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next window run: the running one runs again, the other is back stopped.
  {
    CallSession again(testsupport::RunOptions{bed.dir.path(), bed.env}, 0, window);
    Json listed = again.call("listAgents", nullptr)["data"];
    Json k1 = deviceIn(listed, "keep1"), k2 = deviceIn(listed, "keep2");
    EXPECT_EQ(k1["restored"], "started") << listed;
    EXPECT_EQ(k1["connState"], "started");
    EXPECT_EQ(k1["deviceState"], "ok");
    EXPECT_EQ(k1["passwordKept"], true);
    EXPECT_EQ(k2["restored"], "stopped") << listed;
    // A restored device that was never started has an empty connState, not "stopped".
    EXPECT_EQ(k2["connState"], "");
    EXPECT_EQ(k2["mappings"][0]["localPort"], stopped);
    // The restored keep1 carries bytes again with no setAgent in this run, so its password came
    // back from the keyring.
    EXPECT_TRUE(carries(running)) << bed.log();
    EXPECT_EQ(again.finish(), 0);
  }
  // `tessaly call` never restores nor saves.
  {
    CallSession call(bed.dir.path(), bed.env);
    EXPECT_EQ(call.call("listAgents", nullptr)["data"], Json::array());
    EXPECT_EQ(call.finish(), 0);
  }
  // The plain session left the saved file byte for byte as the window run wrote it.
  EXPECT_EQ(testsupport::ReadFile(saved), file);

  // Without a Secret Service the mappings come back waiting for their passwords.
  bed.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bed.dir.file("no-bus");
  {
    CallSession blind(testsupport::RunOptions{bed.dir.path(), bed.env}, 0, window);
    Json listed = blind.call("listAgents", nullptr)["data"];
    Json k1 = deviceIn(listed, "keep1");
    // Both devices come back without passwords, so neither is started even though keep1 was
    // running.
    EXPECT_EQ(k1["restored"], "needsPassword") << listed;
    EXPECT_EQ(k1["passwordKept"], false);
    EXPECT_EQ(k1["connState"], "");
    EXPECT_EQ(deviceIn(listed, "keep2")["restored"], "needsPassword");
    EXPECT_FALSE(tessaly::net::DialTcp("127.0.0.1:" + std::to_string(running), 2s).ok());
    // The page asks for it, then sets it: the mapping works, the password still in no file.
    ASSERT_EQ(setAgent(blind, "keep1", kRight, running, bed.box.port())["code"], 0);
    ASSERT_EQ(blind.call("startAgent", idParam("keep1"))["code"], 0) << bed.log();
    EXPECT_TRUE(carries(running));
    Json k1after = deviceIn(blind.call("listAgents", nullptr)["data"], "keep1");
    // Setting and starting the device clears the restored marker. passwordKept stays false with no
    // Secret Service to keep it in.
    EXPECT_EQ(k1after["restored"], "");
    EXPECT_EQ(k1after["passwordKept"], false);
    EXPECT_EQ(blind.finish(), 0);
  }
  EXPECT_EQ(testsupport::ReadFile(saved).find(kRight), std::string::npos);
  EXPECT_EQ(bed.log().find(kRight), std::string::npos);
}

TEST(SavedMappings, ADamagedFileIsSkippedAndTheNextSaveWritesItWhole) {
  Bed bed("127.0.0.74", {"dmg:pw"});
  ASSERT_TRUE(bed.ok()) << bed.broker->output();
  // No reachable bus, so restored devices cannot get passwords and the test depends only on the
  // file.
  bed.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bed.dir.file("no-bus");
  const std::string saved = bed.dir.file("config/tessaly/agents.json");
  // The directory must exist before the damaged file can be written into it.
  std::filesystem::create_directories(bed.dir.file("config/tessaly"));
  // Each row: what the file held; what survives of it.
  struct Row {
    const char* name;
    std::string text;
    size_t devices;
  };
  // Only the third row's "ok1" entry is well formed enough to survive; the bare 7, the numeric
  // deviceId and the trailing 5 in mappings are skipped.
  const Row rows[] = {
      {"not JSON", "{\"devices\": [", 0},
      {"wrong types", R"({"devices": {"deviceId": 1}})", 0},
      {"one good entry among bad ones",
       R"({"devices": [7, {"deviceId": 3}, {"deviceId": "ok1", "running": "yes", "mappings": [{"localIp": "127.0.0.1", "localPort": 7001, "remotePort": 80}, 5]}]})",
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one directory, so each write replaces the file the previous iteration's save
    // produced.
    testsupport::WriteFile(saved, r.text);
    CallSession window(testsupport::RunOptions{bed.dir.path(), bed.env}, 0, TESSALY_WINDOW_MAPPINGS);
    Json listed = window.call("listAgents", nullptr);
    ASSERT_EQ(listed["code"], 0) << listed;
    EXPECT_EQ(listed["data"].size(), r.devices) << listed;
    if (r.devices == 1) {
      EXPECT_EQ(listed["data"][0]["restored"], "needsPassword");
      EXPECT_EQ(listed["data"][0]["connState"], "") << "a running flag that is not true reads as stopped";
    }
    // Adding a device makes the session save. Port 7002 differs from the 7001 inside the third
    // row.
    ASSERT_EQ(setAgent(window, "dmg", "pw", 7002, bed.box.port())["code"], 0);
    EXPECT_EQ(window.finish(), 0);
    auto reread = tessaly::parseJson(testsupport::ReadFile(saved));
    ASSERT_TRUE(reread.ok());
    // The rewritten file holds every survivor plus "dmg". For example, the first row gives 0 + 1 =
    // 1 and the third gives 1 + 1 = 2, so no damaged text carries over.
    EXPECT_EQ(reread.value["devices"].size(), r.devices + 1) << reread.value;
  }
}

}  // namespace
