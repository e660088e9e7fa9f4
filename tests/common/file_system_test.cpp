#include "common/file_system.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::TempDir;

TEST(ReadTail, GivesTheLastBytesAndWhetherTheyAreAll) {
  struct Case {
    const char* content;
    size_t max_bytes;
    const char* tail;
    bool whole;
  };
  const Case cases[] = {
      {"", 10, "", true},          {"abc", 10, "abc", true}, {"abc", 3, "abc", true},
      {"abcdef", 3, "def", false}, {"abcdef", 0, "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Result<FileTail> tail = DefaultFileSystem()->ReadTail(dir.Write("f", c.content), c.max_bytes);
    ASSERT_TRUE(tail.ok()) << tail.error().message();
    EXPECT_EQ(tail->content, c.tail) << c.content << " " << c.max_bytes;
    EXPECT_EQ(tail->whole, c.whole) << c.content << " " << c.max_bytes;
  }
}

TEST(ReadTail, OnlyRegularFiles) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  Result<FileTail> missing = fs->ReadTail(dir.Join("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(kErrNotExist));

  Result<FileTail> directory = fs->ReadTail(dir.path(), 10);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": Is a directory");

  // A FIFO without a writer: opening it must not wait for one.
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  Result<FileTail> fifo = fs->ReadTail(dir.Join("fifo"), 10);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "read " + dir.Join("fifo") + ": Invalid argument");

  std::filesystem::create_symlink(dir.Write("target", "linked"), dir.Join("link"));
  Result<FileTail> link = fs->ReadTail(dir.Join("link"), 3);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->content, "ked");
}

}  // namespace
}  // namespace mapkeeper
