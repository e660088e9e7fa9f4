// The updater's decisions, as pure functions: how a replication directory
// is laid out and read, where the served database stands in it, which
// change files come next, and when a stream may not be followed at all.
// Nothing here touches a file, the network or a clock; the Updater gathers
// the facts and carries the decisions out.
//
// A replication directory (OVERPASS_DIFF_URL) holds "state.txt", the newest
// point published, and for each sequence number N the change file
// "AAA/BBB/CCC.osc.gz" and its point "AAA/BBB/CCC.state.txt" (AAA = N / 10^6,
// BBB = N / 1000 mod 1000, CCC = N mod 1000, three digits each). A point's
// text is a Java properties file: "sequenceNumber=N" and
// "timestamp=2026-12-15T20\:21\:02Z" (colons escaped).
//
// The served database carries its place in the stream in db/replication
// (FormatRecord), written at its import and rewritten after each commit of
// changes, so that it moves with the database through a swap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mapkeeper {

// "text" without the blanks and line ends that close it: the value of a
// one-line file (a timestamp, a pid).
std::string TrimEnd(std::string text);

// A point in a stream: the changes up to "timestamp" are in sequence.
struct ReplicationPoint {
  int64_t sequence = 0;
  std::string timestamp;  // "2026-12-15T20:21:02Z"

  bool operator==(const ReplicationPoint&) const = default;
};

// A state.txt. Errors: "no sequenceNumber", "no timestamp", "sequenceNumber
// is not a number: X", "timestamp is not a UTC time: X".
Result<ReplicationPoint> ParsePoint(std::string_view text);

// "004/000/002" for 4000002. REQUIRES: 0 <= sequence < 10^9.
std::string SequencePath(int64_t sequence);

// The URL of "name" (e.g. "state.txt", or SequencePath(N) + ".osc.gz")
// in the directory "base_url", whether or not it ends in "/".
std::string ReplicationUrl(std::string_view base_url, std::string_view name);

// Whether two directory URLs name the same directory (a final "/" aside).
bool SameDirectory(std::string_view a, std::string_view b);

//---- The served database's place in its stream

struct ReplicationRecord {
  std::string base_url;  // the directory followed
  ReplicationPoint applied;  // the last point whose changes are in the database

  bool operator==(const ReplicationRecord&) const = default;
};

inline constexpr std::string_view kRecordName = "replication";

// "base_url=", "sequence=", "timestamp=" lines.
std::string FormatRecord(const ReplicationRecord& record);
// Nothing when a line is missing or the sequence is not a number.
std::optional<ReplicationRecord> ParseRecord(std::string_view text);

// The replication options of an extract's header (PBF "osmosis_replication_*"
// options), as "osmium fileinfo -j" prints them. Nothing when the header
// has no sequence number and timestamp, or the text is not that JSON.
std::optional<ReplicationPoint> HeaderPoint(std::string_view fileinfo_json);

// The time an extract's header says its data is complete up to, from the
// same text: its "timestamp" option (what osmium reads from a PBF's
// "osmosis_replication_timestamp"), else "osmosis_replication_timestamp".
// Nothing when neither is a UTC time ("2026-12-10T20:21:02Z").
std::optional<std::string> HeaderTimestamp(std::string_view fileinfo_json);

//---- Whether to follow a stream

// Why the database of "region" may not follow "diff_url" ("" when it may).
// Only an http or https URL is fetched: "the updates directory URL is not
// an http or https URL". The planet's minute, hour and day streams cover
// the whole world: applied to a regional database they would pull in every
// edit of the planet.
std::string StreamRefusal(std::string_view region, std::string_view diff_url);

//---- What comes next

struct NextChanges {
  // First and last sequence to fetch and apply; first > last when there is
  // nothing new.
  int64_t first = 0;
  int64_t last = -1;
  // Set: upstream's newest point is behind the applied one (and how). A
  // mirror or cache that lags says so for a while: it is a reason to look
  // again later, unless the applied point itself is published otherwise
  // (CheckAppliedPoint), which is the sign of a replaced stream.
  std::string behind;
};

// The changes to apply after "applied", given upstream's newest point, at
// most "batch" of them.
NextChanges DecideNext(const ReplicationPoint& applied, const ReplicationPoint& upstream,
                       int64_t batch);

// Whether upstream's point for the applied sequence ("published") is the
// one the database has: "" when it is, else why not (the stream was
// replaced under the same sequence numbers).
std::string CheckAppliedPoint(const ReplicationPoint& applied, const ReplicationPoint& published);

// Whether a change file's point is the one expected after "previous": ""
// when it is, else what is wrong (another sequence number, a time that
// goes backwards).
std::string CheckChangePoint(const ReplicationPoint& previous, int64_t expected,
                             const ReplicationPoint& point);

// Whether a change file's point is dated at most a day after "now" (Unix
// seconds): "" when it is, else "change N is dated T, in the future". Such a
// point is a damaged answer: its change is fetched again later, never
// applied, and its time never becomes the database's.
std::string CheckChangeDate(const ReplicationPoint& point, int64_t now);

//---- What a change may take

// The most bytes the next change may take on the database volume, as
// downloaded and as unpacked: "max_change" (a setting), and at most what
// is left of half the volume's free space at the round's start
// ("free_at_start") once the round's changes so far took "used"; the other
// half stays for the database the changes make grow.
struct ChangeRoom {
  int64_t bytes = 0;
  bool by_space = false;  // the free space, not "max_change", set "bytes"
};
ChangeRoom DecideChangeRoom(int64_t max_change, int64_t free_at_start, int64_t used);

// Why change "sequence", which went past "room", is not applied: "change N
// is larger than M MB", or "change N does not fit in the free space of DIR
// (M MB left for changes)". Either is fetched again later.
std::string ChangeTooLarge(int64_t sequence, const ChangeRoom& room, std::string_view dir);

//---- Finding the start without a header

// What a lookup of a sequence's point found: the point, nothing (the server
// does not have it), or an error (the server could not be asked).
using PointLookup = std::function<Result<std::optional<ReplicationPoint>>(int64_t)>;

// The last point at or before "data_timestamp", searched below "upstream"
// (whose point is known) by asking "lookup" for about 2 log2(distance)
// points. Errors: a lookup's own, "no published change is as old as the
// data of TIMESTAMP (the oldest found is N of T)".
Result<ReplicationPoint> FindStart(const ReplicationPoint& upstream, std::string_view data_timestamp,
                                   const PointLookup& lookup);

//---- Retrying

// The wait before attempt "failures" + 1 after that many failures in a
// row: 1 minute, doubling, at most "longest".
int64_t RetryDelaySeconds(int failures, int64_t longest);

}  // namespace mapkeeper
