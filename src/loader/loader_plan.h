// The region loader's decisions, as pure functions: how to finish or undo a
// swap that was interrupted, what to do at a start (serve, import, wait),
// how to feed an extract to the importer, and whether a failed import
// condemns its extract. Nothing here touches a file, a process or a clock;
// the RegionLoader gathers the facts and carries the decisions out.
//
// The database volume (OVERPASS_DB_ROOT, /db):
//   db/        the database the dispatcher serves; db/region.loaded says
//              which extract it was built from
//   db.new/    an import; complete once db.new/region.loaded exists
//   db.old/    the previous database during a swap
// A swap is: db -> db.old, db.new -> db, then db.old removed; each step a
// rename, so an interruption leaves one of the layouts DecideRecovery
// handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overpass/loader_state.h"

namespace mapkeeper {

//---- An interrupted swap

// Which of the three directories exist (db.new counts as complete when its
// marker does).
struct DbLayout {
  bool served = false;
  bool fresh = false;
  bool fresh_complete = false;
  bool retired = false;
};

enum class RecoveryStep {
  kPromoteFresh,  // rename db.new to db (the swap's second step)
  kRestoreOld,    // rename db.old back to db (undo the swap's first step)
  kRemoveOld,     // remove db.old
  kRemoveFresh,   // remove db.new
};

// The steps, in order, that leave a layout with at most db: a complete
// db.new whose swap began is swapped in; a db.old with no complete db.new
// is restored; a db.new beside a served db is dropped (an unfinished import,
// or a finished one whose swap never began).
std::vector<RecoveryStep> DecideRecovery(const DbLayout& layout);

//---- The served database's marker

// db/region.loaded: "id=", "url=", "size=", "mtime=" lines. Absent keys
// and unreadable numbers leave the fields empty (0).
std::string FormatMarker(const ExtractIdentity& identity);
ExtractIdentity ParseMarker(std::string_view text);

//---- What to do at a start

// What the loader found at its start.
struct StartFacts {
  bool has_conf = false;  // region.conf exists
  std::string region;     // REGION_ID
  std::string url;        // OVERPASS_PLANET_URL
  // The extract's identity, or why it cannot be imported now (not a
  // file:// URL, outside the downloads directory, missing, still written).
  std::optional<ExtractIdentity> extract;
  std::string extract_problem;
  bool extract_retry = false;             // the problem may pass (still written)
  std::optional<ExtractIdentity> served;  // the marker of db, when db exists
  bool has_served = false;                // db exists and is not empty
  int64_t conf_stamp = 0;                 // region.conf's mtime, in ns
  std::optional<LoaderState> previous;    // the state file as the last run left it
};

enum class StartAction {
  kServe,   // run the dispatcher on db
  kImport,  // import the extract beside db, then swap it in
  kWait,    // nothing to serve: wait for an activation
};

struct StartPlan {
  StartAction action = StartAction::kWait;
  LoaderPhase phase = LoaderPhase::kWaiting;  // what the state file says meanwhile
  std::string error;                          // why the asked region is not imported
  std::vector<std::string> log;               // lines for update.log, in order
};

StartPlan DecideStart(const StartFacts& facts);

//---- How the extract reaches the importer

enum class Feed {
  kPlain,      // OSM XML: straight into the importer
  kBzip2,      // .osm.bz2: through bunzip2
  kPbf,        // PBF (the service's preprocessing script, or no script): through osmium
  kOwnScript,  // a preprocessing script of the user's: run it, then bunzip2 its output
};

// By the extract's file name and the script region.conf names ("" for
// none); "service_script" tells whether that script holds exactly the
// service's bytes.
Feed ChooseFeed(const std::string& extract_path, const std::string& script, bool service_script);

}  // namespace mapkeeper
