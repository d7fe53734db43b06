/*
 * Checks the JSON helpers. GetVal walks a path of keys and indexes and reports one of four error
 * texts. GetInt64OrElse reads whole numbers from numbers or text. formatFloatShortest picks a
 * plain or exponent form. Params reads call params with zero-value fallbacks, parseJson limits
 * nesting depth, and dumpJson can escape HTML and repairs bad UTF-8.
 */
#include "core/json_util.h"

#include <gtest/gtest.h>

namespace {

using tessaly::GetInt64OrElse;
using tessaly::GetVal;
using tessaly::Json;
using tessaly::Path;

TEST(GetVal, WalksMapsAndListsWithTheFourErrors) {
  Json root = Json::parse(R"({"a":[1,2,3],"m":{"k":"v"},"e":[],"n":null})");
  struct Case {
    Path path;
    Json want;
    std::string err;
  };
  // A negative index counts from the end, so -1 on the three-element list gives 3, while -4 is out
  // of range. A string step on a list or an integer step on a map gives "wrong key or invalid
  // value". A missing key or null gives null with no error, but stepping past either is an error.
  // Stepping into a number gives "field type unhandled", and any index into an empty list gives
  // "empty array".
  const Case cases[] = {
      {{"a", -1}, 3, ""},
      {{"a", 0}, 1, ""},
      {{"a", 3}, nullptr, "index out of range"},
      {{"a", -4}, nullptr, "index out of range"},
      {{"a", "x"}, nullptr, "wrong key or invalid value"},
      {{"missing"}, nullptr, ""},
      {{"missing", "deeper"}, nullptr, "wrong key or invalid value"},
      {{"a", 0, "c"}, nullptr, "field type unhandled"},
      {{"e", 0}, nullptr, "empty array"},
      {{"m", "k"}, "v", ""},
      {{"m", 1}, nullptr, "wrong key or invalid value"},
      {{"n"}, nullptr, ""},
      {{"n", "x"}, nullptr, "wrong key or invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.dump() + " " + c.err);
    auto r = GetVal(root, c.path);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.value, c.want);
  }
  Json list = Json::parse("[[5,6]]");
  // An empty path returns the root itself, even when it is a list.
  EXPECT_EQ(GetVal(list, {}).value, list) << "an empty path returns a list root";
  EXPECT_EQ(GetVal(list, {0, 1}).value, 6);
}

TEST(GetInt64OrElse, NumbersGoThroughTheirShortestTextForm) {
  Json root = Json::parse(
      R"({"two":2,"million":1000000,"below":999999,"neg":-5,"text":"12","plus":"+7","half":2.5,
          "bigtext":"3000000000","word":"12a","flag":true,"obj":{},"tiny":0.00001,"whole":3.0})");
  struct Case {
    const char* key;
    int64_t want;
  };
  // Numbers are judged by their shortest text, so 1000000 becomes "1e+06" and falls back to -1
  // while 999999 passes. 3.0 prints as "3" and passes, but 2.5 and 0.00001 ("1e-05") do not. Text
  // is parsed, with a leading plus allowed. "12a", "3000000000", true, an object and a missing key
  // all give the fallback.
  const Case cases[] = {
      {"two", 2},      {"million", -1}, {"below", 999999}, {"neg", -5},  {"text", 12},
      {"plus", 7},     {"half", -1},    {"bigtext", -1},   {"word", -1}, {"flag", -1},
      {"obj", -1},     {"tiny", -1},    {"whole", 3},      {"none", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetInt64OrElse(root, -1, {c.key}), c.want);
  }
}

TEST(FormatFloatShortest, SwitchesToExponentAtOneMillion) {
  // The exponent form starts at 1e6 and below 1e-4. All the significant digits are kept, as
  // 1234567 shows.
  EXPECT_EQ(tessaly::formatFloatShortest(1e6), "1e+06");
  EXPECT_EQ(tessaly::formatFloatShortest(123456), "123456");
  EXPECT_EQ(tessaly::formatFloatShortest(1234567), "1.234567e+06");
  EXPECT_EQ(tessaly::formatFloatShortest(2.5), "2.5");
  EXPECT_EQ(tessaly::formatFloatShortest(0.0001), "0.0001");
  EXPECT_EQ(tessaly::formatFloatShortest(0.00001), "1e-05");
  EXPECT_EQ(tessaly::formatFloatShortest(-42), "-42");
}

TEST(Params, EveryBadShapeReadsAsZeroValues) {
  // Empty text, invalid JSON, null, a list at the root and fields of the wrong type all read as
  // "", 0 and false.
  for (const char* text : {"", "not json", "null", "[1]", "{\"s\":null,\"i\":\"x\",\"b\":1}"}) {
    SCOPED_TRACE(text);
    tessaly::Params p(text);
    EXPECT_EQ(p.str({"s"}), "");
    EXPECT_EQ(p.integer({"i"}), 0);
    EXPECT_FALSE(p.boolean({"b"}));
  }
  tessaly::Params p(R"({"s":"x","i":"5","b":true,"args":"{\"k\":1}","d":{"pack":{"url":"u"}}})");
  EXPECT_EQ(p.str({"s"}), "x");
  // integer also accepts a number written as text.
  EXPECT_EQ(p.integer({"i"}), 5);
  EXPECT_TRUE(p.boolean({"b"}));
  // jsonOrText parses a string field that holds JSON text.
  EXPECT_EQ(p.jsonOrText({"args"}), Json::parse(R"({"k":1})"));
  // A path of several keys walks down the nested maps.
  EXPECT_EQ(p.str({"d", "pack", "url"}), "u");
}

TEST(ParseJson, RefusesNestingDeeperThanItsLimitAndCountsOnlyRealBrackets) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    // The lambda wraps 1 in depth openers and depth closers.
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly kMaxJsonDepth levels are accepted, both for lists and for maps.
  EXPECT_TRUE(tessaly::parseJson(nested(tessaly::kMaxJsonDepth, "[", "]")).ok());
  EXPECT_TRUE(tessaly::parseJson(nested(tessaly::kMaxJsonDepth, "{\"a\":", "}")).ok());
  // Deep enough to overflow a stack when copied, had it been read.
  for (const auto& text : {nested(tessaly::kMaxJsonDepth + 1, "[", "]"), nested(200000, "{\"a\":", "}")}) {
    auto r = tessaly::parseJson(text);
    EXPECT_FALSE(r.ok());
    // A Params built from text that parseJson refuses has a null root, not a partly read one.
    tessaly::Params p(text);
    EXPECT_TRUE(p.root().is_null()) << "params that are not read are empty";
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string inString = "[\"\\\"" + std::string(5000, '[') + "\"]";
  EXPECT_TRUE(tessaly::parseJson(inString).ok());
}

TEST(DumpJson, EscapesHtmlCharactersOnRequestAndRepairsBadUtf8) {
  Json j = {{"t", "<a&b>"}};
  EXPECT_EQ(tessaly::dumpJson(j), R"({"t":"<a&b>"})");
  EXPECT_EQ(tessaly::dumpJson(j, {.escapeHtml = true}), R"({"t":"\u003ca\u0026b\u003e"})");
  Json bad = std::string("\xff" "ok");
  // The byte 0xFF is replaced by U+FFFD, written as EF BF BD, and the valid bytes after it are
  // kept.
  EXPECT_EQ(tessaly::dumpJson(bad), "\"\xEF\xBF\xBDok\"");
}

}  // namespace
