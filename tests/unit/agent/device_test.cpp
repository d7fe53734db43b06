// Device mappings, states and hooks, and the registry's answers, without a
// broker: nothing here starts a device.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/device.h"
#include "agent/registry.h"
#include "core/logger.h"
#include "net/tcp.h"

namespace tessaly::agent {
namespace {

// Devices live for the process, as the registry's do: accept loops hold
// their mappings, and mappings point back at their device.
AgentDevice& newDevice(const std::string& id, AgentDevice::P2PAttempt attempt = {}) {
  static std::vector<std::unique_ptr<AgentDevice>> keep;
  keep.push_back(std::make_unique<AgentDevice>(id, "secret", std::move(attempt)));
  return *keep.back();
}

std::string uniqueId(const char* stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(++n) + "-" + std::to_string(::getpid());
}

TEST(AgentDeviceSet, AddsAMappingWithAnEmptyState) {
  AgentDevice& d = newDevice("a");
  EXPECT_TRUE(d.Set("127.0.0.1", 9100, 9100));
  auto list = d.ProxyList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetState(), std::make_pair(StateT(""), std::string()));
}

TEST(AgentDeviceSet, SameAddressIsRewrittenUnlessTheDeviceRuns) {
  AgentDevice& d = newDevice("b");
  EXPECT_TRUE(d.Set("127.0.0.1", 9100, 9100));
  // Never started counts as not running: the mapping is rewritten.
  EXPECT_TRUE(d.Set("127.0.0.1", 9100, 631));
  EXPECT_EQ(d.ProxyList()[0]->addr().RemotePort, 631);
  // A different port or address is a new mapping.
  EXPECT_TRUE(d.Set("127.0.0.2", 9100, 80));
  EXPECT_TRUE(d.Set("127.0.0.1", 9101, 80));
  EXPECT_EQ(d.ProxyList().size(), 3u);

  ASSERT_TRUE(d.Stop(false).ok());
  EXPECT_TRUE(d.Set("127.0.0.1", 9100, 9100));
  EXPECT_EQ(d.ProxyList()[0]->addr().RemotePort, 9100);
  EXPECT_EQ(d.ProxyList().size(), 3u);

  // Running (its start claimed, whatever the box said): the same address is refused.
  d.setConnState(kStateStarted);
  EXPECT_FALSE(d.Set("127.0.0.1", 9100, 80));
  EXPECT_EQ(d.ProxyList()[0]->addr().RemotePort, 9100);
}

TEST(AgentDeviceSet, ThePasswordChangesOnlyWhileTheDeviceIsNotRunning) {
  // Each row: the connection state, the key and address given, the outcome,
  // the password and remote port of 127.0.0.1:9100 afterwards.
  struct Row {
    const char* conn;
    const char* key;
    int localPort;
    SetOutcome outcome;
    const char* keyAfter;
    int remoteAfter;
  };
  const Row rows[] = {
      {"", "new", 9100, SetOutcome::kDone, "new", 631},
      {"stopped", "new", 9100, SetOutcome::kDone, "new", 631},
      {"started", "new", 9100, SetOutcome::kKeyInUse, "secret", 9100},
      {"started", "new", 9200, SetOutcome::kKeyInUse, "secret", 9100},
      {"starting", "new", 9200, SetOutcome::kKeyInUse, "secret", 9100},
      {"started", "secret", 9100, SetOutcome::kMappingInUse, "secret", 9100},
      {"started", "secret", 9200, SetOutcome::kDone, "secret", 9100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.conn) + " " + r.key + " " + std::to_string(r.localPort));
    AgentDevice& d = newDevice("key");
    ASSERT_TRUE(d.Set("127.0.0.1", 9100, 9100));
    if (*r.conn) d.setConnState(r.conn);
    const size_t before = d.ProxyList().size();
    EXPECT_EQ(d.SetWithKey(r.key, "127.0.0.1", r.localPort, 631), r.outcome);
    EXPECT_EQ(d.DeviceKey.get(), r.keyAfter);
    EXPECT_EQ(d.ProxyList()[0]->addr().RemotePort, r.remoteAfter);
    const bool added = r.outcome == SetOutcome::kDone && r.localPort != 9100;
    EXPECT_EQ(d.ProxyList().size(), before + (added ? 1 : 0));
  }
}

TEST(AgentDeviceSet, RemovingAMappingKeepsTheOthers) {
  AgentDevice& d = newDevice("rm");
  ASSERT_TRUE(d.Set("127.0.0.1", 9100, 9100));
  ASSERT_TRUE(d.Set("127.0.0.1", 9101, 631));
  EXPECT_FALSE(d.RemoveMapping("127.0.0.1", 9102));
  EXPECT_TRUE(d.RemoveMapping("127.0.0.1", 9100));
  ASSERT_EQ(d.ProxyList().size(), 1u);
  EXPECT_EQ(d.ProxyList()[0]->addr().LocalPort, 9101);
}

TEST(AgentDeviceStop, NeverStartedEndsStoppedPendingAndASecondStopIsRefused) {
  AgentDevice& d = newDevice("c");
  EXPECT_TRUE(d.Stop(false).ok());
  auto s = d.GetState();
  EXPECT_EQ(s.conn, kStateStopped);
  EXPECT_EQ(s.device, kStatePending);
  EXPECT_EQ(d.Stop(false).text(), "already stop");
}

TEST(AgentDeviceStop, KeepsOrDropsTheP2PRouteByItsFlag) {
  struct FakeClient : ProxyClient {
    std::atomic<bool> closed{false};
    Result<net::ConnPtr> OpenTCPProxy(const std::string&) override { return Error("no"); }
    void Close() override { closed = true; }
  };
  for (bool closeP2P : {false, true}) {
    SCOPED_TRACE(closeP2P);
    AgentDevice& d = newDevice("p2p");
    auto client = std::make_shared<FakeClient>();
    d.setRoute({"lan", client});
    ASSERT_TRUE(d.Stop(closeP2P).ok());
    EXPECT_EQ(d.ProxyMode(), closeP2P ? "" : "lan");
    EXPECT_EQ(client->closed, closeP2P);
  }
}

// Routes: an attempt that a Stop overtook keeps nothing, and a failed
// stream drops only the client it failed on.
TEST(AgentDeviceRoute, AnAttemptOvertakenByStopKeepsNoRouteAndAFailureClearsOnlyItsOwnClient) {
  struct FakeClient : ProxyClient {
    std::atomic<bool> closed{false};
    Result<net::ConnPtr> OpenTCPProxy(const std::string&) override { return Error("no"); }
    void Close() override { closed = true; }
  };
  auto late = std::make_shared<FakeClient>();
  AgentDevice& d = newDevice(uniqueId("route"), [&](AgentDevice& dev) {
    ASSERT_TRUE(dev.Stop(false).ok());
    dev.setRoute({"lan", late});
  });
  d.tryP2P();
  EXPECT_EQ(d.ProxyMode(), "");
  EXPECT_TRUE(late->closed);

  auto failed = std::make_shared<FakeClient>();
  auto adopted = std::make_shared<FakeClient>();
  d.setRoute({"p2p", adopted});
  EXPECT_FALSE(d.clearRouteIf(failed));
  EXPECT_EQ(d.route().client, adopted);
  EXPECT_TRUE(d.clearRouteIf(adopted));
  EXPECT_EQ(d.ProxyMode(), "");
  EXPECT_FALSE(adopted->closed) << "dropped, not closed";
}

TEST(AgentDeviceTryP2P, RunsOneAttemptAtATimeAndNoneWithin300SecondsOfTheLast) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  AgentDevice& d = newDevice(uniqueId("gate"), [&](AgentDevice&) {
    if (++runs == 1) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread first([&] { d.tryP2P(); });
  entered.get_future().wait();
  d.tryP2P();  // returns at once: the first still holds the lock
  EXPECT_NE(LogTail().find("[p2p] tryP2P in progress..."), std::string::npos);
  release.set_value();
  first.join();
  EXPECT_EQ(runs, 1);

  const std::string before = LogTail();
  d.tryP2P();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(LogTail(), before) << "an attempt held back by the time gate logs nothing";

  // A stop that drops the route lets the next attempt run at once.
  ASSERT_TRUE(d.Stop(true).ok());
  d.tryP2P();
  EXPECT_EQ(runs, 2);
}

TEST(AgentDeviceHooks, RunWithoutLocksAndGetWhatTheyAreDocumentedToGet) {
  AgentDevice& d = newDevice("hooks");
  d.Set("127.0.0.1", 1, 80);
  std::promise<StateT> connHook;
  std::vector<std::pair<StateT, std::string>> deviceCalls;
  std::vector<std::string> proxyCalls;
  const auto caller = std::this_thread::get_id();
  d.SetConnChangeCallback([&](const StateT& s) {
    // On a task of its own, handed the device state.
    EXPECT_NE(std::this_thread::get_id(), caller);
    connHook.set_value(s);
  });
  d.SetDeviceChangeCallback([&](const StateT& s, const std::string& msg) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    (void)d.GetState();  // would deadlock if called under the state lock
    deviceCalls.emplace_back(s, msg);
  });
  d.SetProxyChangeCallback([&](const std::string& ip, int port, const StateT& s, const std::string& msg) {
    (void)d.ProxyList()[0]->GetState();
    proxyCalls.push_back(ip + ":" + std::to_string(port) + " " + s + " " + msg);
  });

  d.setConnDeviceState(kStateStarting, kStatePending, "m");
  EXPECT_EQ(connHook.get_future().get(), kStatePending);
  d.setDeviceState(kStateBoxPasswordErr, "password not match");
  d.ProxyList()[0]->setState(kStatePortInUse, "");
  ASSERT_EQ(deviceCalls.size(), 2u);
  EXPECT_EQ(deviceCalls[1], std::make_pair(StateT(kStateBoxPasswordErr), std::string("password not match")));
  EXPECT_EQ(proxyCalls, std::vector<std::string>{"127.0.0.1:1 portInUse "});
  d.SetConnChangeCallback(nullptr);
  d.SetDeviceChangeCallback(nullptr);
  d.SetProxyChangeCallback(nullptr);
}

// ---- local listener (no connection is made to it, so no broker is asked) ----

TEST(StartLocalListener, AnAddressWhereSomethingAcceptsIsPortInUse) {
  auto other = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(other.ok());
  AgentDevice& d = newDevice("busy");
  d.Set("127.0.0.1", other.value->port(), 80);
  auto m = d.ProxyList()[0];
  EXPECT_EQ(m->startLocalListener().text(), "portInUse");
  EXPECT_EQ(m->GetState().first, kStatePortInUse);
}

TEST(StartLocalListener, AnAddressNotOfThisMachineIsPortInUseWithTheListenError) {
  AgentDevice& d = newDevice("foreign");
  d.Set("192.0.2.1", 9100, 9100);  // TEST-NET-1: never local
  auto m = d.ProxyList()[0];
  Error e = m->startLocalListener();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text(), "portInUse");
  EXPECT_EQ(m->GetState().first, kStatePortInUse);
}

TEST(StartLocalListener, ListensUntilClosedThenReturnsToPending) {
  // A free port: bind one, note it, release it.
  auto probe = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  const int port = probe.value->port();
  probe.value->close();

  AgentDevice& d = newDevice("listen");
  d.Set("127.0.0.1", port, 80);
  auto m = d.ProxyList()[0];
  std::promise<void> ok, pending;
  std::atomic<int> stage{0};
  d.SetProxyChangeCallback([&](const std::string&, int, const StateT& s, const std::string&) {
    if (s == kStateOk && stage.exchange(1) == 0) ok.set_value();
    if (s == kStatePending && stage == 1 && stage.exchange(2) == 1) pending.set_value();
  });
  ASSERT_TRUE(m->startLocalListener().ok());
  ok.get_future().wait();
  EXPECT_FALSE(net::TcpListener::Listen("127.0.0.1:" + std::to_string(port)).ok());

  EXPECT_TRUE(m->closeListener());
  pending.get_future().wait();
  EXPECT_EQ(m->GetState().first, kStatePending);
  EXPECT_TRUE(net::TcpListener::Listen("127.0.0.1:" + std::to_string(port)).ok());
  EXPECT_FALSE(m->closeListener());
  d.SetProxyChangeCallback(nullptr);
}

// ---- registry ----

TEST(AgentRegistry, UnknownIdsAreNotFound) {
  const std::string id = uniqueId("unknown");
  EXPECT_EQ(AgentStart(id).first, false);
  EXPECT_EQ(AgentStart(id).second.text(), "not exist");
  EXPECT_EQ(AgentStop(id).second.text(), "not exist");
  EXPECT_FALSE(AgentState(id).found);
  EXPECT_FALSE(AgentPortState(id).first);
  EXPECT_FALSE(AgentExist(id));
  EXPECT_FALSE(AgentStarted(id));
  EXPECT_FALSE(AgentStopped(id));
}

TEST(AgentRegistry, SetMakesTheDeviceOnceAndTakesANewKeyWhileNotRunning) {
  const std::string id = uniqueId("dev");
  EXPECT_EQ(AgentSet(id, "first", "127.0.0.1", 80, 80), SetOutcome::kDone);
  EXPECT_EQ(AgentSet(id, "second", "127.0.0.1", 631, 631), SetOutcome::kDone);
  EXPECT_EQ(AgentSet(id, "third", "127.0.0.1", 80, 80), SetOutcome::kDone);
  EXPECT_EQ(AgentRegistry().Get(id).first->DeviceKey.get(), "third");
  EXPECT_EQ(AgentRegistry().Get(id).first->ProxyList().size(), 2u);

  auto st = AgentState(id);
  EXPECT_TRUE(st.found);
  EXPECT_EQ(st.connState, "");
  EXPECT_EQ(st.deviceState, "");
  auto ports = AgentPortState(id);
  EXPECT_TRUE(ports.first);
  EXPECT_EQ(ports.second, (std::map<std::string, StateT>{{"127.0.0.1:631", ""}, {"127.0.0.1:80", ""}}));
  // Keys that differ in letter case are other devices.
  std::string other = id;
  other[0] = 'D';
  EXPECT_TRUE(AgentExist(id));
  EXPECT_FALSE(AgentExist(other));
}

TEST(AgentRegistry, AllStoppedOnlyOnceEveryDeviceIsStopped) {
  const std::string id = uniqueId("all");
  ASSERT_EQ(AgentSet(id, "k", "127.0.0.1", 80, 80), SetOutcome::kDone);
  EXPECT_FALSE(AgentIsAllStopped());  // set, never started
  EXPECT_FALSE(AgentStopped(id));
  AgentStopAll();
  EXPECT_TRUE(AgentIsAllStopped());
  EXPECT_TRUE(AgentStopped(id));
  EXPECT_EQ(AgentStop(id).second.text(), "already stop");
}

TEST(AgentRegistry, RemoveTakesOneMappingOrTheWholeDevice) {
  const std::string id = uniqueId("remove");
  ASSERT_EQ(AgentSet(id, "k", "127.0.0.1", 80, 80), SetOutcome::kDone);
  ASSERT_EQ(AgentSet(id, "k", "127.0.0.1", 631, 631), SetOutcome::kDone);
  EXPECT_EQ(AgentRemove(id, "127.0.0.1", 9).text(), "not exist");
  EXPECT_EQ(AgentRemove(uniqueId("nobody"), "", 0).text(), "not exist");
  EXPECT_TRUE(AgentRemove(id, "127.0.0.1", 80).ok());
  EXPECT_EQ(AgentPortState(id).second, (std::map<std::string, StateT>{{"127.0.0.1:631", ""}}));
  EXPECT_TRUE(AgentRemove(id, "", 0).ok());
  EXPECT_FALSE(AgentExist(id));
  EXPECT_EQ(AgentRemove(id, "", 0).text(), "not exist");
}

}  // namespace
}  // namespace tessaly::agent
