#include "overpass/log_tail.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  std::string tail;
  bool whole;
  Lines want;
};

TEST(LogTailLines, SplitsAtLineFeedsOnly) {
  const Case cases[] = {
      {"empty file", "", true, {""}},
      {"final line feed", "a\nb\n", true, {"a", "b", ""}},
      {"no final line feed", "a\nb", true, {"a", "b"}},
      {"empty line inside", "a\n\nb", true, {"a", "", "b"}},
      {"CRLF keeps its CR", "a\r\nb\r\n", true, {"a\r", "b\r", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTailLines(c.tail, c.whole, 100, 2000), c.want) << c.name;
}

TEST(LogTailLines, ProgressLineShowsItsLastState) {
  const Case cases[] = {
      {"states", "[ 1%]\r[ 2%]\r[ 3%]", true, {"[ 3%]"}},
      {"states, the last one ended by CR", "[ 1%]\r[ 2%]\r", true, {"[ 2%]\r"}},
      {"states then CRLF", "start\n10%\r20%\r\nend", true, {"start", "20%\r", "end"}},
      {"CR at the start", "\rdone\n", true, {"done", ""}},
      {"CR followed by CR", "a\r\rb", true, {"b"}},
      {"only CRs after the text", "x\r\r", true, {"x\r\r"}},
      {"lone CR", "\r", true, {"\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTailLines(c.tail, c.whole, 100, 2000), c.want) << c.name;
}

TEST(LogTailLines, FirstLineOfACutTail) {
  const Case cases[] = {
      {"partial line dropped", "ne 1\nline 2\n", false, {"line 2", ""}},
      {"the only line is kept", "tial only", false, {"tial only"}},
      {"complete last state kept", "5%\r[ 6%]\nnext", false, {"[ 6%]", "next"}},
      {"CR only at its end: dropped", "5%\r\nnext", false, {"next"}},
      {"split character dropped",
       "\xA9"
       "abc",
       false,
       {"abc"}},
      {"whole file keeps its first line", "line 1\nline 2", true, {"line 1", "line 2"}},
      {"whole file keeps a leading continuation byte", "\xA9", true, {"\xA9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTailLines(c.tail, c.whole, 100, 2000), c.want) << c.name;
}

TEST(LogTailLines, CutsLongLinesBetweenCharacters) {
  const Case cases[] = {
      {"ASCII", "abcdefgh", true, {"abcd"}},
      {"exactly the limit", "abcd", true, {"abcd"}},
      {"two-byte character across the limit", "abc\xC3\xA9", true, {"abc"}},
      {"three-byte character across the limit", "ab\xE2\x82\xAC", true, {"ab"}},
      {"character ending at the limit",
       "a\xE2\x82\xAC"
       "b",
       true,
       {"a\xE2\x82\xAC"}},
      {"last state is cut, not the line", "0%\r100% done", true, {"100%"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTailLines(c.tail, c.whole, 100, 4), c.want) << c.name;
}

TEST(LogTailLines, KeepsTheLastLines) {
  EXPECT_EQ(LogTailLines("a\nb\nc\n", true, 2, 2000), (Lines{"c", ""}));
  EXPECT_EQ(LogTailLines("a\nb\nc", false, 2, 2000), (Lines{"b", "c"}));
  EXPECT_EQ(LogTailLines("a\nb", false, 5, 2000), (Lines{"b"}));
}

}  // namespace
}  // namespace mapkeeper
