/*
 * Tests the rules by which a database follows a stream of published changes, all of them without a
 * network. A replication point, a sequence number with a time, is the value they share: it is
 * parsed from a server's state text or an extract's header, stored in a record, and compared to
 * choose the next changes. Further tests cover which streams are refused, how points are checked,
 * how much room a change may take, how the first point is searched for and how long to wait after
 * failures. Many of the checks return a text that is empty when nothing is wrong.
 */
#include "loader/update_plan.h"

#include <limits>
#include <map>

#include "common/time_text.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(UpdatePlanTest, ReadsPointsAsServersWriteThem) {
  struct Case {
    std::string text;
    std::string error;  // "" when it parses
    ReplicationPoint point;
  };
  // The line with # and the carriage returns are skipped, a backslash before a colon is dropped,
  // and the two keys may come in either order. With both missing, as in the HTML page, the
  // sequence number is the one reported.
  const Case cases[] = {
      {"#Tue Dec 15 20:21:02 UTC 2026\r\nsequenceNumber=4002\r\ntimestamp=2026-12-15T20\\:21\\:02Z\r\n",
       "", {4002, "2026-12-15T20:21:02Z"}},
      {"timestamp=2026-12-15T20:21:02Z\nsequenceNumber=0\n", "", {0, "2026-12-15T20:21:02Z"}},
      {"timestamp=2026-12-15T20\\:21\\:02Z\n", "no sequenceNumber", {}},
      {"sequenceNumber=12\n", "no timestamp", {}},
      {"sequenceNumber=-1\ntimestamp=2026-12-15T20:21:02Z\n", "sequenceNumber is not a number: -1", {}},
      {"sequenceNumber=4x\ntimestamp=2026-12-15T20:21:02Z\n", "sequenceNumber is not a number: 4x", {}},
      {"sequenceNumber=4\ntimestamp=2026-12-15 20:21:02\n",
       "timestamp is not a UTC time: 2026-12-15 20:21:02", {}},
      {"<html>404</html>", "no sequenceNumber", {}},
  };
  for (const Case& c : cases) {
    Result<ReplicationPoint> p = ParsePoint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
      EXPECT_EQ(*p, c.point);
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

// The number is padded to nine digits and cut into threes: 3999 becomes 000003999 and then
// 000/003/999. The step to 4000 therefore changes the directory as well as the file.
TEST(UpdatePlanTest, LaysSequencesOutInThreeLevels) {
  EXPECT_EQ(SequencePath(0), "000/000/000");
  EXPECT_EQ(SequencePath(3999), "000/003/999");
  EXPECT_EQ(SequencePath(4000), "000/004/000");
  EXPECT_EQ(SequencePath(123456789), "123/456/789");
  // A slash is added only when the base has none at its end, so both spellings of a directory give
  // the same kind of URL.
  EXPECT_EQ(ReplicationUrl("http://h/e/t-updates", "state.txt"), "http://h/e/t-updates/state.txt");
  EXPECT_EQ(ReplicationUrl("http://h/e/t-updates/", SequencePath(4000) + ".osc.gz"),
            "http://h/e/t-updates/000/004/000.osc.gz");
  // A slash at the end makes no difference to which directory is meant.
  EXPECT_TRUE(SameDirectory("http://h/t-updates", "http://h/t-updates/"));
  EXPECT_FALSE(SameDirectory("http://h/t-updates", "http://h/u-updates/"));
}

TEST(UpdatePlanTest, RecordRoundTripsAndRefusesWhatIsIncomplete) {
  const ReplicationRecord record{"http://h/e/t-updates/", {3999, "2026-12-10T20:21:02Z"}};
  EXPECT_EQ(FormatRecord(record),
            "base_url=http://h/e/t-updates/\nsequence=3999\ntimestamp=2026-12-10T20:21:02Z\n");
  // The record has to survive being written and read back, or an update would go on from the wrong
  // change.
  EXPECT_EQ(ParseRecord(FormatRecord(record)), record);
  // Refused as a whole when a field is absent or the sequence is no number. A half-read record
  // would give a wrong starting point.
  for (const char* bad : {"", "base_url=x\nsequence=1\n", "base_url=x\nsequence=a\ntimestamp=2026-12-10T20:21:02Z\n",
                          "sequence=1\ntimestamp=2026-12-10T20:21:02Z\n"}) {
    EXPECT_EQ(ParseRecord(bad), std::nullopt) << bad;
  }
}

TEST(UpdatePlanTest, ReadsTheExtractHeadersReplicationPoint) {
  // The sequence number stands in the header as a JSON string, so it has to be parsed as text.
  const std::string with = R"({"file":{"name":"x.pbf"},"header":{"option":{
      "osmosis_replication_base_url":"http://h/t-updates",
      "osmosis_replication_sequence_number":"3999",
      "osmosis_replication_timestamp":"2026-12-10T20:21:02Z"}}})";
  EXPECT_EQ(HeaderPoint(with), (ReplicationPoint{3999, "2026-12-10T20:21:02Z"}));
  // Both the number and the time are needed. One alone, or a number that does not parse, gives no
  // point, and neither does text that is not JSON.
  for (const char* without :
       {R"({"header":{"option":{"generator":"osmium/1.15.0"}}})",
        R"({"header":{"option":{"osmosis_replication_sequence_number":"3999"}}})",
        R"({"header":{"option":{"osmosis_replication_sequence_number":"x",
            "osmosis_replication_timestamp":"2026-12-10T20:21:02Z"}}})",
        R"({"header":[]})", "not json", ""}) {
    EXPECT_EQ(HeaderPoint(without), std::nullopt) << without;
  }
}

// What osmium tells of a PBF written with
// --output-header=osmosis_replication_timestamp=...: both options.
TEST(UpdatePlanTest, ReadsTheTimeTheExtractsHeaderSaysItsDataReaches) {
  struct Case {
    const char* options;  // of "header"."option"
    std::optional<std::string> want;
  };
  // Either option alone is enough, and a "timestamp" that is not a UTC time falls back to the
  // replication one. A JSON number is not taken for a time.
  const Case cases[] = {
      {R"("osmosis_replication_timestamp":"2022-07-24T20:21:51Z","timestamp":"2022-07-24T20:21:51Z")",
       "2022-07-24T20:21:51Z"},
      {R"("timestamp":"2022-07-25T00:00:00Z")", "2022-07-25T00:00:00Z"},
      {R"("osmosis_replication_timestamp":"2022-07-24T20:21:51Z")", "2022-07-24T20:21:51Z"},
      {R"("timestamp":"2022-07-25 00:00","osmosis_replication_timestamp":"2022-07-24T20:21:51Z")",
       "2022-07-24T20:21:51Z"},
      {R"("timestamp":"yesterday")", std::nullopt},
      {R"("timestamp":1658694111)", std::nullopt},
      {R"("generator":"osmium/1.15.0")", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string json =
        std::string(R"({"file":{"name":"x.pbf"},"header":{"option":{)") + c.options + "}}}";
    EXPECT_EQ(HeaderTimestamp(json), c.want) << c.options;
  }
  // Each level may have the wrong type, an array for the header or a string for its options, and
  // must give no value rather than fail.
  for (const char* not_a_header :
       {R"({"header":[]})", R"({"header":{"option":"x"}})", "not json", ""}) {
    EXPECT_EQ(HeaderTimestamp(not_a_header), std::nullopt) << not_a_header;
  }
}

TEST(UpdatePlanTest, ThePlanetsStreamsAreForThePlanetOnly) {
  struct Case {
    std::string region, url;
    bool refused;
  };
  // A planet stream shows by minute, hour or day directly after /replication/. The mirror's path
  // for France has the region in between and is allowed. The scheme is checked for every region,
  // so even the planet may not use dict.
  const Case cases[] = {
      {"monaco", "https://download.example.org/europe/monaco-updates/", false},
      {"monaco", "https://planet.example.org/replication/minute/", true},
      {"monaco", "https://planet.example.org/replication/hour", true},
      {"monaco", "https://planet.example.org/replication/day/", true},
      {"france", "https://mirror.example.org/replication/europe/france/minute/", false},
      {"planet", "https://planet.example.org/replication/minute/", false},
      {"monaco", "http://download.example.org/europe/monaco-updates/", false},
      {"monaco", "file:///db/monaco-updates/", true},
      {"monaco", "ftp://download.example.org/europe/monaco-updates/", true},
      {"monaco", "gopher://127.0.0.1:70/", true},
      {"planet", "dict://127.0.0.1:2628/", true},
      {"monaco", "not a url", true},
  };
  for (const Case& c : cases) {
    // The function returns the reason for a refusal, and an empty text means the stream is
    // accepted.
    EXPECT_EQ(!StreamRefusal(c.region, c.url).empty(), c.refused) << c.region << " " << c.url;
  }
  EXPECT_EQ(StreamRefusal("monaco", "https://p/replication/minute/"),
            "the changes of https://p/replication/minute/ cover the whole planet; they are not "
            "applied to the region monaco");
  // The password is replaced by asterisks because the message may be shown or logged. The user
  // name stays.
  EXPECT_EQ(StreamRefusal("monaco", "file://u:secret@h/x/"),
            "the updates directory file://u:***@h/x/ is not an http or https URL");
}

TEST(UpdatePlanTest, NextChangesFollowTheAppliedOneInBatches) {
  struct Case {
    int64_t applied, upstream, batch;
    // Both ends are included, so last = first - 1 means nothing to do: 4000 to 3999 when up to
    // date, 0 to -1 when the server is behind.
    int64_t first, last;
    bool behind;
  };
  const Case cases[] = {
      {3999, 3999, 24, 4000, 3999, false},  // up to date
      {3999, 4002, 24, 4000, 4002, false}, {3999, 4100, 24, 4000, 4023, false},
      {999, 1000, 24, 1000, 1000, false},  // across a directory
      {4002, 4001, 24, 0, -1, true},       // a mirror one behind
      {4002, 3999, 24, 0, -1, true},
  };
  for (const Case& c : cases) {
    // With 3999 applied and a batch of 24, the range ends at 3999 + 24 = 4023 if the server has
    // 4100, and at 4002 if that is its newest.
    NextChanges next = DecideNext({c.applied, "2026-12-10T20:21:02Z"},
                                  {c.upstream, "2026-12-12T20:21:02Z"}, c.batch);
    EXPECT_EQ(!next.behind.empty(), c.behind) << c.applied << " " << c.upstream;
    EXPECT_EQ(next.first, c.first);
    EXPECT_EQ(next.last, c.last);
  }
  EXPECT_EQ(DecideNext({4002, "2026-12-10T20:21:02Z"}, {3999, "2026-12-12T20:21:02Z"}, 24).behind,
            "the updates directory's state.txt names change 3999, behind change 4002 applied");
}

TEST(UpdatePlanTest, PointsMustMatchWhatWasAppliedAndGoForward) {
  const ReplicationPoint applied{4000, "2026-12-10T20:21:02Z"};
  // The server's entry for the applied change must be the same in number and time.
  EXPECT_EQ(CheckAppliedPoint(applied, applied), "");
  // The same number with another time means another stream, whose later changes would not fit this
  // database.
  EXPECT_EQ(CheckAppliedPoint(applied, {4000, "2026-12-11T20:21:02Z"}),
            "the updates directory now dates change 4000 2026-12-11T20:21:02Z, not "
            "2026-12-10T20:21:02Z; it is not the stream this database follows");
  EXPECT_EQ(CheckChangePoint(applied, 4001, {4001, "2026-12-11T20:21:02Z"}), "");
  // Two changes in a row may have the same time; only a step back is refused.
  EXPECT_EQ(CheckChangePoint(applied, 4001, {4001, "2026-12-10T20:21:02Z"}), "");
  EXPECT_EQ(CheckChangePoint(applied, 4001, {4002, "2026-12-11T20:21:02Z"}),
            "the state of change 4001 says sequence 4002");
  EXPECT_EQ(CheckChangePoint(applied, 4001, {4001, "2026-12-09T20:21:02Z"}),
            "change 4001 is dated 2026-12-09T20:21:02Z, before change 4000 (2026-12-10T20:21:02Z)");
}

TEST(UpdatePlanTest, AChangeDatedMoreThanADayAheadIsDamaged) {
  // The current time is a parameter, so the limit can be tested to the second.
  const int64_t now = *UtcSeconds("2026-12-10T20:21:02Z");
  // The limit is 86400 seconds ahead, itself included: 20:21:02 on the next day passes and
  // 20:21:03 does not. An old date passes too, since CheckChangePoint is what compares a change
  // with the one before.
  const std::pair<std::string, bool> cases[] = {
      {"2026-12-10T20:21:02Z", true},
      {"2026-12-11T20:21:02Z", true},  // a day ahead: clocks and time zones differ
      {"2026-12-11T20:21:03Z", false},
      {"9999-12-31T23:59:59Z", false},
      {"2001-01-01T00:00:00Z", true},
  };
  for (const auto& [timestamp, fine] : cases) {
    EXPECT_EQ(CheckChangeDate({4001, timestamp}, now).empty(), fine) << timestamp;
  }
  EXPECT_EQ(CheckChangeDate({4001, "9999-12-31T23:59:59Z"}, now),
            "change 4001 is dated 9999-12-31T23:59:59Z, in the future");
}

TEST(UpdatePlanTest, AChangeHasTheSettingsRoomAndAtMostHalfTheFreeSpace) {
  constexpr int64_t kMB = 1 << 20;
  struct Case {
    int64_t max_change, free_at_start, used;
    ChangeRoom room;
  };
  // The room is the smaller of the setting and half the free space less what the round has used,
  // and not below 0. For 8000 MB free and 3000 used, 4000 - 3000 leaves 1000. With 3990 used both
  // limits are 10 MB, and the tie counts as the setting's.
  const Case cases[] = {
      {4096 * kMB, 100'000 * kMB, 0, {4096 * kMB, false}},
      {4096 * kMB, 8000 * kMB, 0, {4000 * kMB, true}},
      {4096 * kMB, 8000 * kMB, 3000 * kMB, {1000 * kMB, true}},
      {4096 * kMB, 8000 * kMB, 5000 * kMB, {0, true}},  // the round took its half
      {10 * kMB, 8000 * kMB, 3990 * kMB, {10 * kMB, false}},
      {10 * kMB, std::numeric_limits<int64_t>::max(), 0, {10 * kMB, false}},  // free space unknown
  };
  for (const Case& c : cases) {
    ChangeRoom room = DecideChangeRoom(c.max_change, c.free_at_start, c.used);
    EXPECT_EQ(room.bytes, c.room.bytes) << c.free_at_start << " " << c.used;
    EXPECT_EQ(room.by_space, c.room.by_space) << c.free_at_start << " " << c.used;
  }
  // The flag by_space picks the wording: one message points to the setting's limit, the other to
  // the disk.
  EXPECT_EQ(ChangeTooLarge(7, {4096 * kMB, false}, "/db/changes"),
            "change 7 is larger than 4096 MB");
  EXPECT_EQ(ChangeTooLarge(7, {12 * kMB, true}, "/db/changes"),
            "change 7 does not fit in the free space of /db/changes (12 MB left for changes)");
}

// A server that has daily points from "first" to "last" (day d at
// 2026-12-d 20:21:02, counting from first = day 1), and counts the lookups.
struct FakeStream {
  // Both ends exist on the server, so 4000 to 4090 is 91 points.
  int64_t first, last;
  int lookups = 0;
  // The returned function keeps a pointer to this object, which must outlive the search. That is
  // also how the count can be read afterwards.
  PointLookup lookup() {
    return [this](int64_t n) -> Result<std::optional<ReplicationPoint>> {
      ++lookups;
      // The search may neither go below sequence 0 nor ask for a point newer than the one it was
      // given.
      EXPECT_GE(n, 0);
      EXPECT_LE(n, last);
      // A point the server no longer has is a successful answer without a value, distinct from the
      // error of a failed lookup.
      if (n < first) return std::optional<ReplicationPoint>();
      return std::optional<ReplicationPoint>(ReplicationPoint{n, Day(n - first + 1)});
    };
  }
  // Months are cut to 28 days to keep each date valid. Day(1) is 2026-01-02, and Day(60) is
  // 2026-03-05 because 60 / 28 = 2 and 60 % 28 = 4. Times rise with the number but not evenly:
  // Day(27) is January 28, Day(28) February 1.
  static std::string Day(int64_t day) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-%02d-%02dT20:21:02Z", static_cast<int>(1 + day / 28),
                  static_cast<int>(1 + day % 28));
    return text;
  }
  ReplicationPoint upstream() const { return {last, Day(last - first + 1)}; }
};

TEST(UpdatePlanTest, FindsTheStartByTheDatasTimestamp) {
  struct Case {
    int64_t first, last;
    std::string data;   // the data's timestamp
    bool found;
  };
  // Midnight on 2026-03-05 lies between Day(59) and Day(60), which both fall at 20:21:02. January
  // 1 is before Day(1), so no point is old enough and the search must fail.
  const Case cases[] = {
      {4000, 4090, FakeStream::Day(91), true},      // up to date
      {4000, 4090, FakeStream::Day(60), true},      // exactly a point
      {4000, 4090, "2026-03-05T00:00:00Z", true},   // between two points
      {4000, 4090, FakeStream::Day(1), true},       // the oldest the server has
      {4000, 4090, "2026-01-01T00:00:00Z", false},  // older than everything
      {0, 5, FakeStream::Day(2), true},             // near sequence 0
      {0, 5, "2025-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    FakeStream stream{c.first, c.last};
    Result<ReplicationPoint> start = FindStart(stream.upstream(), c.data, stream.lookup());
    if (!c.found) {
      ASSERT_FALSE(start.ok()) << c.data;
      // Only part of the message is compared, so the text around it may change.
      EXPECT_NE(start.error().message().find("no published change is as old as the data of " + c.data),
                std::string::npos)
          << start.error().message();
      continue;
    }
    ASSERT_TRUE(start.ok()) << c.data << ": " << start.error().message();
    // The last point at or before the data.
    EXPECT_LE(*UtcSeconds(start->timestamp), *UtcSeconds(c.data)) << c.data;
    // Point n is dated Day(n - first + 1), so the + 2 gives the date of the point after the one
    // found. That one must be newer than the data, unless the last point was found and there is
    // none after it.
    EXPECT_TRUE(start->sequence == c.last ||
                *UtcSeconds(FakeStream::Day(start->sequence - c.first + 2)) > *UtcSeconds(c.data))
        << c.data << " -> " << start->sequence;
    // Walking back from 4090 to 4000 one at a time would take 90 lookups. The bound holds the
    // search to far fewer, as each lookup is a request to the server.
    EXPECT_LE(stream.lookups, 16) << c.data;
  }
}

TEST(UpdatePlanTest, AFailedLookupEndsTheSearch) {
  PointLookup failing = [](int64_t) -> Result<std::optional<ReplicationPoint>> {
    return Error::New("GET \"http://h/000/004/089.state.txt\": connection refused");
  };
  // The data is older than the upstream point, so the search cannot answer without a lookup.
  Result<ReplicationPoint> start =
      FindStart({4090, "2026-12-20T20:21:02Z"}, "2026-12-01T00:00:00Z", failing);
  ASSERT_FALSE(start.ok());
  // The error comes through unchanged. Taken for a missing point instead, it would send the search
  // to the wrong place.
  EXPECT_EQ(start.error().message(), "GET \"http://h/000/004/089.state.txt\": connection refused");
}

TEST(UpdatePlanTest, RetriesBackOffToALimit) {
  // The delay starts at 60 seconds and doubles with each failure: the sixth gives 60 * 32 = 1920,
  // and the seventh would give 3840 but is held to 3600. Forty failures must give the limit too,
  // although 60 doubled 39 times no longer fits in 32 bits.
  const std::pair<int, int64_t> cases[] = {{1, 60}, {2, 120}, {3, 240}, {6, 1920}, {7, 3600}, {40, 3600}};
  for (auto [failures, delay] : cases) EXPECT_EQ(RetryDelaySeconds(failures, 3600), delay) << failures;
}

}  // namespace
}  // namespace mapkeeper
