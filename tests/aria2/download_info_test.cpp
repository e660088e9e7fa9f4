/*
 * Checks how one aria2 status object becomes a DownloadInfo, how the record is written back as
 * JSON, and how its name is filled in. Each test runs a table of JSON texts through the same path:
 * Read wraps the text in an RPC reply and decodes it, and Decode unwraps the result for cases that
 * must succeed. The record then goes to Written for comparison as text, or to
 * FillNameFromFirstFile. The failure table calls Read directly, because there the error message is
 * the expected outcome.
 */
#include "aria2/download_info.h"

#include <gtest/gtest.h>

#include "aria2/rpc_message.h"

namespace mapkeeper {
namespace {

// One status object read as the result of a reply.
Result<DownloadInfo> Read(const std::string& text) {
  RpcReader reader;
  // The text is pasted in unquoted, so it must be a complete JSON value: {"gid":"g"} becomes
  // {"id":1,"result":{"gid":"g"}}.
  Result<RpcResponse> reply = reader.Decode(R"({"id":1,"result":)" + text + "}");
  if (!reply.ok()) return reply.error();
  return reply->result.ReadDownload();
}

// For texts that must be readable. A failure is recorded without ending the test, and an empty
// record is returned so that the remaining cases still run.
DownloadInfo Decode(const std::string& text) {
  Result<DownloadInfo> d = Read(text);
  EXPECT_TRUE(d.ok()) << text << ": " << d.error().message();
  return d.ok() ? *d : DownloadInfo{};
}

std::string Written(const DownloadInfo& d) {
  JsonWriter out;
  d.WriteJson(out);
  return out.Release();
}

// aria2's status objects, as sent: sorted keys, "\/" for "/", numbers as
// text, many keys the record does not keep.
TEST(DownloadInfo, KeepsAria2sTextsAndWritesThemBackInOrder) {
  struct Case {
    std::string aria2;
    std::string want;
  };
  // Keys are matched without regard to case: "GID" in the last case fills gid. Absent text fields
  // are written as "", except the two error keys, which are left out.
  const Case cases[] = {
      // Completed: errorCode "0" is kept, the empty errorMessage left out.
      {R"({"bitfield":"80","completedLength":"1234","connections":"0","dir":"\/downloads","downloadSpeed":"0",)"
       R"("errorCode":"0","errorMessage":"","files":[{"completedLength":"1234","index":"1","length":"1234",)"
       R"("path":"\/downloads\/small.bin","selected":"true","uris":[]}],"gid":"20944f263eb1704f",)"
       R"("numPieces":"1","pieceLength":"1048576","status":"complete","totalLength":"1234",)"
       R"("uploadLength":"0","uploadSpeed":"0"})",
       R"({"gid":"20944f263eb1704f","status":"complete","name":"","totalLength":"1234",)"
       R"("completedLength":"1234","downloadSpeed":"0","uploadSpeed":"0","connections":"0",)"
       R"("dir":"/downloads","files":[{"path":"/downloads/small.bin","length":"1234"}],"errorCode":"0"})"},
      // Failed: both error keys.
      {R"({"errorCode":"3","errorMessage":"Resource not found","files":[{"length":"0","path":""}],)"
       R"("gid":"a6c4b335924d1f19","status":"error"})",
       R"({"gid":"a6c4b335924d1f19","status":"error","name":"","totalLength":"","completedLength":"",)"
       R"("downloadSpeed":"","uploadSpeed":"","connections":"","dir":"","files":[{"path":"","length":"0"}],)"
       R"("errorCode":"3","errorMessage":"Resource not found"})"},
      // No files key, or null: "files" written as null; an empty list stays one.
      {R"({"gid":"g","status":"active"})",
       R"({"gid":"g","status":"active","name":"","totalLength":"","completedLength":"","downloadSpeed":"",)"
       R"("uploadSpeed":"","connections":"","dir":"","files":null})"},
      {R"({"gid":"g","files":null,"name":"x"})",
       R"({"gid":"g","status":"","name":"x","totalLength":"","completedLength":"","downloadSpeed":"",)"
       R"("uploadSpeed":"","connections":"","dir":"","files":null})"},
      {R"({"GID":"g","files":[]})",
       R"({"gid":"g","status":"","name":"","totalLength":"","completedLength":"","downloadSpeed":"",)"
       R"("uploadSpeed":"","connections":"","dir":"","files":[]})"},
  };
  // The whole text is compared, so a changed key order or an extra key fails too.
  for (const Case& c : cases) EXPECT_EQ(Written(Decode(c.aria2)), c.want) << c.aria2;
}

TEST(DownloadInfo, WrongKindFailsTheWholeRecord) {
  struct Case {
    std::string aria2;
    std::string error;
  };
  // The message names the record's own key, so "GID":true is reported as "gid". A value that is
  // itself of the wrong kind, such as the list element "/a", has no key and is reported as "".
  const Case cases[] = {
      {R"({"gid":"g","totalLength":200000000})",
       R"(cannot read number into "totalLength" of type string)"},
      {R"({"gid":"g","files":{"path":"/a"}})", R"(cannot read object into "files" of type list)"},
      {R"({"gid":"g","files":[{"path":"/a","length":5}]})",
       R"(cannot read number into "length" of type string)"},
      {R"({"gid":"g","files":["/a"]})", R"(cannot read string into "" of type object)"},
      {R"({"GID":true})", R"(cannot read boolean into "gid" of type string)"},
      {R"(["g"])", R"(cannot read array into "" of type object)"},
  };
  for (const Case& c : cases) {
    Result<DownloadInfo> d = Read(c.aria2);
    // Must stop the test here, since the next line reads an error that exists only on failure.
    ASSERT_FALSE(d.ok()) << c.aria2;
    EXPECT_EQ(d.error().message(), c.error) << c.aria2;
  }
}

TEST(DownloadInfo, NameComesFromTheFirstFilesLastPathElement) {
  struct Case {
    std::string aria2;
    std::string name;
  };
  // Trailing slashes are dropped first, so "/downloads/dir//" gives "dir", while a path of slashes
  // alone gives "/". An empty first path gives an empty name; the second file is not tried. A name
  // already present wins over the files.
  const Case cases[] = {
      {R"({"files":[{"path":"/downloads/large.bin"},{"path":"/downloads/other.bin"}]})",
       "large.bin"},
      {R"({"files":[{"path":"/downloads/dir//"}]})", "dir"},
      {R"({"files":[{"path":"///"}]})", "/"},
      {R"({"files":[{"path":"plain.osm.pbf"}]})", "plain.osm.pbf"},
      {R"({"files":[{"path":"C:\\dl\\a.bin"}]})", "C:\\dl\\a.bin"},  // only "/" separates
      {R"({"files":[{"path":""},{"path":"/downloads/b.bin"}]})", ""},
      {R"({"files":[]})", ""},
      {R"({})", ""},
      {R"({"name":"kept","files":[{"path":"/downloads/a.bin"}]})", "kept"},
  };
  for (const Case& c : cases) {
    DownloadInfo d = Decode(c.aria2);
    // Decoding alone leaves the name empty, so it has to be filled in by this call.
    d.FillNameFromFirstFile();
    EXPECT_EQ(d.name, c.name) << c.aria2;
  }
}

}  // namespace
}  // namespace mapkeeper
