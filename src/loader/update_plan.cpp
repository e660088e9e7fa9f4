/*
 * Turns state files, the stored record and an extract's JSON header into replication points, and
 * compares such points to settle what an updater does next. The parsers answer bad input with an
 * error or with nothing, while the checks answer with a sentence saying what is wrong, empty when
 * nothing is. No state is kept between calls: the current time and the free space come in as
 * arguments, and FindStart reaches the server only through the lookup its caller passes in.
 */
#include "loader/update_plan.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <map>

#include "common/json.h"
#include "common/time_text.h"
#include "common/url.h"
#include "overpass/region_conf.h"

namespace mapkeeper {
namespace {

// A whole text as a number of zero or more. The end pointer must reach the end of the text, so
// "12a" is refused, as are an empty text and one too large for 64 bits; from_chars does take a
// minus sign, hence the test for n < 0.
std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// "key=value" lines as pairs, in order, a carriage return before a line
// feed dropped; with "unescape", a Java properties file's escapes ("\:")
// taken out.
std::vector<std::pair<std::string, std::string>> Properties(std::string_view text, bool unescape) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string line : splitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first "=" splits the line, so a value may hold more of them, as a URL with a query does.
    // Lines without one are passed over.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      // Skipping the backslash keeps the character after it: "20\:21" becomes "20:21". A backslash
      // that ends the line has nothing to escape and stays in the value.
      if (unescape && line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    pairs.emplace_back(line.substr(0, eq), value);
  }
  return pairs;
}

// The first of several equal keys wins. "found" is set on both outcomes, which lets a caller reuse
// one flag for several keys and tell an absent key from one with an empty value.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::string_view key, bool* found) {
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      *found = true;
      return v;
    }
  }
  *found = false;
  return "";
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The length is compared first because the unsigned subtraction would wrap on a shorter text and
  // substr would then throw.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Takes off every closing slash, not just one. The result points into the caller's text and must
// not outlive it.
std::string_view WithoutFinalSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Whether point "p" is at or before "limit" (both valid timestamps).
bool AtOrBefore(const ReplicationPoint& p, int64_t limit) {
  // A timestamp that does not parse counts as not at or before the limit.
  std::optional<int64_t> t = UtcSeconds(p.timestamp);
  return t && *t <= limit;
}

// The text options of an extract's header in "osmium fileinfo -j"'s text
// ("header"."option"); none when it is not that JSON.
std::map<std::string, std::string> HeaderOptions(std::string_view fileinfo_json) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is tested
  // below. The pointers taken from "info" are good only while it lives, so the options are copied
  // out before returning.
  const Json info = Json::parse(fileinfo_json, nullptr, false);
  // The member "key" of "object" when both are objects.
  auto object_at = [](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
  };
  const Json* header = info.is_discarded() ? nullptr : object_at(info, "header");
  const Json* option = header ? object_at(*header, "option") : nullptr;
  std::map<std::string, std::string> options;
  if (!option) return options;
  for (const auto& [key, value] : option->items()) {
    // Options of another type are left out, since get<std::string> throws on them.
    if (value.is_string()) options.emplace(key, value.get<std::string>());
  }
  return options;
}

// An absent option reads as "", which Number refuses, so callers need no separate test for
// presence.
std::string Option(const std::map<std::string, std::string>& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? "" : it->second;
}

}  // namespace

// Only closing line feeds, carriage returns and spaces go; a tab, or a blank at the front, stays.
// A text of nothing else becomes empty.
std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Result<ReplicationPoint> ParsePoint(std::string_view text) {
  const auto pairs = Properties(text, true);
  bool found = false;
  const std::string sequence = ValueOf(pairs, "sequenceNumber", &found);
  if (!found) return Error::New("no sequenceNumber");
  // The bound comes from SequencePath, which has three groups of three digits: 999999999 is the
  // last number that fits.
  std::optional<int64_t> n = Number(sequence);
  if (!n || *n >= 1'000'000'000) return Error::New("sequenceNumber is not a number: " + sequence);
  const std::string timestamp = ValueOf(pairs, "timestamp", &found);
  if (!found) return Error::New("no timestamp");
  // The timestamp is kept as text after this test, because later steps compare it, store it and
  // hand it on as it was published.
  if (!UtcSeconds(timestamp)) return Error::New("timestamp is not a UTC time: " + timestamp);
  return ReplicationPoint{.sequence = *n, .timestamp = timestamp};
}

std::string SequencePath(int64_t sequence) {
  char path[16];
  // 6123456 gives 6, then 6123 mod 1000 = 123, then 456: "006/123/456". Within the allowed range
  // that is 11 characters and the closing null, which the buffer holds.
  std::snprintf(path, sizeof path, "%03d/%03d/%03d", static_cast<int>(sequence / 1'000'000),
                static_cast<int>(sequence / 1000 % 1000), static_cast<int>(sequence % 1000));
  return path;
}

std::string ReplicationUrl(std::string_view base_url, std::string_view name) {
  std::string url(base_url);
  if (url.empty() || url.back() != '/') url += '/';
  return url + std::string(name);
}

bool SameDirectory(std::string_view a, std::string_view b) {
  // Apart from the closing slashes this compares text: a different scheme or host name for the
  // same server counts as another directory.
  return WithoutFinalSlash(a) == WithoutFinalSlash(b);
}

// The values are written without escapes, so ParseRecord must read them with unescaping off; a
// backslash in the URL would otherwise be lost on the way back.
std::string FormatRecord(const ReplicationRecord& record) {
  return "base_url=" + record.base_url + "\nsequence=" + std::to_string(record.applied.sequence) +
         "\ntimestamp=" + record.applied.timestamp + "\n";
}

std::optional<ReplicationRecord> ParseRecord(std::string_view text) {
  const auto pairs = Properties(text, false);
  bool has_url = false, has_sequence = false, has_timestamp = false;
  ReplicationRecord record;
  record.base_url = ValueOf(pairs, "base_url", &has_url);
  std::optional<int64_t> n = Number(ValueOf(pairs, "sequence", &has_sequence));
  record.applied.timestamp = ValueOf(pairs, "timestamp", &has_timestamp);
  // An absent sequence needs no flag of its own: ValueOf gives "" for it and Number refuses that.
  // The record is taken whole or not at all, so a damaged one sends the caller looking for the
  // place anew.
  if (!has_url || !n || !has_timestamp || !UtcSeconds(record.applied.timestamp)) return std::nullopt;
  record.applied.sequence = *n;
  return record;
}

std::optional<ReplicationPoint> HeaderPoint(std::string_view fileinfo_json) {
  const std::map<std::string, std::string> options = HeaderOptions(fileinfo_json);
  std::optional<int64_t> n = Number(Option(options, "osmosis_replication_sequence_number"));
  const std::string timestamp = Option(options, "osmosis_replication_timestamp");
  // The sequence is held to the same bound as in ParsePoint, since it too ends up in SequencePath.
  if (!n || *n >= 1'000'000'000 || !UtcSeconds(timestamp)) return std::nullopt;
  return ReplicationPoint{.sequence = *n, .timestamp = timestamp};
}

std::optional<std::string> HeaderTimestamp(std::string_view fileinfo_json) {
  const std::map<std::string, std::string> options = HeaderOptions(fileinfo_json);
  // The order is the preference. A "timestamp" that is present but not a UTC time does not end the
  // search; the second key still gets its turn.
  for (const char* key : {"timestamp", "osmosis_replication_timestamp"}) {
    std::string timestamp = Option(options, key);
    if (UtcSeconds(timestamp)) return timestamp;
  }
  return std::nullopt;
}

std::string StreamRefusal(std::string_view region, std::string_view diff_url) {
  Result<Url> url = ParseUrl(diff_url);
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https")) {
    return "the updates directory " + RedactUrl(diff_url) + " is not an http or https URL";
  }
  // The planet may follow any of the streams, but only after its URL has passed the scheme test
  // above.
  if (region == "planet") return "";
  const std::string_view dir = WithoutFinalSlash(diff_url);
  // Only the end of the path is compared, on any host, and with closing slashes gone:
  // ".../replication/day/" matches, ".../europe-updates" does not.
  for (std::string_view planet_stream : {"/replication/minute", "/replication/hour", "/replication/day"}) {
    if (EndsWith(dir, planet_stream)) {
      return "the changes of " + std::string(diff_url) +
             " cover the whole planet; they are not applied to the region " + std::string(region);
    }
  }
  return "";
}

NextChanges DecideNext(const ReplicationPoint& applied, const ReplicationPoint& upstream,
                       int64_t batch) {
  // This branch leaves first and last at their defaults of 0 and -1, so the range is empty
  // whenever "behind" is set.
  if (upstream.sequence < applied.sequence) {
    return NextChanges{.behind = "the updates directory's state.txt names change " +
                                 std::to_string(upstream.sequence) + ", behind change " +
                                 std::to_string(applied.sequence) + " applied"};
  }
  // With 100 applied, 250 upstream and a batch of 60 this gives 101 to 160. With 100 upstream it
  // gives 101 to 100, the empty range.
  return NextChanges{.first = applied.sequence + 1,
                     .last = std::min(upstream.sequence, applied.sequence + batch)};
}

std::string CheckAppliedPoint(const ReplicationPoint& applied, const ReplicationPoint& published) {
  // The timestamps are compared as text, so the same moment written in another way counts as a
  // different point.
  if (published.timestamp == applied.timestamp) return "";
  return "the updates directory now dates change " + std::to_string(applied.sequence) + " " +
         published.timestamp + ", not " + applied.timestamp +
         "; it is not the stream this database follows";
}

std::string CheckChangePoint(const ReplicationPoint& previous, int64_t expected,
                             const ReplicationPoint& point) {
  if (point.sequence != expected) {
    return "the state of change " + std::to_string(expected) + " says sequence " +
           std::to_string(point.sequence);
  }
  std::optional<int64_t> before = UtcSeconds(previous.timestamp);
  std::optional<int64_t> now = UtcSeconds(point.timestamp);
  // Two changes may carry the same time; only a step backwards is refused.
  if (before && now && *now < *before) {
    return "change " + std::to_string(expected) + " is dated " + point.timestamp +
           ", before change " + std::to_string(previous.sequence) + " (" + previous.timestamp + ")";
  }
  return "";
}

std::string CheckChangeDate(const ReplicationPoint& point, int64_t now) {
  constexpr int64_t kDay = 86400;
  std::optional<int64_t> dated = UtcSeconds(point.timestamp);
  // A time that does not parse passes here, as ParsePoint refuses such a point before it gets this
  // far.
  if (!dated || *dated <= now + kDay) return "";
  return "change " + std::to_string(point.sequence) + " is dated " + point.timestamp +
         ", in the future";
}

ChangeRoom DecideChangeRoom(int64_t max_change, int64_t free_at_start, int64_t used) {
  // With 10 GB free at the start and 3 GB used, 5 - 3 = 2 GB are left; a setting of 1 GB then
  // decides, one of 4 GB gives way to the space. Once "used" passes half, the room is 0 rather
  // than negative.
  const int64_t space = std::max<int64_t>(0, free_at_start / 2 - used);
  if (space < max_change) return ChangeRoom{.bytes = space, .by_space = true};
  return ChangeRoom{.bytes = max_change};
}

std::string ChangeTooLarge(int64_t sequence, const ChangeRoom& room, std::string_view dir) {
  // The shift rounds down to whole units of 2^20 bytes, so a room below one of them reads as "0
  // MB".
  const std::string mb = std::to_string(room.bytes >> 20) + " MB";
  const std::string change = "change " + std::to_string(sequence);
  if (!room.by_space) return change + " is larger than " + mb;
  return change + " does not fit in the free space of " + std::string(dir) + " (" + mb +
         " left for changes)";
}

Result<ReplicationPoint> FindStart(const ReplicationPoint& upstream, std::string_view data_timestamp,
                                   const PointLookup& lookup) {
  std::optional<int64_t> limit = UtcSeconds(data_timestamp);
  if (!limit) return Error::New("the data's timestamp is not a UTC time: " + std::string(data_timestamp));
  // Data newer than the newest published change needs no search: upstream is already the last
  // point at or before it.
  if (AtOrBefore(upstream, *limit)) return upstream;

  // "newer" is after the data. Below it, "floor" is the highest sequence
  // known to be before the data (then "older" holds its point) or missing
  // from the server (-1: below the first sequence).
  ReplicationPoint newer = upstream;
  std::optional<ReplicationPoint> older;
  int64_t floor = -1;
  // Asks for "sequence" (between floor and newer); true when it became
  // the floor.
  auto probe = [&](int64_t sequence) -> Result<bool> {
    Result<std::optional<ReplicationPoint>> found = lookup(sequence);
    if (!found.ok()) return found.error();
    if (*found && !AtOrBefore(**found, *limit)) {
      newer = **found;
      return false;
    }
    // Both are set together, so "older" is empty whenever the floor is a sequence the server does
    // not have.
    older = *found;
    floor = sequence;
    return true;
  };
  // Steps back doubling, until before the data or off the server's end ...
  for (int64_t step = 1; newer.sequence - step >= 0; step *= 2) {
    Result<bool> below = probe(newer.sequence - step);
    if (!below.ok()) return below.error();
    if (*below) break;
  }
  // ... then halves the gap between the floor and "newer".
  while (newer.sequence - floor > 1) {
    // Going on from 85 and 93, it asks for 89 (floor), 91 (newer) and 90 (floor), and ends with
    // 90. The gap is at least 2 here, so the middle lies strictly between the two and each probe
    // narrows it.
    Result<bool> below = probe(floor + (newer.sequence - floor) / 2);
    if (!below.ok()) return below.error();
  }
  if (older) return *older;
  return Error::New("no published change is as old as the data of " + std::string(data_timestamp) +
                    " (the oldest found is " + std::to_string(newer.sequence) + " of " +
                    newer.timestamp + ")");
}

int64_t RetryDelaySeconds(int failures, int64_t longest) {
  int64_t delay = 60;
  // The first failure waits 60 seconds, the second 120, the sixth 1920; with a longest wait of
  // 3600 the seventh would be 3840 and is cut to 3600. Ending the loop at the limit keeps a long
  // run of failures from doubling without end.
  for (int i = 1; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

}  // namespace mapkeeper
