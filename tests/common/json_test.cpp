/*
 * Pins the exact text that EncodeJson and JsonWriter produce, and what ParseJson and
 * DecodeJsonBody accept. Strings are escaped for use within HTML, and objects keep the order in
 * which their keys were added unless SortedObject builds them. Decoding writes through pointers
 * registered in JsonFields, so the bound variables must outlive it.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(EncodeJson, EscapesHtmlAndLineSeparators) {
  struct Case {
    Json value;
    std::string want;
  };
  // Each byte that does not belong to valid UTF-8 gets a replacement of its own: the cut-off
  // sequence \xe4\xb8 gives two. Valid text beyond ASCII stays as it is, apart from the two line
  // separators. A whole double loses its fraction, so 100.0 becomes 100.
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"中国台湾", "\"中国台湾\""},
      {"q\"\\/\n\r\t\b\f", R"("q\"\\/\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("bad\xff\xc3", 5), R"("bad\ufffd\ufffd")"},
      {"中<国\u2028x\xe4\xb8", R"("中\u003c国\u2028x\ufffd\ufffd")"},
      {100.0, "100"},
      {45.5, "45.5"},
      {1e21, "1e+21"},
      {0.0000001, "1e-7"},
      {int64_t{-7}, "-7"},
      {nullptr, "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJson(c.value), c.want) << c.want;
}

// Long text is scanned a word at a time: a byte that needs care is found
// wherever it sits in the word.
TEST(EncodeJson, EscapesAtEveryPositionOfLongText) {
  // The last two entries are the counterexamples: é and \x7f must come through unchanged wherever
  // they sit.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},         {"\\", R"(\\)"}, {"<", R"(\u003c)"},    {">", R"(\u003e)"},
      {"&", R"(\u0026)"},      {"\n", R"(\n)"}, {"\x1f", R"(\u001f)"}, {"\xff", R"(\ufffd)"},
      {"\u2028", R"(\u2028)"}, {"é", "é"},      {"\x7f", "\x7f"},
  };
  // With 24 letters the special text is tried at 25 places, which covers each offset within an
  // eight-byte word as well as the very start and end.
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const auto& [special, escaped] : specials) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, special);
      std::string want = plain;
      want.insert(at, escaped);
      EXPECT_EQ(EncodeJson(text), '"' + want + '"') << "at " << at;
    }
  }
}

TEST(EncodeJson, NumbersReadBackAsTheyWereWritten) {
  // A minus sign on zero survives only for floating-point input: "-0.0" and the underflowing
  // "-1e-400" give "-0.0", but the integer "-0" gives "0". The largest unsigned 64-bit value is
  // kept exactly, while one below the smallest signed value is rounded and comes out ending in 808
  // instead of 809.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-0e0", "-0.0"},
      {"-0.0", "-0.0"},
      {"-0", "0"},
      {"0.0", "0"},
      {"1.5e3", "1500"},
      {"1e-7", "1e-7"},
      {"-1e-400", "-0.0"},
      {"1e-400", "0"},
      {"1e21", "1e+21"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775809", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    Result<Json> value = ParseJson(c.in);
    ASSERT_TRUE(value.ok()) << c.in;
    const std::string written = EncodeJson(*value);
    EXPECT_EQ(written, c.out) << c.in;
    // Written again after reading, the text stays the same.
    EXPECT_EQ(EncodeJson(ParseJson(written).value()), written) << c.in;
  }
  // Beyond a double's range is no number the reader takes.
  EXPECT_FALSE(ParseJson("1e400").ok());
}

TEST(EncodeJson, KeepsDeclarationOrderAndSortsMaps) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = Json::array({Json(nullptr), "x"});
  EXPECT_EQ(EncodeJson(record), R"({"zeta":1,"alpha":[null,"x"]})");
  // Keys are sorted by byte value, which puts "Z" before "a". The nested record keeps zeta ahead
  // of alpha, so the sorting does not reach inside values.
  Json map = SortedObject({{"status", "ok"}, {"gid", "g"}, {"Z", true}, {"a", record}});
  EXPECT_EQ(EncodeJson(map),
            R"({"Z":true,"a":{"zeta":1,"alpha":[null,"x"]},"gid":"g","status":"ok"})");
}

// The writer puts commas where a Json value would have them and escapes
// as EncodeJson does.
TEST(JsonWriter, WritesWhatEncodeJsonWould) {
  Json record = Json::object();
  record["a<b"] = Json::array({"x\u2028", nullptr, Json::object()});
  record["n"] = 45.5;
  JsonWriter out;
  out.BeginObject();
  out.Key("list").BeginArray();
  out.BeginObject().Key("k").String("v").Key("e").BeginArray().EndArray().EndObject();
  out.BeginObject().EndObject();
  out.Null();
  // A finished Json value goes in as one more array element, with the writer supplying the comma
  // before it.
  out.Value(record);
  out.EndArray();
  out.Key("text").String("q\"\\\n<&>\xff");
  out.Key("last").Null();
  out.EndObject();
  EXPECT_EQ(out.text(), R"({"list":[{"k":"v","e":[]},{},null,)" + EncodeJson(record) +
                            R"(],"text":"q\"\\\n\u003c\u0026\u003e\ufffd","last":null})");
}

TEST(DecodeJsonBody, ReadsTheFirstValueIntoBoundFields) {
  struct Case {
    std::string body;
    bool ok;
    std::string url, proxy;
    bool flag;
  };
  const Case cases[] = {
      {R"({"url":"u","proxy":"p","is_planet":true})", true, "u", "p", true},
      {R"({"URL":"u","Proxy":"p"})", true, "u", "p", false},      // keys match in any case
      {R"({"url":"u"} trailing garbage)", true, "u", "", false},  // only the first value is read
      {R"({"url":"a","URL":"b"})", true, "b", "", false},         // the last match wins
      {R"({"other":5,"url":"u"})", true, "u", "", false},         // unknown keys ignored
      {R"({"url":null})", true, "", "", false},                   // null leaves the field
      {"null", true, "", "", false},
      {"  \n{\"url\":\"u\"}", true, "u", "", false},
      {"", false, "", "", false},
      {"   ", false, "", "", false},
      {"not json", false, "", "", false},
      {R"({"url":5})", false, "", "", false},
      {R"({"is_planet":"yes"})", false, "", "", false},
      {"[]", false, "", "", false},
      {"\"text\"", false, "", "", false},
      {R"({"url":"u")", false, "u", "", false},
  };
  for (const Case& c : cases) {
    std::string url, proxy;
    bool flag = false;
    JsonFields fields;
    fields.Text("url", &url).Text("proxy", &proxy).Flag("is_planet", &flag);
    Status s = DecodeJsonBody(c.body, fields);
    EXPECT_EQ(s.ok(), c.ok) << c.body;
    // After a failure the bound variables are not checked, so callers should not rely on what a
    // failed decode leaves in them.
    if (!c.ok) continue;
    EXPECT_EQ(url, c.url) << c.body;
    EXPECT_EQ(proxy, c.proxy) << c.body;
    EXPECT_EQ(flag, c.flag) << c.body;
  }
}

TEST(DecodeJsonBody, ErrorNamesTheField) {
  std::string url;
  JsonFields fields;
  fields.Text("url", &url);
  // The body is valid JSON; it is the type of the bound variable that the number does not fit.
  Status s = DecodeJsonBody(R"({"url":5})", fields);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot read number into \"url\" of type string");
}

}  // namespace
}  // namespace mapkeeper
