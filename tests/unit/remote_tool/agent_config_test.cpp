/*
 * Tests the agent configuration codec and its file handling. EncodeAgentConfig and
 * DecodeAgentConfig turn an AgentConfigT and its list of ProxyInfoT entries into indented JSON
 * text and back, and DecodeProxyInfo decodes one entry from parsed JSON. AgentConfigPath picks
 * where the file lives beside the tool, and ApplyConfig reads that file, adds an entry and writes
 * it back. Decoding returns both a value and an error, so the tests check what survives a partial
 * failure as well as the message. The ApplyConfig tests run in a temporary folder and read the
 * result back through DecodeAgentConfig.
 */
#include "remote_tool/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::remote_tool;
using tessaly::Json;

// Builds a minimal entry whose id and password differ per id, leaving every other member at its
// default.
ProxyInfoT box(const std::string& id) {
  ProxyInfoT p;
  p.deviceId = id;
  p.password = "pw-" + id;
  p.localIp = "127.8.8.1";
  return p;
}

// The expected text pins the whole layout: four-space indentation, members in a fixed order, a
// closing line feed, and every member written even at its default, such as warnOffline,
// disableP2P, useCompress and connTimeout.
TEST(EncodeAgentConfig, WritesTheToolsLayout) {
  AgentConfigT cfg;
  cfg.autoStart = true;
  ProxyInfoT p = box("M1");
  // Markup characters and non-ASCII text must come out verbatim in the expected text, not as
  // escape sequences.
  p.remark = "<a&b> 打印";
  p.portChecked = true;
  p.webPort = 80;
  // In a std::map 80 already sorts before 9100, so this order alone does not show text sorting;
  // the 443 case in the next test does.
  p.portMap = std::map<int64_t, int64_t>{{9100, 19100}, {80, 18080}};
  p.mems = 2;
  // The expected text holds the base64 form of these bytes, the same encoding DecodeProxyInfo
  // undoes below.
  p.overviewJson = std::string("{\"x\":1}");
  cfg.proxyList = std::vector<ProxyInfoT>{p};
  EXPECT_EQ(EncodeAgentConfig(cfg),
            "{\n"
            "    \"autoStart\": true,\n"
            "    \"warnOffline\": false,\n"
            "    \"proxyList\": [\n"
            "        {\n"
            "            \"deviceId\": \"M1\",\n"
            "            \"password\": \"pw-M1\",\n"
            "            \"localIp\": \"127.8.8.1\",\n"
            "            \"remark\": \"<a&b> 打印\",\n"
            "            \"portChecked\": true,\n"
            "            \"webPort\": 80,\n"
            "            \"portMap\": {\n"
            "                \"80\": 18080,\n"
            "                \"9100\": 19100\n"
            "            },\n"
            "            \"disableP2P\": false,\n"
            "            \"useCompress\": false,\n"
            "            \"mems\": 2,\n"
            "            \"overviewJson\": \"eyJ4IjoxfQ==\"\n"
            "        }\n"
            "    ],\n"
            "    \"connTimeout\": 0\n"
            "}\n");
}

// Numerically 80 precedes 443, so "443" coming first proves the keys are sorted as strings, where
// '4' sorts before '8'.
TEST(EncodeAgentConfig, SortsPortsAsTextAndWritesAbsentValuesAsNull) {
  struct Case {
    const char* name;
    std::optional<std::map<int64_t, int64_t>> ports;
    std::string written;
  };
  // An empty map is written as {} and an absent one as null, so the two states stay distinct in
  // the file.
  const Case cases[] = {
      {"443 before 80", std::map<int64_t, int64_t>{{80, 1}, {443, 2}}, R"({"443":2,"80":1})"},
      {"80 before 9100", std::map<int64_t, int64_t>{{9100, 1}, {80, 2}}, R"({"80":2,"9100":1})"},
      {"empty", std::map<int64_t, int64_t>{}, "{}"},
      {"absent", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfigT cfg;
    ProxyInfoT p = box("M1");
    p.portMap = c.ports;
    cfg.proxyList = std::vector<ProxyInfoT>{p};
    std::string text = EncodeAgentConfig(cfg);
    std::string compact;
    // Skips the 11 characters of "portMap": and its space, then drops blanks and line feeds so the
    // indented output can be compared with the compact form.
    for (char ch : text.substr(text.find("\"portMap\": ") + 11))
      if (ch != ' ' && ch != '\n') compact += ch;
    // Only a prefix is compared because the text after the map goes on to the following members
    // and the closing braces.
    EXPECT_EQ(compact.substr(0, c.written.size()), c.written);
  }
  // A default AgentConfigT has no proxyList, and it is written as null, not as an empty array.
  AgentConfigT empty;
  EXPECT_NE(EncodeAgentConfig(empty).find("\"proxyList\": null,"), std::string::npos);
}

TEST(DecodeAgentConfig, ReadsLikeATypedDecoder) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // "" none, "*" any
    bool autoStart;
    size_t boxes;
    int64_t connTimeout;
  };
  // Member names match in any letter case and unknown members are skipped. A member of the wrong
  // type keeps its zero value and sets the error while the others still decode. Text that is not
  // valid JSON decodes nothing at all.
  const Case cases[] = {
      {"whole file", R"({"autoStart":true,"proxyList":[{"deviceId":"A"},{"deviceId":"B"}],"connTimeout":30})", "", true,
       2, 30},
      {"names in another case", R"({"AUTOSTART":true,"ProxyList":[{"DEVICEID":"A"}],"conntimeout":5})", "", true, 1, 5},
      {"unknown members skipped", R"({"autoStart":true,"extra":{"a":[1]}})", "", true, 0, 0},
      {"misfit keeps the rest", R"({"autoStart":"yes","proxyList":[{"deviceId":"A"}],"connTimeout":7})",
       "json: cannot unmarshal string into field autoStart", false, 1, 7},
      {"fractional number is a misfit", R"({"connTimeout":1.5,"autoStart":true})",
       "json: cannot unmarshal number into field connTimeout", true, 0, 0},
      {"empty file", "", "unexpected end of JSON input", false, 0, 0},
      {"damaged file decodes nothing", R"({"autoStart":true,)", "*", false, 0, 0},
      {"not an object", "[1]", "json: cannot unmarshal array into AgentConfigT", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // r carries both the partly decoded value and the error, so every case checks both.
    auto r = DecodeAgentConfig(c.text);
    if (c.err == "*")
      EXPECT_TRUE(r.err);
    else
      EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.value.autoStart, c.autoStart);
    EXPECT_EQ(r.value.proxyList ? r.value.proxyList->size() : 0u, c.boxes);
    EXPECT_EQ(r.value.connTimeout, c.connTimeout);
  }
}

TEST(DecodeProxyInfo, PortMapAndOverviewFollowTheirTypes) {
  // "+80" is read as key 80 but its text value does not fit, and "abc" is no number at all, so two
  // misfits are expected.
  auto r = DecodeProxyInfo(Json::parse(R"({"portMap":{"9100":19100,"+80":"x","abc":1},"overviewJson":"AAE=",
                                          "password":"k","webPort":80})"));
  EXPECT_TRUE(r.err);  // the text value and the key that is no number
  ASSERT_TRUE(r.value.portMap);
  // The "+80" entry survives with 0 as its value, "abc" leaves no entry, and 9100 decodes
  // normally.
  EXPECT_EQ(*r.value.portMap, (std::map<int64_t, int64_t>{{80, 0}, {9100, 19100}}));
  // The length is given explicitly so that the leading zero byte is part of the expected string.
  EXPECT_EQ(r.value.overviewJson, std::string("\x00\x01", 2));
  EXPECT_EQ(r.value.password, "k");
  EXPECT_EQ(r.value.webPort, 80);

  // Explicit nulls leave both optionals empty without any error.
  auto nulls = DecodeProxyInfo(Json::parse(R"({"portMap":null,"overviewJson":null})"));
  EXPECT_TRUE(nulls.err.ok());
  EXPECT_FALSE(nulls.value.portMap);
  EXPECT_FALSE(nulls.value.overviewJson);
  // Text that is not valid base64 is reported as an error.
  EXPECT_TRUE(DecodeProxyInfo(Json::parse(R"({"overviewJson":"not base64!"})")).err);
}

// When the given path is an existing folder, the file goes inside it. Otherwise it goes into the
// path's parent folder, whether or not the path itself exists.
TEST(AgentConfigPath, TheExecutableAndItsFolderNameOneFile) {
  testsupport::TempDir dir;
  std::string folder = dir.file("Tunnelmate");
  fs::create_directories(folder);
  fs::create_directories(dir.file("tunnelmate"));  // a folder that happens to carry the tool's name
  struct Case {
    std::string toolPath, file;
  };
  // In the first case, lower-case "tunnelmate" inside Tunnelmate names no folder, so the parent is
  // used; in the fifth, the lower-case folder made above exists, so the file goes inside it.
  const Case cases[] = {
      {folder + "/tunnelmate", folder + "/agentConfig.json"},
      {folder, folder + "/agentConfig.json"},
      {folder + "/", folder + "/agentConfig.json"},
      {folder + "/tool.exe", folder + "/agentConfig.json"},
      {dir.file("tunnelmate"), dir.file("tunnelmate/agentConfig.json")},
      {dir.file("nowhere/tunnelmate"), dir.file("nowhere/agentConfig.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolPath);
    EXPECT_EQ(AgentConfigPath(c.toolPath), c.file);
  }
}

// Covers three starting states of the file, a missing folder, and the absence of any leftover
// temporary file.
TEST(ApplyConfig, StartsAfreshKeepsWhatDecodedAndNeverCreatesTheFolder) {
  testsupport::TempDir dir;
  std::string file = dir.file("agentConfig.json");

  // No file: autoStart true and the one entry; the file is the owner's alone.
  ASSERT_TRUE(ApplyConfig(dir.file("tunnelmate"), box("A")).ok());
  auto first = DecodeAgentConfig(testsupport::ReadFile(file));
  ASSERT_TRUE(first.err.ok()) << first.err.text();
  EXPECT_TRUE(first.value.autoStart);
  ASSERT_EQ(first.value.proxyList->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 gives read and write to the owner and nothing to
  // anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A misfit member: what decoded stays, the misfit is written afresh.
  testsupport::WriteFile(file, R"({"autoStart":true,"warnOffline":"x","proxyList":[{"deviceId":"A"}],"connTimeout":9})");
  // Passing the folder itself reaches the same file. The new entry is appended to the decoded
  // list, giving two entries, and the members that decoded keep their values.
  ASSERT_TRUE(ApplyConfig(dir.path(), box("B")).ok());
  auto second = DecodeAgentConfig(testsupport::ReadFile(file));
  ASSERT_TRUE(second.err.ok());
  EXPECT_TRUE(second.value.autoStart);
  EXPECT_EQ(second.value.connTimeout, 9);
  EXPECT_EQ(second.value.proxyList->size(), 2u);

  // A file that is not JSON at all: a zero configuration with the new entry.
  testsupport::WriteFile(file, "{{{");
  // A syntax error decodes nothing, so this starts from a zero configuration, not from the no-file
  // defaults where autoStart was true.
  ASSERT_TRUE(ApplyConfig(dir.path(), box("C")).ok());
  auto third = DecodeAgentConfig(testsupport::ReadFile(file));
  EXPECT_FALSE(third.value.autoStart);
  ASSERT_EQ(third.value.proxyList->size(), 1u);
  EXPECT_EQ((*third.value.proxyList)[0].deviceId, "C");

  // An Error converts to true when it holds a failure: with the folder missing, ApplyConfig must
  // fail and must not create it.
  EXPECT_TRUE(ApplyConfig(dir.file("missing/tunnelmate"), box("A")));
  EXPECT_FALSE(fs::exists(dir.file("missing")));
  // Nothing but the file is left in the folder (no temporary files).
  size_t entries = 0;
  // Counts every entry, the config file included, so any other file left behind would push the
  // count past one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace

namespace {

TEST(ApplyConfig, AFileBeyondTheBoundIsNeitherReadNorReplaced) {
  testsupport::TempDir dir;
  const std::string file = dir.file("agentConfig.json");
  // The padding alone is 2 << 20 = 2097152 bytes, well past the 1048576-byte bound.
  const std::string big = R"({"autoStart":true,"proxyList":[],"pad":")" + std::string(2 << 20, 'x') + "\"}";
  testsupport::WriteFile(file, big);
  tessaly::Error e = ApplyConfig(dir.path(), box("A"));
  EXPECT_NE(e.text().find("is larger than 1048576 bytes"), std::string::npos) << e.text();
  // An unchanged size shows the file was not rewritten with the new entry.
  EXPECT_EQ(testsupport::ReadFile(file).size(), big.size()) << "the file stays as it was";
}

}  // namespace
