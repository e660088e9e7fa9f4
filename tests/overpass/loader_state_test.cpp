#include "overpass/loader_state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::TempDir;

LoaderState Importing() {
  return LoaderState{.phase = LoaderPhase::kImporting,
                     .since = 1765860000,
                     .asked = ExtractIdentity{.region = "monaco",
                                              .url = "file:///downloads/monaco-latest.osm.pbf",
                                              .size = 654321,
                                              .mtime = 1765850000},
                     .served = ExtractIdentity{.region = "andorra",
                                               .url = "file:///downloads/andorra.osm.pbf",
                                               .size = 1000,
                                               .mtime = 1765000000},
                     .bytes_read = 123456,
                     .bytes_total = 654321,
                     .data_timestamp = "2026-12-15T21:21:02Z",
                     .error = "",
                     .rejected = std::nullopt,
                     .rejected_conf_stamp = 0};
}

TEST(LoaderState, ReadsBackWhatIsWritten) {
  LoaderState failed = Importing();
  failed.phase = LoaderPhase::kFailed;
  failed.error = "the importer stopped with status 1";
  failed.rejected = failed.asked;
  failed.rejected_conf_stamp = 1765860000123456789;
  LoaderState waiting;
  LoaderState following{.phase = LoaderPhase::kServing, .since = 9};
  following.areas_timestamp = "2026-12-16T20:21:02Z";
  following.replication = ReplicationStatus{.base_url = "http://127.0.0.1/e/t-updates/",
                                            .sequence = 4001,
                                            .timestamp = "2026-12-16T20:21:02Z",
                                            .upstream_sequence = 4003,
                                            .upstream_timestamp = "2026-12-18T20:21:02Z",
                                            .health = ReplicationHealth::kStopped,
                                            .error = "the updates directory went back",
                                            .last_applied = 1765860000,
                                            .next_check = 1765863600};
  for (const LoaderState& state : {Importing(), failed, waiting, following}) {
    Result<LoaderState> read = ParseLoaderState(FormatLoaderState(state));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, state) << FormatLoaderState(state);
  }
}

TEST(LoaderState, FormatIsTheDocumentedOne) {
  EXPECT_EQ(FormatLoaderState(LoaderState{.phase = LoaderPhase::kServing, .since = 7}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"phase\": \"serving\",\n"
            "  \"since\": 7,\n"
            "  \"asked\": null,\n"
            "  \"served\": null,\n"
            "  \"bytes_read\": 0,\n"
            "  \"bytes_total\": 0,\n"
            "  \"data_timestamp\": \"\",\n"
            "  \"error\": \"\",\n"
            "  \"rejected\": null,\n"
            "  \"rejected_conf_stamp\": 0,\n"
            "  \"areas_timestamp\": \"\",\n"
            "  \"replication\": null\n"
            "}\n");
}

TEST(LoaderState, RefusesWhatItCannotRead) {
  const std::string whole = FormatLoaderState(Importing());
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"cut short", whole.substr(0, whole.size() / 2), ""},
      {"not an object", "[1]", ""},
      {"no version", R"({"phase":"serving"})", "no version"},
      {"newer version", R"({"version":2,"phase":"serving"})", "version 2 is newer than 1"},
      {"unknown phase", R"({"version":1,"phase":"resting"})", "unknown phase \"resting\""},
      {"wrong kind", R"({"version":1,"phase":"serving","since":"today"})", ""},
      {"wrong kind inside", R"({"version":1,"phase":"serving","served":{"size":"big"}})", ""},
      {"unknown replication state",
       R"({"version":1,"phase":"serving","replication":{"state":"late"}})",
       "unknown replication state \"late\""},
      {"replication not an object", R"({"version":1,"phase":"serving","replication":4})", ""},
  };
  for (const Case& c : cases) {
    Result<LoaderState> read = ParseLoaderState(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
}

TEST(LoaderState, KeysItDoesNotKnowAreIgnored) {
  Result<LoaderState> read =
      ParseLoaderState(R"({"version":1,"phase":"serving","areas":{"sequence":4}})");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->phase, LoaderPhase::kServing);
}

TEST(LoaderState, ReadFromTheDatabaseDirectory) {
  TempDir dir;
  EXPECT_FALSE(ReadLoaderState(DefaultFileSystem(), dir.path()));  // missing
  dir.Write("loader-state.json", "{\"version\":1,");
  EXPECT_FALSE(ReadLoaderState(DefaultFileSystem(), dir.path()));  // malformed
  dir.Write("loader-state.json", std::string(70 << 10, ' ') + FormatLoaderState(Importing()));
  EXPECT_FALSE(ReadLoaderState(DefaultFileSystem(), dir.path()));  // too large to be ours
  dir.Write("loader-state.json", FormatLoaderState(Importing()));
  std::optional<LoaderState> read = ReadLoaderState(DefaultFileSystem(), dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Importing());
}

}  // namespace
}  // namespace mapkeeper
