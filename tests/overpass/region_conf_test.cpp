/*
 * Checks the reading and writing of shell-style settings: splitting text into lines, parsing
 * NAME=value assignments into a map, and quoting a value for such a line. The tests feed fixed
 * strings to three free functions, and the last one passes the writer's output back to the parser.
 */
#include "overpass/region_conf.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(SplitLines, SplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},  // only one CR before an LF is dropped
      {"\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

TEST(ParseShellVars, ReadsAssignmentsAsAShellWould) {
  struct Case {
    std::string text;
    Vars vars;
  };
  // Of two assignments to one name the later wins. Quotes are stripped only as a matching pair, so
  // a value that is a single quote character stays as it is.
  const Case cases[] = {
      {"A=\"x\"\nB='y'\nC=z\n", {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
      {"  # comment\n\t A = \" spaced \" \t\nno equals sign\n\n", {{"A", " spaced "}}},
      {"A=1\r\nA=2\r\n", {{"A", "2"}}},
      {R"(N="a\"b\$c\`d\\e\nf")", {{"N", R"(a"b$c`d\e\nf)"}}},
      {R"(N='a\"b')", {{"N", R"(a\"b)"}}},  // single quotes keep backslashes
      {"N=\"\nM='\nE=\"\"", {{"N", "\""}, {"M", "'"}, {"E", ""}}},
      {"N=\"a'", {{"N", "\"a'"}}},
      {"export A=1", {{"export A", "1"}}},
      {"A=b=c", {{"A", "b=c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseShellVars(c.text), c.vars) << c.text;
}

TEST(ShellAssignment, EscapesWhatIsSpecialInDoubleQuotes) {
  EXPECT_EQ(shellAssignment("N", ""), "N=\"\"\n");
  EXPECT_EQ(shellAssignment("N", "德国 Germany"), "N=\"德国 Germany\"\n");
  const std::string tricky = R"(a"b$(rm -rf /)`c`\d'e)";
  std::string line = shellAssignment("N", tricky);
  EXPECT_EQ(line, "N=\"a\\\"b\\$(rm -rf /)\\`c\\`\\\\d'e\"\n");
  // Reading the written line back must give the very same value, so escaping and unescaping have
  // to change together.
  EXPECT_EQ(parseShellVars(line), (Vars{{"N", tricky}}));
}

}  // namespace
}  // namespace mapkeeper
