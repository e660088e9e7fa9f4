/*
 * Covers the key file from its text to the lookup of a key. ParseQueryKeys turns lines of a key
 * and a name into a list or an error with a line number, QueryKeys answers which name belongs to a
 * key, and QueryKeys::Read joins the two for a file on disk. The errors are compared whole, which
 * also shows that they do not quote a key.
 */
#include "gateway/query_keys.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

TEST(ParseQueryKeys, KeysAndNamesCommentsAndBlankLines) {
  // The second entry has blanks in front, two tabs before its name, and blanks and a carriage
  // return after it. All of that is trimmed, while the double space inside the name stays.
  Result<std::vector<QueryKey>> keys = ParseQueryKeys(
      "# key name\n"
      "\n"
      "0123456789abcdef alice\n"
      "  A-B.C_D~0123456789\t\tthe team's  laptop  \r\n"
      "   # indented comment\n"
      "fedcba9876543210 bob");  // no line feed at the end
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // Six lines give three keys, since the blank line and both comments add none. The assertion also
  // guards the indexing below.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].key, "0123456789abcdef");
  EXPECT_EQ((*keys)[0].name, "alice");
  EXPECT_EQ((*keys)[1].key, "A-B.C_D~0123456789");
  EXPECT_EQ((*keys)[1].name, "the team's  laptop");
  EXPECT_EQ((*keys)[2].name, "bob");
}

TEST(ParseQueryKeys, RefusesWhatCannotServeAsAKeyQuotingNone) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0123456789abcdef\n", "line 1: a key needs a name after it"},
      {"# keys\n0123456789abcdef   \n", "line 2: a key needs a name after it"},
      {"0123456789abcde alice\n", "line 1: the key is shorter than 16 characters"},
      {"0123456789abcdef/ alice\n",
       "line 1: the key holds a character other than a letter, a digit or -._~"},
      {"0123456789abcdé alice\n",
       "line 1: the key holds a character other than a letter, a digit or -._~"},
      {"0123456789abcdef alice\n\n0123456789abcdef bob\n", "line 3: the key of line 1 again"},
      {"", "no key in the file"},
      {"# only a comment\n\n", "no key in the file"},
  };
  for (const Case& c : cases) {
    Result<std::vector<QueryKey>> keys = ParseQueryKeys(c.text);
    ASSERT_FALSE(keys.ok()) << c.text;
    EXPECT_EQ(keys.error().message(), c.error) << c.text;
  }
}

TEST(QueryKeys, NamesOnlyAWholeKnownKey) {
  QueryKeys keys(std::vector<QueryKey>{{"0123456789abcdef", "alice"}, {"fedcba9876543210", "bob"}});
  struct Case {
    const char* key;
    const char* name;  // null for none
  };
  // The near misses are one character short, one too many, and the right letters in the wrong
  // case. A key's name is no key either.
  const Case cases[] = {
      {"0123456789abcdef", "alice"},
      {"fedcba9876543210", "bob"},
      {"0123456789abcde", nullptr},
      {"0123456789abcdef0", nullptr},
      {"0123456789ABCDEF", nullptr},
      {"", nullptr},
      {"alice", nullptr},
  };
  for (const Case& c : cases) {
    const std::string* name = keys.NameOf(c.key);
    ASSERT_EQ(name != nullptr, c.name != nullptr) << c.key;
    if (name) {
      EXPECT_EQ(*name, c.name) << c.key;
    }
  }
}

TEST(QueryKeys, ReadTellsTheSettingAndQuotesNoKey) {
  testing::TempDir dir;
  dir.Write("keys", "0123456789abcdef alice\n");
  dir.Write("short", "# keys\nsecret-but-short alice\n0123 bob\n");
  Result<std::unique_ptr<QueryKeys>> keys = QueryKeys::Read(dir.Join("keys"), DefaultFileSystem());
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_NE((*keys)->NameOf("0123456789abcdef"), nullptr);

  Result<std::unique_ptr<QueryKeys>> missing =
      QueryKeys::Read(dir.Join("missing"), DefaultFileSystem());
  ASSERT_FALSE(missing.ok());
  // The message starts with the setting's name, so that whoever starts the program learns which
  // setting to look at.
  EXPECT_EQ(missing.error().message(),
            "QUERY_KEYS_FILE: open " + dir.Join("missing") + ": No such file or directory");
  Result<std::unique_ptr<QueryKeys>> bad = QueryKeys::Read(dir.Join("short"), DefaultFileSystem());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "QUERY_KEYS_FILE: line 3: the key is shorter than 16 characters");
}

}  // namespace
}  // namespace mapkeeper
