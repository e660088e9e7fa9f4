/*
 * Turns facts about the volume, region.conf and the last run into decisions, and writes and reads
 * the marker text. DecideStart tests its cases in a fixed order: no region.conf, no usable
 * extract, extract already served, extract rejected before, and last an import. The cases that
 * cannot import end in ServeOrWait, so an existing database goes on being served whatever went
 * wrong. DecideRecovery and ChooseFeed stand alone and share no state with it.
 */
#include "loader/loader_plan.h"

#include <charconv>

#include "overpass/region_conf.h"

namespace mapkeeper {
namespace {

// The whole text must be a number: "12" gives 12, while "12x", an empty text and a value too large
// for 64 bits give 0.
int64_t NumberOr0(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Serves what there is, or waits when there is nothing.
void ServeOrWait(const StartFacts& facts, StartPlan& plan) {
  plan.action = facts.has_served ? StartAction::kServe : StartAction::kWait;
}

// The test that a rejection is recorded comes first, because two empty optionals would compare
// equal. A new region.conf stamp ends the match, which is how activating the same extract again
// earns another try.
bool RejectedBefore(const StartFacts& facts) {
  const std::optional<LoaderState>& previous = facts.previous;
  return previous && previous->rejected && previous->rejected == facts.extract &&
         previous->rejected_conf_stamp == facts.conf_stamp;
}

}  // namespace

// With db missing, db.new complete and db.old present the steps are promote, then remove old: the
// old copy goes last, once the new one has its place. With db.new incomplete they are restore old,
// then remove fresh.
std::vector<RecoveryStep> DecideRecovery(const DbLayout& layout) {
  std::vector<RecoveryStep> steps;
  if (!layout.served && layout.fresh_complete) {
    // The import finished and the old database (if any) was moved away.
    steps.push_back(RecoveryStep::kPromoteFresh);
    if (layout.retired) steps.push_back(RecoveryStep::kRemoveOld);
    return steps;
  }
  if (!layout.served && layout.retired) {
    steps.push_back(RecoveryStep::kRestoreOld);
  } else if (layout.retired) {
    steps.push_back(RecoveryStep::kRemoveOld);
  }
  if (layout.fresh) steps.push_back(RecoveryStep::kRemoveFresh);
  return steps;
}

std::string FormatMarker(const ExtractIdentity& identity) {
  return "id=" + identity.region + "\nurl=" + identity.url +
         "\nsize=" + std::to_string(identity.size) + "\nmtime=" + std::to_string(identity.mtime) +
         "\n";
}

ExtractIdentity ParseMarker(std::string_view text) {
  ExtractIdentity identity;
  for (const std::string& line : splitLines(text)) {
    // Split at the first "=", so a URL that itself holds "=" keeps the rest of its text.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string_view value = std::string_view(line).substr(eq + 1);
    if (key == "id") identity.region = value;
    if (key == "url") identity.url = value;
    if (key == "size") identity.size = NumberOr0(value);
    if (key == "mtime") identity.mtime = NumberOr0(value);
  }
  return identity;
}

StartPlan DecideStart(const StartFacts& facts) {
  StartPlan plan;
  if (!facts.has_conf) {
    ServeOrWait(facts, plan);
    plan.phase = facts.has_served ? LoaderPhase::kServing : LoaderPhase::kWaiting;
    plan.log.push_back(facts.has_served ? "No region.conf; serving the database already there"
                                        : "No region.conf: waiting for a region to be activated");
    return plan;
  }
  plan.log.push_back(
      "Region asked for: " + (facts.region.empty() ? "(no REGION_ID)" : facts.region) + " from " +
      (facts.url.empty() ? "(no OVERPASS_PLANET_URL)" : facts.url));

  if (!facts.extract) {
    plan.error = facts.extract_problem;
    plan.log.push_back("Import failed: " + plan.error);
  } else if (facts.served && *facts.served == *facts.extract) {
    plan.action = StartAction::kServe;
    plan.phase = LoaderPhase::kServing;
    plan.log.push_back("The database already holds region " + facts.region);
    return plan;
  } else if (RejectedBefore(facts)) {
    plan.error = facts.previous->error;
    plan.log.push_back("Not importing region " + facts.region + " again: its import failed (" +
                       plan.error + "); activate it again to retry");
  } else {
    plan.action = StartAction::kImport;
    plan.phase = LoaderPhase::kImporting;
    return plan;
  }
  // Shared end of the two failing branches; the others have returned.
  ServeOrWait(facts, plan);
  plan.phase = LoaderPhase::kFailed;
  if (facts.has_served) plan.log.push_back("Keeping the previous database");
  return plan;
}

// A user's own script wins over the file name. Otherwise "x.osm" is plain, "x.osm.bz2" is bzip2,
// and other names, "x.osm.pbf" among them, count as PBF.
Feed ChooseFeed(const std::string& extract_path, const std::string& script, bool service_script) {
  if (!script.empty() && !service_script) return Feed::kOwnScript;
  if (extract_path.ends_with(".osm")) return Feed::kPlain;
  if (extract_path.ends_with(".osm.bz2")) return Feed::kBzip2;
  return Feed::kPbf;
}

}  // namespace mapkeeper
