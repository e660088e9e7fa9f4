// The Overpass container's "dispatcher" program. At every start it puts
// right a swap that was interrupted, reads region.conf, compares the extract
// asked for with the one the served database was built from and, when they
// differ, imports the new one beside the served database (which keeps
// answering), swaps it in and becomes the dispatcher on it (exec). What it
// does is told in update.log (and on standard output) and in the state file
// (overpass/loader_state.h), which the service reads.
//
// Areas (what "is_in" and "area[...]" queries read) are built on a new
// database before it is swapped in, and served by a second dispatcher
// ("--areas"). While it serves a region whose region.conf names an updates
// directory (OVERPASS_DIFF_URL) and updates are on, the loader keeps the
// database current (loader/updater.h), telling it in changes.log, and
// rebuilds the areas after changes at most once per OVERPASS_AREA_INTERVAL.
// With areas or updates the loader stays the dispatchers' parent and ends
// when one of them ends. An import records where
// its extract stands in that directory (its header's replication sequence)
// in the new database, so that the first change applied is the one after.
// Since imports happen only at a start and updates only while serving, the
// two never write at once; a stop ends an update as it ends an import.
//
// What it will not do: import a file aria2 is still writing (a ".aria2"
// control file beside it, or a size or time that changes), a file outside
// the downloads directory (links resolved), or an extract whose import
// failed before, until region.conf is written anew. A stop (TERM, INT, HUP)
// during an import ends every child and discards the unfinished import; one
// during a swap is taken once the swap is done. A kill at any instant
// leaves a volume that the next start serves without a re-import.
//
// Not thread-safe: the whole program is one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/file_system.h"
#include "loader/child.h"
#include "loader/db_swap.h"
#include "loader/loader_plan.h"
#include "loader/loader_settings.h"
#include "overpass/loader_state.h"

namespace mapkeeper {


class RegionLoader {
 public:
  // "fs", "clock" and "signals" must outlive the loader.
  RegionLoader(LoaderSettings settings, FileSystem* fs, Clock* clock, Signals* signals);
  RegionLoader(const RegionLoader&) = delete;
  RegionLoader& operator=(const RegionLoader&) = delete;

  // Runs to the end. Serving execs the dispatcher and does not return;
  // otherwise the exit status: 0 when a wait for an activation was
  // stopped, 143 after a stop during an import, 1 when the volume could
  // not be put right or the dispatcher could not be started.
  int Run();

 private:
  // The outcome of an import.
  struct Outcome {
    bool ok = false;
    bool stopped = false;   // a stop was asked for
    bool retry = false;     // no fault of the extract: try it at the next start
    std::string error;      // why it failed
    std::string timestamp;  // the data's timestamp, when ok
    std::string header;     // the extract's header as "osmium fileinfo -j" tells it, when ok
  };

  StartFacts gatherFacts();
  // The extract region.conf names, checked: under the downloads directory,
  // a regular file, not being written. Sets the problem in "facts" instead.
  void checkExtract(const std::string& url, StartFacts& facts);
  // Waits while the file at "path" changes (at most a minute); its
  // identity once settled.
  std::optional<EntryInfo> settledFile(const std::string& path);
  // The preprocessing script region.conf names, resolved under the database
  // root; empty with "problem" set when it is not an executable file there.
  std::string checkScript(const std::string& named, std::string* problem);

  Outcome import(const std::string& extract, const std::string& script);
  // Pumps "extract" into the importer (through a converter), writing the
  // state as the bytes go; the importer's status, or a stop.
  Outcome feed(const std::string& extract, Feed kind);
  Outcome runOwnScript(const std::string& extract, const std::string& script);
  // The reading of the data timestamp beside the import, and the pipe of
  // its answer.
  struct TimestampReader {
    pid_t pid;
    Fd out;
  };
  std::optional<TimestampReader> startTimestampReader(const std::string& extract);
  // Waits for the reader; the newest object's timestamp, or why there is
  // none.
  Result<std::string> collectTimestamp(TimestampReader& reader);
  // Waits for "pid" while taking stops; its status, or nothing on a stop.
  std::optional<int> waitOrStop(pid_t pid);
  // Rewrites the state file while an import runs when it was last written
  // at "*last" or more than kHeartbeat before: the service takes a state
  // file left unwritten for long as a loader that is gone.
  void keepStateFresh(std::chrono::steady_clock::time_point* last);

  // The dispatcher serving the database, or its areas.
  std::vector<std::string> dispatcherArgs(bool areas = false) const;
  // Starts the dispatchers of the served database (both when areas are
  // on); the started ones.
  std::vector<pid_t> startDispatchers(const char* why);
  void removeStaleIpc();
  // Removes db.old after a swap, without waiting for it.
  void removeRetired();
  void startBackgroundDispatcher();
  void stopBackgroundDispatcher();
  // Stops every child and discards the import; the exit status.
  int stopImport();
  [[noreturn]] void serve();
  // Serves with the dispatchers as children, keeping the database current.
  [[noreturn]] void superviseDispatchers();
  // Builds the areas of the database in "db_dir" (without a dispatcher)
  // or, when empty, of the served one through the dispatchers. False when
  // a stop came.
  bool buildAreas(const std::string& db_dir);
  void readAreasTimestamp();
  // Whether the served database follows an updates directory.
  bool followsUpdates() const;
  // Writes the extract's place in its updates directory, as its "header"
  // (Outcome::header) tells it, into db.new.
  void recordReplicationStart(const std::string& header);
  // The standard output of a program, read while it runs (see
  // collectOutput), or why there is none.
  Result<std::string> outputOf(const std::vector<std::string>& argv);
  // Reads the output of child "pid" from "out" while it runs, taking stops
  // (the child is then ended) and keeping the state file fresh, and waits
  // for its end. Errors: kStoppedImport, "PROGRAM stopped with status N"
  // (StatusText), "PROGRAM printed more than 1048576 bytes" (the rest was
  // drained, so the child never hangs on a full pipe).
  Result<std::string> collectOutput(pid_t pid, const Fd& out, const std::string& program);
  int waitForActivation();

  void log(const std::string& line);
  void logChange(const std::string& line);
  void logTo(const char* name, const std::string& line);
  void writeState();
  void enterPhase(LoaderPhase phase);
  void removeConversionFiles();
  // Keeps the last lines of a log of ours.
  void trimLog(const char* name);

  std::string dbFile(const char* name) const { return JoinPath(settings_.db_root, name); }

  // Constant after construction.
  const LoaderSettings settings_;
  const DbPaths paths_;
  FileSystem* const fs_;
  Clock* const clock_;
  Signals* const signals_;

  // What gatherFacts found region.conf to ask for.
  std::string extract_path_;  // the extract, links resolved
  std::string script_;        // the preprocessing script, resolved; "" for none
  std::string diff_url_;      // OVERPASS_DIFF_URL
  bool script_is_service_ = false;
  Feed feed_ = Feed::kPbf;

  LoaderState state_;
  bool state_write_failed_ = false;  // the last write of the state file failed
  std::vector<pid_t> background_dispatchers_;
};

}  // namespace mapkeeper
