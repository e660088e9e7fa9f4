/*
 * Pins the JSON text exchanged with aria2 in both directions. A request is encoded to one line of
 * exact bytes; a reply goes through a reader that checks its outer fields and keeps the result as
 * JSON text. That result is turned into a GID, a download or a list of downloads in a later step,
 * so a wrong shape there is an error of the read and not of the decoding.
 */
#include "aria2/rpc_message.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(RpcRequest, EncodesOneObjectAndALineFeed) {
  RpcRequest bare{1, "aria2.tellActive", Json::array()};
  EXPECT_EQ(bare.Encode(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.tellActive\",\"params\":[]}\n");

  RpcRequest add{7, "aria2.addUri",
                 Json::array({"token:s3cret", Json::array({"http://h/a?x=1&y=2"}),
                              Json::object({{"all-proxy", "http://p:3128"}})})};
  EXPECT_EQ(
      add.Encode(),
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"aria2.addUri\",\"params\":[\"token:s3cret\","
      "[\"http://h/a?x=1\\u0026y=2\"],{\"all-proxy\":\"http://p:3128\"}]}\n");
}

TEST(RpcResponse, DecodesRepliesAndNotifications) {
  struct Case {
    std::string payload;
    int64_t id;
    std::string result;
    bool has_error;
    int64_t code;
    std::string message;
  };
  // A missing or null id reads as 0, as in the notification and the "Parse error." reply. A
  // missing or null result reads as empty text, and a null error as no error. Unknown keys are
  // ignored, and a bare "null" decodes to a response with nothing set.
  const Case cases[] = {
      {R"({"id":6,"jsonrpc":"2.0","result":"a6c4b335924d1f19"})", 6, R"("a6c4b335924d1f19")", false,
       0, ""},
      // The result as parsed, with aria2's "\/" read as "/".
      {R"({"id":8,"result":[{"dir":"\/downloads","n":"1"}]})", 8,
       R"([{"dir":"/downloads","n":"1"}])", false, 0, ""},
      {R"({"id":14,"error":{"code":1,"message":"GID#4e cannot be paused now"}})", 14, "", true, 1,
       "GID#4e cannot be paused now"},
      // An error object wins; the result is still read.
      {R"({"id":3,"result":"OK","error":{"code":1,"message":"m"}})", 3, R"("OK")", true, 1, "m"},
      {R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart","params":[{"gid":"2094"}]})", 0, "",
       false, 0, ""},
      {R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})", 0, "",
       true, -32700, "Parse error."},
      {R"({"ID":5,"Result":true,"extra":[1]})", 5, "true", false, 0, ""},  // keys in any case
      {R"({"id":9,"result":null,"error":null})", 9, "", false, 0, ""},
      {R"({"id":2})", 2, "", false, 0, ""},
      {"null", 0, "", false, 0, ""},
  };
  // One reader takes the cases in turn, so anything left over from an earlier payload would show
  // in a later one.
  RpcReader reader;
  for (const Case& c : cases) {
    Result<RpcResponse> r = reader.Decode(c.payload);
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
    EXPECT_EQ(r->id, c.id) << c.payload;
    EXPECT_EQ(r->result.Text(), c.result) << c.payload;
    EXPECT_EQ(r->result.empty(), c.result.empty()) << c.payload;
    // Must be an ASSERT: the lines below dereference the error.
    ASSERT_EQ(r->error.has_value(), c.has_error) << c.payload;
    if (!c.has_error) continue;
    EXPECT_EQ(r->error->code, c.code) << c.payload;
    EXPECT_EQ(r->error->message, c.message) << c.payload;
  }
}

TEST(RpcResponse, RejectsWhatIsNotAReply) {
  struct Case {
    std::string payload;
    std::string error;  // empty: any parse error
  };
  // The first five payloads are broken JSON or text, where the wording of the parser is left open.
  // The others are valid JSON of the wrong type, and the message names what was found and the
  // field it was meant for. 9223372036854775808 is 2^63, one more than an int64 holds.
  const Case cases[] = {
      {"this is not json", ""},
      {"", ""},
      {R"({"id":1,"result":[1,2,]})", ""},
      {R"({"id":1,"result":"ok"} trailing)", ""},
      {std::string("{\"id\":1,\"result\":\"\xff\"}"), ""},  // not UTF-8
      {"[]", "cannot read array as a reply object"},
      {"[1,2]", "cannot read array as a reply object"},
      {R"("text")", "cannot read string as a reply object"},
      {R"({"id":"45","result":[]})", R"(cannot read string into "id" of type int64)"},
      {R"({"id":1.5})", R"(cannot read number into "id" of type int64)"},
      {R"({"id":9223372036854775808})", R"(cannot read number into "id" of type int64)"},
      {R"({"id":1,"error":"Unauthorized"})", R"(cannot read string into "error" of type object)"},
      {R"({"id":1,"error":{"code":"1"}})", R"(cannot read string into "code" of type int64)"},
      {R"({"id":1,"jsonrpc":2})", R"(cannot read number into "jsonrpc" of type string)"},
  };
  RpcReader reader;
  for (const Case& c : cases) {
    Result<RpcResponse> r = reader.Decode(c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.payload;
    }
  }
}

// A result outlives the reader's next message: each keeps its own parse.
TEST(RpcResponse, ResultsOutliveLaterMessages) {
  RpcReader reader;
  Result<RpcResponse> first = reader.Decode(R"({"id":1,"result":"2089b05ecca3d829"})");
  Result<RpcResponse> second = reader.Decode(R"({"id":2,"result":[{"gid":"a"},{"gid":"b"}]})");
  ASSERT_TRUE(first.ok() && second.ok());
  // Read only after the second Decode, so a result that pointed into a buffer reused by the reader
  // would give the wrong GID here.
  EXPECT_EQ(*first->result.ReadGid(), "2089b05ecca3d829");
  EXPECT_EQ(second->result.ReadDownloads()->at(1).gid, "b");
}

TEST(RpcResult, ReadsEachShapeOrSaysWhyNot) {
  RpcReader reader;
  // Wraps the text as the result of a reply and returns that result by value, so it outlives the
  // temporary response. The text must be valid JSON, as the decoded reply is dereferenced
  // unchecked.
  auto result = [&](const std::string& json) {
    return reader.Decode(R"({"id":1,"result":)" + json + "}")->result;
  };
  // A result that was never set reads like empty JSON text.
  EXPECT_EQ(RpcResult().ReadGid().error().message(), "unexpected end of JSON input");
  EXPECT_EQ(RpcResult().ReadDownloads().error().message(), "unexpected end of JSON input");
  EXPECT_EQ(result("5").ReadGid().error().message(), "cannot read number as a GID");
  EXPECT_EQ(result("{}").ReadDownloads().error().message(),
            "cannot read object as a list of downloads");
  // The quotes are empty because the bad value is a list element and has no key.
  EXPECT_EQ(result("[1]").ReadDownloads().error().message(),
            R"(cannot read number into "" of type object)");
  EXPECT_EQ(result("[]").ReadDownloads()->size(), 0u);
  EXPECT_EQ(result(R"({"gid":"g"})").ReadDownload()->gid, "g");
}

}  // namespace
}  // namespace mapkeeper
