#include "supervisord/xml_rpc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mapkeeper {
namespace {

XmlRpcMethodCall Call(std::string method, std::vector<XmlRpcArg> args) {
  XmlRpcMethodCall call{std::move(method), {}};
  for (const XmlRpcArg& a : args) call.params.push_back({{ToXmlRpcValue(a)}});
  return call;
}

// A success answer as supervisord writes it.
const char kSuccess[] =
    "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
    "<value><boolean>1</boolean></value>\n</param>\n</params>\n</methodResponse>\n";

// A fault answer as supervisord writes it.
const char kBadName[] =
    "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n<member>\n"
    "<name>faultCode</name>\n<value><int>10</int></value>\n</member>\n<member>\n"
    "<name>faultString</name>\n<value><string>BAD_NAME: nosuchprocess</string></value>\n"
    "</member>\n</struct></value>\n</fault>\n</methodResponse>\n";

std::string Text(const Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(EncodeMethodCall, WritesCompactDocuments) {
  XmlRpcValue nested;
  nested.array_value = XmlRpcArray{{ToXmlRpcValue(int64_t{1}), ToXmlRpcValue(std::string("x"))}};
  nested.struct_value = XmlRpcStruct{{{"a&b", ToXmlRpcValue(true)}, {"", XmlRpcValue{}}}};
  struct Case {
    const char* name;
    XmlRpcMethodCall call;
    const char* want;
  };
  const Case cases[] = {
      {"one text", Call("supervisor.startProcess", {std::string("dispatcher")}),
       "<methodCall><methodName>supervisor.startProcess</methodName><params><param><value>"
       "<string>dispatcher</string></value></param></params></methodCall>"},
      {"no parameters", Call("supervisor.getState", {}),
       "<methodCall><methodName>supervisor.getState</methodName><params></params></methodCall>"},
      {"markup and carriage returns escaped, the rest as is",
       Call("m<&>", {std::string("a<b&c>d]]>\r\n\t\"' Zürich 東京 \U0001F600")}),
       "<methodCall><methodName>m&lt;&amp;&gt;</methodName><params><param><value><string>"
       "a&lt;b&amp;c&gt;d]]&gt;&#xD;\n\t\"' Zürich 東京 \U0001F600</string></value></param>"
       "</params></methodCall>"},
      {"other kinds; empty text, zero and false left out",
       Call("m", {true, int64_t{-5}, 0.25, 1e21, std::string(), false, int64_t{0}, 0.0}),
       "<methodCall><methodName>m</methodName><params>"
       "<param><value><boolean>1</boolean></value></param>"
       "<param><value><int>-5</int></value></param>"
       "<param><value><double>0.25</double></value></param>"
       "<param><value><double>1e+21</double></value></param>"
       "<param><value></value></param><param><value></value></param>"
       "<param><value></value></param><param><value></value></param>"
       "</params></methodCall>"},
      {"array and struct", XmlRpcMethodCall{"m", {{{nested}}}},
       "<methodCall><methodName>m</methodName><params><param><value>"
       "<array><data><value><int>1</int></value><value><string>x</string></value></data></array>"
       "<struct><member><name>a&amp;b</name><value><boolean>1</boolean></value></member>"
       "<member><name></name><value></value></member></struct>"
       "</value></param></params></methodCall>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(EncodeMethodCall(c.call)), c.want) << c.name;
}

TEST(EncodeMethodCall, RefusesWhatXmlCannotCarry) {
  struct Case {
    const char* name;
    XmlRpcArg arg;
    const char* want;
  };
  const Case cases[] = {
      {"control character", std::string("bad\x01name"),
       "error: text holds U+0001, which XML cannot carry"},
      {"NUL", std::string("a\0b", 3), "error: text holds U+0000, which XML cannot carry"},
      {"noncharacter", std::string("\xEF\xBF\xBE"),
       "error: text holds U+FFFE, which XML cannot carry"},
      {"stray byte", std::string("caf\xE9"), "error: text is not valid UTF-8"},
      {"overlong slash", std::string("\xC0\xAF"), "error: text is not valid UTF-8"},
      {"surrogate", std::string("\xED\xA0\x80"), "error: text is not valid UTF-8"},
      {"cut sequence", std::string("\xE6\x9D"), "error: text is not valid UTF-8"},
      {"NaN", std::nan(""), "error: a NaN or infinite number has no XML-RPC form"},
      {"infinity", HUGE_VAL, "error: a NaN or infinite number has no XML-RPC form"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(EncodeMethodCall(Call("m", {c.arg}))), c.want) << c.name;
  EXPECT_EQ(Text(EncodeMethodCall(Call("m\x1b", {}))),
            "error: text holds U+001B, which XML cannot carry");
}

// What a reader makes of a written text is the text itself.
TEST(EncodeMethodCall, TextReadsBackUnchanged) {
  for (std::string text : {"a<b&c>d", "]]>", "cr\r\nlf\n\rcr", "  spaced  ", "\t", "&amp;",
                           "Zürich 東京 \U0001F600", "<![CDATA[x]]>"}) {
    Result<std::string> doc = EncodeMethodCall(Call("m", {text}));
    ASSERT_TRUE(doc.ok()) << text;
    size_t from = doc->find("<value>"), to = doc->rfind("</value>") + 8;
    Result<XmlRpcMethodResponse> back =
        DecodeMethodResponse("<methodResponse><params><param>" + doc->substr(from, to - from) +
                             "</param></params></methodResponse>");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->params.at(0).values.at(0).string_value, text);
  }
}

TEST(DecodeMethodResponse, ReadsSupervisordsAnswers) {
  Result<XmlRpcMethodResponse> ok = DecodeMethodResponse(kSuccess);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->params.size(), 1u);
  ASSERT_EQ(ok->params[0].values.size(), 1u);  // the boolean itself is not read
  EXPECT_FALSE(ok->fault);

  Result<XmlRpcMethodResponse> fault = DecodeMethodResponse(kBadName);
  ASSERT_TRUE(fault.ok()) << fault.error().message();
  EXPECT_TRUE(fault->params.empty());
  ASSERT_TRUE(fault->fault && fault->fault->value.struct_value);
  const auto& members = fault->fault->value.struct_value->members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "faultCode");
  EXPECT_EQ(members[0].value.int_value, 10);
  EXPECT_EQ(members[1].name, "faultString");
  EXPECT_EQ(members[1].value.string_value, "BAD_NAME: nosuchprocess");
}

TEST(DecodeMethodResponse, ReadsNestedValuesAndSkipsTheRest) {
  Result<XmlRpcMethodResponse> r = DecodeMethodResponse(
      "<?xml version='1.0'?><!-- note --><methodResponse><extra/>"
      "<params><param><value><array><data>"
      "<value><int> +42\n</int></value>"
      "<value><double>-2.5e3</double><i4>7</i4><boolean>1</boolean></value>"
      "<value><string>a&amp;b<![CDATA[<c>]]>d<ignored>e</ignored>f</string></value>"
      "<value><struct><member><value><int>-9223372036854775808</int></value>"
      "<name>n</name></member></struct></value>"
      "</data></array></value></param></params>"
      "<params><param><value>untyped</value><value><string></string></value></param></params>"
      "</methodResponse>");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->params.size(), 2u);
  const XmlRpcRespValue& v = r->params[0].values.at(0);
  ASSERT_TRUE(v.array_value);
  const auto& data = v.array_value->data;
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].int_value, 42);
  EXPECT_EQ(data[1].double_value, -2500);
  EXPECT_EQ(data[1].int_value, 0);  // "i4" is not read
  EXPECT_EQ(data[2].string_value, "a&b<c>df");
  ASSERT_TRUE(data[3].struct_value);
  EXPECT_EQ(data[3].struct_value->members.at(0).name, "n");
  EXPECT_EQ(data[3].struct_value->members.at(0).value.int_value, INT64_MIN);
  EXPECT_EQ(r->params[1].values.size(), 2u);
}

TEST(DecodeMethodResponse, FailsOnWhatIsNoMethodResponse) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "XML syntax error at byte 0: No document element found"},
      {"not XML", "Service Unavailable", "XML syntax error at byte 19: No document element found"},
      {"cut short", "<methodResponse><params>",
       "XML syntax error at byte 23: Start-end tags mismatch"},
      {"other root", "<?xml version='1.0'?>\n<html><body>busy</body></html>",
       "expected element <methodResponse>, found <html>"},
      {"a call, not an answer", "<methodCall><methodName>m</methodName></methodCall>",
       "expected element <methodResponse>, found <methodCall>"},
      {"int not a number",
       "<methodResponse><params><param><value><int>ten</int></value></param></params>"
       "</methodResponse>",
       "<int> \"ten\" is not a 64-bit integer"},
      {"int too large",
       "<methodResponse><params><param><value><int>9223372036854775808</int></value></param>"
       "</params></methodResponse>",
       "<int> \"9223372036854775808\" is not a 64-bit integer"},
      {"empty int",
       "<methodResponse><params><param><value><int/></value></param></params>"
       "</methodResponse>",
       "<int> \"\" is not a 64-bit integer"},
      {"double not a number",
       "<methodResponse><params><param><value><double>1,5</double></value></param></params>"
       "</methodResponse>",
       "<double> \"1,5\" is not a number"},
      {"first bad number in document order",
       "<methodResponse><fault><value><int>x</int></value></fault><params><param><value>"
       "<int>y</int></value></param></params></methodResponse>",
       "<int> \"x\" is not a 64-bit integer"},
  };
  for (const Case& c : cases) {
    Result<XmlRpcMethodResponse> r = DecodeMethodResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(DecodeMethodResponse, RefusesNestingBeyondTheLimit) {
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<value><array><data>";
      close += "</data></array></value>";
    }
    return "<methodResponse><params><param>" + open + close + "</param></params></methodResponse>";
  };
  EXPECT_TRUE(DecodeMethodResponse(nested(100)).ok());
  Result<XmlRpcMethodResponse> deep = DecodeMethodResponse(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "values nested deeper than 200 levels");
}

TEST(DecodeFaultView, ReadsOnlyTheFaultsMembers) {
  Result<XmlRpcFaultView> fault = DecodeFaultView(kBadName);
  ASSERT_TRUE(fault.ok()) << fault.error().message();
  EXPECT_TRUE(fault->has_fault);
  ASSERT_EQ(fault->members.size(), 2u);
  EXPECT_EQ(fault->members[0].name, "faultCode");
  EXPECT_EQ(fault->members[0].int_value, 10);
  EXPECT_EQ(fault->members[1].string_value, "BAD_NAME: nosuchprocess");

  Result<XmlRpcFaultView> success = DecodeFaultView(kSuccess);
  ASSERT_TRUE(success.ok());
  EXPECT_FALSE(success->has_fault);

  // Numbers outside the fault are not read, so they cannot fail the view.
  Result<XmlRpcFaultView> bad_param = DecodeFaultView(
      "<methodResponse><params><param><value><int>x</int></value></param></params>"
      "</methodResponse>");
  ASSERT_TRUE(bad_param.ok());
  EXPECT_FALSE(bad_param->has_fault);

  // A code in an element other than <int> reads as 0; one in <int> must parse.
  Result<XmlRpcFaultView> i4 = DecodeFaultView(
      "<methodResponse><fault><value><struct><member><name>faultCode</name>"
      "<value><i4>10</i4></value></member></struct></value></fault></methodResponse>");
  ASSERT_TRUE(i4.ok());
  EXPECT_EQ(i4->members.at(0).int_value, 0);
  Result<XmlRpcFaultView> bad_code = DecodeFaultView(
      "<methodResponse><fault><value><struct><member><name>faultCode</name>"
      "<value><int>ten</int></value></member></struct></value></fault></methodResponse>");
  ASSERT_FALSE(bad_code.ok());
  EXPECT_EQ(bad_code.error().message(), "<int> \"ten\" is not a 64-bit integer");

  Result<XmlRpcFaultView> other_root = DecodeFaultView("<fault/>");
  ASSERT_FALSE(other_root.ok());
  EXPECT_EQ(other_root.error().message(), "expected element <methodResponse>, found <fault>");
}

}  // namespace
}  // namespace mapkeeper
