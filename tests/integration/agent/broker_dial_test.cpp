// The broker dial against the testbed broker and name services on loopback.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "agent/broker.h"
#include "agent/name_resolution.h"
#include "core/logger.h"
#include "integration/agent/agent_settings.h"
#include "support/agent_peers.h"

namespace {

using namespace tessaly::agent;
using namespace std::chrono_literals;
using agenttest::BrokerPeer;
using agenttest::DnsPeer;
using agenttest::EchoPort;
using agenttest::TestCerts;
using tessaly::ErrorKind;
using tessaly::Json;

// The one password given to every configured device; UnknownRefusalIsLoggedWithoutThePassword
// searches the whole log tail for this exact text, so it should not be something that appears in
// logs by chance.
constexpr const char* kPassword = "s3cret-Pw";
// The DNS peer maps box*-* names here, coal*-* names to the coalescing broker and down*-* names to
// kDeadBrokerIp, where no broker is started, so dials to it are refused.
constexpr const char* kBrokerIp = "127.0.0.21";
constexpr const char* kCoalescingBrokerIp = "127.0.0.22";
constexpr const char* kDeadBrokerIp = "127.0.0.23";

// A fixed seed makes the payload the same on every run, so a mismatch can be reproduced.
std::string randomBytes(size_t n) { return agenttest::RandomBytes(n, 42); }

// Reads exactly n bytes (or what came before the stream ended).
std::string readN(tessaly::net::Conn& c, size_t n) {
  std::string out;
  char buf[16384];
  // One read may return fewer bytes than asked, so it loops; the first failed read stops it, and
  // the caller sees a short string instead of a hang.
  while (out.size() < n) {
    auto r = c.read(buf, std::min(sizeof buf, n - out.size()));
    if (!r.ok()) break;
    out.append(buf, r.value);
  }
  return out;
}

// Refusals the broker is told to answer, one device each.
struct Refusal {
  // The broker replies to id with answer word for word; state and err are what dialRemote must
  // report for it.
  const char* id;
  const char* answer;
  const char* state;
  const char* err;
};
// Codes are JSON strings. One code can lead to different states by message: both 401 rows differ
// only in msg. Different codes can share a state: 1, 404 and "gone" all give boxOfflineNotExist.
const Refusal kRefusals[] = {
    {"boxr1", R"({"code":"1","msg":"server id not found"})", "boxOfflineNotExist", "server id not found"},
    {"boxr2", R"({"code":"404","msg":"device not found"})", "boxOfflineNotExist", "device not found"},
    {"boxr3", R"({"code":"401","msg":"password not match"})", "boxPasswordErr", "password not match"},
    {"boxr4", R"({"code":"401","msg":"banned for abuse"})", "boxBanned", "banned for abuse"},
    {"boxr5", R"({"code":"404","msg":"gone"})", "boxOfflineNotExist", "gone"},
    {"boxr6", R"({"code":"500","msg":"dial tcp 127.0.0.1:1: connection refused"})", "portInvalid",
     "dial tcp 127.0.0.1:1: connection refused"},
    {"boxr7", R"({"code":"406","msg":"no remote"})", "boxNonRemote", "no remote"},
    {"boxr8", R"({"code":"3","msg":"此设备不支持云"})", "boxNonRemote", "此设备不支持云"},
    {"boxr9", R"({"code":"9","msg":"odd"})", "unknownErr", "odd"},
};

// Answers that cannot be decoded: the connection is closed and nothing handed back.
struct Undecodable {
  const char* id;
  std::string answer;
};
// Four ways to fail decoding: a numeric code, an empty premiumTime, a msg of 5000 characters, and
// text that is not JSON.
const Undecodable kUndecodable[] = {
    {"boxu1", R"({"code":0})"},
    {"boxu2", R"({"code":"0","premiumTime":""})"},
    {"boxu3", "{\"code\":\"0\",\"msg\":\"" + std::string(5000, 'x') + "\"}"},
    {"boxu4", "not json"},
};

class BrokerDial : public ::testing::Test {
 protected:
  // The peers are started once for the whole suite. Device specs read id:password, with ":silent"
  // for a device whose answer never comes and ":answer:" followed by the raw reply for each table
  // row.
  static void SetUpTestSuite() {
    certs_ = new TestCerts("broker.test");
    std::vector<std::string> args = {"--device", std::string("boxok:") + kPassword, "--device",
                                     std::string("boxsilent:") + kPassword + ":silent", "--device",
                                     std::string("wrapdev:") + kPassword};
    for (const auto& r : kRefusals) {
      args.push_back("--device");
      args.push_back(std::string(r.id) + ":" + kPassword + ":answer:" + r.answer);
    }
    for (const auto& u : kUndecodable) {
      args.push_back("--device");
      args.push_back(std::string(u.id) + ":" + kPassword + ":answer:" + u.answer);
    }
    broker_ = new BrokerPeer(kBrokerIp, *certs_, args);
    // This broker runs with --coalesce and knows only coal1;
    // BytesTheBrokerSendsWithTheAnswerLineAreNotLost uses it.
    coalescing_ = new BrokerPeer(kCoalescingBrokerIp, *certs_,
                                 {"--coalesce", "--device", std::string("coal1:") + kPassword});
    dns_ = new DnsPeer({"--host", std::string("box*-*.broker.test=") + kBrokerIp, "--host",
                        std::string("coal*-*.broker.test=") + kCoalescingBrokerIp, "--host",
                        std::string("down*-*.broker.test=") + kDeadBrokerIp, "--host", "www.maker.test=127.0.0.1"});
  }
  static void TearDownTestSuite() {
    // The certificates go last, because each peer was built from *certs_.
    delete broker_;
    delete coalescing_;
    delete dns_;
    delete certs_;
  }

  // Peer start-up failures show up here with the peer's output. settings_ is a per-test member, so
  // these values are set afresh before each test, including ones an earlier test changed.
  void SetUp() override {
    ASSERT_TRUE(certs_->ok());
    ASSERT_TRUE(broker_->ok()) << broker_->output();
    ASSERT_TRUE(coalescing_->ok()) << coalescing_->output();
    ASSERT_TRUE(dns_->ok()) << dns_->output();
    settings_.set("brokerDomainSuffix", ".broker.test");
    settings_.set("brokerTlsServerName", "broker.test");
    settings_.set("brokerCaFile", certs_->ca());
    settings_.set("makerWebHost", "www.maker.test");
    settings_.set("dohService", dns_->dohUrl());
    settings_.set("downloadCaFile", dns_->ca());
    settings_.set("dnsResolvers", Json::array({dns_->dnsAddr()}));
  }

  static TestCerts* certs_;
  static BrokerPeer* broker_;
  static BrokerPeer* coalescing_;
  static DnsPeer* dns_;
  agenttest::ScopedSettings settings_;
};
TestCerts* BrokerDial::certs_ = nullptr;
BrokerPeer* BrokerDial::broker_ = nullptr;
BrokerPeer* BrokerDial::coalescing_ = nullptr;
DnsPeer* BrokerDial::dns_ = nullptr;

// The fourth argument asks for the compressed target. Here it is false, so the echo bytes travel
// uncompressed.
TEST_F(BrokerDial, CarriesTheBoxStreamBothWaysAndFillsTheAccountRecord) {
  EchoPort box;
  auto r = dialRemote("boxok", kPassword, box.port(), false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text();
  ASSERT_TRUE(r.conn);
  EXPECT_FALSE(r.err);
  auto info = r.info.values();
  EXPECT_EQ(info.TotalTx, 100);
  EXPECT_EQ(info.PeriodRx, 20);
  EXPECT_EQ(info.CloudVersion, "v-test");
  EXPECT_EQ(info.PremiumVersion, "premium");
  ASSERT_TRUE(info.PremiumTime.has_value());
  EXPECT_EQ(FormatRfc3339(*info.PremiumTime), "2030-01-01T00:00:00Z");

  std::string payload = randomBytes(1 << 20);
  // Writing happens on its own thread while this one reads. Writing all 1 MiB first could stall
  // once both directions' buffers fill.
  std::thread writer([&] { EXPECT_TRUE(r.conn->write(payload).ok()); });
  std::string back = readN(*r.conn, payload.size());
  writer.join();
  // EXPECT_TRUE keeps a megabyte of bytes out of the failure message; only the length is printed.
  EXPECT_TRUE(back == payload) << "echo differs, got " << back.size() << " bytes";
  r.conn->close();
}

TEST_F(BrokerDial, BytesTheBrokerSendsWithTheAnswerLineAreNotLost) {
  EchoPort box("GREETING-FROM-BOX");
  auto r = dialRemote("coal1", kPassword, box.port(), false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text();
  // The broker put the box's greeting into the record that carried the answer.
  EXPECT_EQ(readN(*r.conn, 17), "GREETING-FROM-BOX");
  ASSERT_TRUE(r.conn->write("after").ok());
  EXPECT_EQ(readN(*r.conn, 5), "after");
  r.conn->close();
}

TEST_F(BrokerDial, EachRefusalGivesItsStateAndTheBrokersMessage) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.id);
    // Port 80 is never reached, because the broker refuses before dialling the box.
    auto r = dialRemote(c.id, kPassword, 80, false, "");
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_TRUE(r.conn) << "a refused connection is handed back";
    EXPECT_EQ(r.info.values(), DeviceInfoValues{});
    if (r.conn) r.conn->close();
  }
  // A wrong password on a known device gives the same state and message as boxr3's configured
  // refusal.
  auto wrong = dialRemote("boxok", "not-the-password", 80, false, "");
  EXPECT_EQ(wrong.state, "boxPasswordErr");
  EXPECT_EQ(wrong.err.text(), "password not match");
  if (wrong.conn) wrong.conn->close();
}

TEST_F(BrokerDial, UnknownRefusalIsLoggedWithoutThePassword) {
  auto r = dialRemote("boxr9", kPassword, 631, true, "");
  EXPECT_EQ(r.state, "unknownErr");
  if (r.conn) r.conn->close();
  std::string log = tessaly::LogTail();
  // The logged target carries only the device id before '@', while the request line in
  // RequestLineHasSortedKeysAndEscapedCompressionSuffix carries id:password. Passing true as the
  // fourth argument adds the txCompress/rxCompress suffix.
  EXPECT_NE(log.find("connack error tcp://boxr9@0.0.0.0:631?txCompress=flate&rxCompress=br 9 odd"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(BrokerDial, AnswersThatDoNotDecodeCloseTheConnection) {
  for (const auto& c : kUndecodable) {
    SCOPED_TRACE(c.id);
    auto r = dialRemote(c.id, kPassword, 80, false, "");
    EXPECT_EQ(r.state, "connBoxFail");
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.conn);
  }
}

TEST_F(BrokerDial, AnAnswerThatNeverComesFailsWithATimeOut) {
  // boxsilent's broker takes the request and never answers, so the error must be of the Timeout
  // kind.
  auto r = dialRemote("boxsilent", kPassword, 80, false, "");
  EXPECT_EQ(r.state, "connBoxFail");
  EXPECT_TRUE(r.err.is(ErrorKind::Timeout)) << r.err.text();
  EXPECT_FALSE(r.conn);
}

TEST_F(BrokerDial, RequestLineHasSortedKeysAndEscapedCompressionSuffix) {
  EchoPort box;
  auto r = dialRemote("boxok", kPassword, box.port(), true, "");
  ASSERT_EQ(r.state, "ok");
  r.conn->close();
  std::string want = std::string(R"(request {"client":"goagent-","target":"tcp://boxok:)") + kPassword +
                     "@0.0.0.0:" + std::to_string(box.port()) +
                     R"(?txCompress=flate\u0026rxCompress=br","uuid":")";
  EXPECT_TRUE(broker_->waitForLine(want, 5s)) << broker_->output();
}

TEST_F(BrokerDial, BrokerDownIsConnBrokerFail) {
  // down1 resolves to kDeadBrokerIp, where nothing listens, so the connect is refused.
  auto r = dialRemote("down1", kPassword, 80, false, "");
  EXPECT_EQ(r.state, "connBrokerFail");
  EXPECT_TRUE(r.err.is(ErrorKind::Refused)) << r.err.text();
  EXPECT_FALSE(r.conn);
}

TEST_F(BrokerDial, UnresolvableBrokerNameTellsAccountFromNoResolution) {
  auto account = dialRemote("nobody1", kPassword, 80, false, "");
  EXPECT_EQ(account.state, "boxAccountErr");
  EXPECT_EQ(account.err.text(), "boxAccountErr");
  EXPECT_FALSE(account.conn);

  // With the maker host unknown too, the same kind of failure is reported as no resolution rather
  // than an account error.
  settings_.set("makerWebHost", "www.unknown.test");
  auto none = dialRemote("nobody2", kPassword, 80, false, "");
  EXPECT_EQ(none.state, "boxDnsResolveFail");
  EXPECT_EQ(none.err.text(), "boxDnsResolveFail");
}

TEST_F(BrokerDial, SecondDialTakesTheAddressFromTheCache) {
  EchoPort box;
  auto first = dialRemote("boxok2", "x", box.port(), false, "");  // unknown to the broker: 404, still resolved
  if (first.conn) first.conn->close();
  // The peer logs each DoH query with the full broker name, which starts with the device id and
  // '-'.
  int asked = dns_->countLines("doh query boxok2-");
  EXPECT_EQ(asked, 1);
  auto second = dialRemote("boxok2", "x", box.port(), false, "");
  if (second.conn) second.conn->close();
  EXPECT_EQ(second.state, first.state);
  EXPECT_EQ(dns_->countLines("doh query boxok2-"), asked);
}

TEST_F(BrokerDial, WrapperIpOverrideSkipsResolution) {
  EchoPort box;
  setWrapperIpOverride(kBrokerIp);
  auto r = dialRemote("wrapdev", kPassword, box.port(), false, "");
  // The override is cleared before any expectation, so a failure cannot leave it set for later
  // tests.
  setWrapperIpOverride("");
  EXPECT_EQ(r.state, "ok") << r.err.text();
  if (r.conn) r.conn->close();
  EXPECT_EQ(dns_->countLines("query wrapdev-"), 0);
  EXPECT_EQ(cacheDnsLookUp("wrapdev"), "");
}

TEST_F(BrokerDial, CertificateIsAlwaysVerified) {
  settings_.set("brokerCaFile", certs_->otherCa());
  auto untrusted = dialRemote("boxok", kPassword, 80, false, "");
  EXPECT_EQ(untrusted.state, "connBoxFail");
  EXPECT_NE(untrusted.err.text().find("verify"), std::string::npos) << untrusted.err.text();
  EXPECT_FALSE(untrusted.conn);

  // The right CA is restored first, so the second dial fails on the server name alone.
  settings_.set("brokerCaFile", certs_->ca());
  settings_.set("brokerTlsServerName", "other.test");
  auto wrongName = dialRemote("boxok", kPassword, 80, false, "");
  EXPECT_EQ(wrongName.state, "connBoxFail");
  EXPECT_FALSE(wrongName.conn);
}

// The broker honours the compression suffix: it sends raw DEFLATE and takes brotli.
TEST_F(BrokerDial, CompressedTargetGetsDeflateAndSendsBrotli) {
  EchoPort box;
  auto r = dialRemote("boxok", kPassword, box.port(), true, "");
  ASSERT_EQ(r.state, "ok") << r.err.text();
  std::string plain(20000, 'a');
  plain += "tail";
  // The buffer is sized to Brotli's upper bound; size is then updated to the real length and the
  // string cut to it (quality 5, window 10).
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string br(size, '\0');
  ASSERT_TRUE(BrotliEncoderCompress(5, 10, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(br.data())));
  br.resize(size);
  ASSERT_TRUE(r.conn->write(br).ok());

  z_stream z{};
  // A window of -15 means raw DEFLATE, with no zlib header or checksum.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char in[4096], buf[65536];
  // The loop reads until all 20004 plain bytes are decoded. The inner loop drains each read with a
  // fresh 64 KiB output buffer; Z_BUF_ERROR only means no progress was possible and is accepted.
  while (out.size() < plain.size()) {
    auto n = r.conn->read(in, sizeof in);
    ASSERT_TRUE(n.ok()) << n.err.text();
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n.value);
    while (z.avail_in > 0) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      int rc = inflate(&z, Z_SYNC_FLUSH);
      ASSERT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END) << rc;
      out.append(buf, sizeof buf - z.avail_out);
    }
  }
  inflateEnd(&z);
  EXPECT_TRUE(out == plain);
  r.conn->close();
}

}  // namespace
