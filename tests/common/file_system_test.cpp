#include "common/file_system.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::SmallDisk;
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
    Result<FileTail> tail =
        DefaultFileSystem()->ReadTail(dir.Write("f", c.content), c.max_bytes, Links::kRefuse);
    ASSERT_TRUE(tail.ok()) << tail.error().message();
    EXPECT_EQ(tail->content, c.tail) << c.content << " " << c.max_bytes;
    EXPECT_EQ(tail->whole, c.whole) << c.content << " " << c.max_bytes;
  }
}

// Both reads take regular files only, and never wait on a FIFO without a
// writer; a link at the end of the path is followed only when asked.
TEST(FileSystem, ReadsOnlyRegularFilesAndLinksWhenAsked) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  dir.Write("target", "linked");
  std::filesystem::create_symlink(dir.Join("target"), dir.Join("link"));
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const std::string loop = ": Too many levels of symbolic links";
  struct Case {
    std::string path;
    std::string content_or_error;  // the content read, or the error's text
    bool follow_ok;                // whether ReadTail with kFollow reads it
  };
  const Case cases[] = {
      {dir.Join("target"), "linked", true},
      {dir.Join("missing"), "open " + dir.Join("missing") + ": No such file or directory", false},
      {dir.path(), "read " + dir.path() + ": Is a directory", false},
      {dir.Join("fifo"), "read " + dir.Join("fifo") + ": Invalid argument", false},
      {dir.Join("link"), "open " + dir.Join("link") + loop, true},
  };
  for (const Case& c : cases) {
    Result<std::string> whole = fs->ReadFile(c.path);
    EXPECT_EQ(whole.ok() ? *whole : whole.error().message(), c.content_or_error) << c.path;
    Result<FileTail> refused = fs->ReadTail(c.path, 3, Links::kRefuse);
    EXPECT_EQ(refused.ok() ? refused->content : refused.error().message(),
              whole.ok() ? "ked" : c.content_or_error)
        << c.path;
    Result<FileTail> followed = fs->ReadTail(c.path, 3, Links::kFollow);
    EXPECT_EQ(followed.ok() ? followed->content : "", c.follow_ok ? "ked" : "") << c.path;
  }
  EXPECT_TRUE(fs->ReadFile(dir.Join("missing")).error().Is(kErrNotExist));
}

// The space left on a file system of 1 MiB, before and after half of it is
// written; a missing path is an error that says so.
TEST(FileSystem, FreeSpaceIsWhatIsLeftOnTheDisk) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  FileSystem* fs = DefaultFileSystem();
  EXPECT_EQ(fs->FreeSpace(disk.path()).value(), 1 << 20);
  ASSERT_TRUE(fs->WriteFile(disk.Join("half"), std::string(512 << 10, 'x'), 0644).ok());
  EXPECT_EQ(fs->FreeSpace(disk.Join("half")).value(), 512 << 10);
  Result<int64_t> missing = fs->FreeSpace(disk.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "statvfs " + disk.Join("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace mapkeeper
