// The port table and the names and URIs it stands between.
#include "printing/port_table.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "printing/printer_install.h"
#include "printing/spooler.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

namespace printing = tessaly::printing;
using tessaly::Json;
using tessaly::Settings;

// Points both tables into a fresh folder for one test.
class PortTable : public ::testing::Test {
 protected:
  // Only the shared table is set here; the user table follows XDG_STATE_HOME, which stateHome_
  // points at the same temp folder.
  void SetUp() override {
    Settings::get().set("printerPortTable", dir_.file("shared/ports.json"));
  }
  // Clears the setting so later tests do not write into a folder that no longer exists.
  void TearDown() override { Settings::get().set("printerPortTable", ""); }
  testsupport::TempDir dir_;
  // Declared after dir_, so dir_ exists when this is built, and the variable is restored before
  // the folder is removed.
  testsupport::ScopedEnv stateHome_{"XDG_STATE_HOME", dir_.file("state")};
};

// AddPort and RemovePort return an error that is false on success; lookups and ListPorts span both
// tables, so one shared and one user port give a count of 2.
TEST_F(PortTable, PortsAreAddedFoundListedAndRemovedAcrossBothTables) {
  ASSERT_FALSE(printing::AddPort(printing::PortStore::Shared, {"box", "10.0.0.7", 9100}));
  ASSERT_FALSE(printing::AddPort(printing::PortStore::User, {"mine", "10.0.0.8", 9101}));
  EXPECT_EQ(printing::PortTablePath(printing::PortStore::User), dir_.file("state/tessaly/ports.json"));

  auto box = printing::FindPort("box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->host, "10.0.0.7");
  EXPECT_EQ(box->port, 9100);
  EXPECT_EQ(printing::ListPorts().size(), 2u);
  // A socket URI matches a port by host and port whether or not it carries a path or query;
  // another scheme never matches.
  EXPECT_EQ(printing::PortNameForUri("socket://10.0.0.8:9101"), "mine");
  EXPECT_EQ(printing::PortNameForUri("socket://10.0.0.8:9101/?snmp=false"), "mine");
  EXPECT_FALSE(printing::PortNameForUri("ipp://10.0.0.8:9101/"));

  // Adding a name again replaces its address.
  ASSERT_FALSE(printing::AddPort(printing::PortStore::Shared, {"box", "10.0.0.9", 9100}));
  EXPECT_EQ(printing::FindPort("box")->host, "10.0.0.9");

  // A second removal of the same name fails with "not exist".
  EXPECT_FALSE(printing::RemovePort("mine"));
  EXPECT_FALSE(printing::FindPort("mine"));
  EXPECT_EQ(printing::RemovePort("mine").text(), "not exist");
}

// Both creation entry points name an unnamed port host:port, and port 0 is refused with the
// address in the message.
TEST_F(PortTable, APortWithoutANameIsNamedHostColonPort) {
  ASSERT_FALSE(printing::CreatePrinterPortUsingVbs("", "10.1.1.1", 9100));
  auto p = printing::FindPort("10.1.1.1:9100");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "10.1.1.1");
  EXPECT_EQ(printing::CreatePrinterPortUsingPS("", "10.1.1.1", 0).text(), "bad port address 10.1.1.1:0");
}

// Table names and literal host:port pairs, bracketed IPv6 included, become socket URIs with
// snmp=false; an ipp URI passes through; a device name, a file URI, a port above 65535 and the
// empty name all fail with "port not exist: " and the name.
TEST_F(PortTable, PortNamesBecomeDeviceUris) {
  ASSERT_FALSE(printing::AddPort(printing::PortStore::Shared, {"Marlin port", "192.168.1.20", 9100}));
  struct Case {
    const char* name;
    const char* uri;  // "" = error
  };
  const Case cases[] = {
      {"Marlin port", "socket://192.168.1.20:9100/?snmp=false"},
      {"192.168.1.30:9101", "socket://192.168.1.30:9101/?snmp=false"},
      {"[fe80::1]:9100", "socket://[fe80::1]:9100/?snmp=false"},
      {"ipp://printer.local/ipp/print", "ipp://printer.local/ipp/print"},
      {"LPT1:", ""},
      {"file:///etc/passwd", ""},
      {"host:99999", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = printing::DeviceUriForPortName(c.name);
    // An empty expected URI marks a case that must fail.
    if (*c.uri) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, c.uri);
    } else {
      EXPECT_EQ(r.err.text(), std::string("port not exist: ") + c.name);
    }
  }
}

// Without a port the default is 9100; snmp is true unless the query says snmp=false, wherever that
// appears among other parameters; IPv6 brackets are stripped from the host.
TEST(PortUris, SocketUrisParseWithTheirSnmpSwitch) {
  struct Case {
    const char* uri;
    const char* host;
    int port;
    bool snmp;
  };
  const Case cases[] = {
      {"socket://10.0.0.7:9100/?snmp=false", "10.0.0.7", 9100, false},
      {"socket://10.0.0.7:9100", "10.0.0.7", 9100, true},
      {"socket://box.local", "box.local", 9100, true},
      {"socket://[::1]:9101?waiteof=false&snmp=false", "::1", 9101, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto a = printing::ParseSocketUri(c.uri);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->snmp, c.snmp);
    // Rebuilding the URI with DeviceUriFor and parsing it again keeps the snmp flag.
    EXPECT_EQ(printing::ParseSocketUri(printing::DeviceUriFor(a->host, a->port, a->snmp))->snmp, c.snmp);
  }
  EXPECT_FALSE(printing::ParseSocketUri("lpd://10.0.0.7/queue"));
}

// Spaces, slashes, backslashes, quotes, ?, # and tabs become underscores, non-ASCII text is kept,
// and long names are cut to 127 bytes.
TEST(QueueNames, PageNamesBecomeValidQueueNames) {
  EXPECT_EQ(printing::QueueNameFor("Marlin Office"), "Marlin_Office");
  EXPECT_EQ(printing::QueueNameFor("a/b\\c?d'e\"f#g\th"), "a_b_c_d_e_f_g_h");
  EXPECT_EQ(printing::QueueNameFor("办公室打印机"), "办公室打印机");
  EXPECT_EQ(printing::QueueNameFor("laser-1"), "laser-1");
  EXPECT_EQ(printing::QueueNameFor(std::string(200, 'x')).size(), 127u);
}

// The configured command gets the action appended; an empty array falls back to systemctl or
// service, whichever the host uses.
TEST(Spooler, ControlCommandFollowsTheSetting) {
  Settings::get().set("spoolerControl", Json::array({"/usr/local/bin/spool", "--quiet"}));
  EXPECT_EQ(printing::SpoolerCommand("start"), (std::vector<std::string>{"/usr/local/bin/spool", "--quiet", "start"}));
  Settings::get().set("spoolerControl", Json::array());
  auto stop = printing::SpoolerCommand("stop");
  EXPECT_TRUE(stop == (std::vector<std::string>{"systemctl", "stop", "cups"}) ||
              stop == (std::vector<std::string>{"service", "cups", "stop"}));
}

}  // namespace
