// Keeps the served database current from its replication directory
// (OVERPASS_DIFF_URL; layout in loader/update_plan.h). Each round it reads
// the directory's state.txt and, when there is something new, fetches the
// change files that follow the one last applied, in order and with no gap,
// checks every one whole (gzip, then the OSM change parsed through) before
// the database is touched (a change enters the directory the writer reads
// only once it passed), and applies them in one transaction through the
// running dispatcher with update_from_dir, so that queries keep being
// answered and a failure leaves the database as it was. The record of the
// last change applied (db/replication) is rewritten only after the commit.
//
// What is never applied: a change after a gap, a stream that went back or
// was replaced (other sequence numbers or times than those applied), the
// planet's streams on a regional database. Those stop the updater with the
// reason; the region must be imported anew. A change file that is missing,
// cut short or damaged is fetched again later with back-off, and so is one
// larger than it may be (UpdaterSettings::max_change_bytes, and half the
// volume's free space for a round's changes together) or dated more than a
// day ahead; one that stays missing (servers keep about three months) stops
// it too. A state.txt behind the record is looked at again later (a mirror
// that lags); only the applied change's point published otherwise shows a
// replaced stream.
//
// A change is streamed to a file in the work directory, never held in
// memory, and the work directory is emptied at the end of every round. A
// fetch ends when the stop function says so (asked about once a second), or
// when it moves less than 1 KiB/s for a minute; a round fetches for at most
// 30 minutes, and what it had by then is applied. Redirects are followed
// only to the directory's own scheme, host and port. A writer that
// failed leaves the dispatcher's write lock behind: the updater removes it
// when it still holds that writer's pid, so that the next round does not
// wait forever.
//
// Every step is told in changes.log, and the state in a ReplicationStatus
// (overpass/loader_state.h) that the loader writes to its state file.
//
// Not thread-safe: one round at a time, from the loader's one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/file_system.h"
#include "common/http_client.h"
#include "loader/child.h"
#include "loader/update_plan.h"
#include "overpass/loader_state.h"

namespace mapkeeper {

struct UpdaterSettings {
  std::string db_dir;    // the served database, holding the record
  std::string work_dir;  // emptied and filled with a round's change files
  std::string region;    // REGION_ID
  std::string diff_url;  // OVERPASS_DIFF_URL
  int64_t interval_seconds = 3600;  // between looks at state.txt
  int64_t batch = 24;               // changes applied in one transaction at most
  std::string meta = "yes";         // as imported: yes, attic or no
  // The most bytes one change may be, downloaded or unpacked.
  int64_t max_change_bytes = int64_t{4096} << 20;
};

// Runs the updater's programs (gzip, osmium, update_from_dir) to their end;
// a narrow seam so that tests can watch and script them.
class ProgramRunner {
 public:
  struct Ran {
    pid_t pid = -1;
    int status = 0;        // waitpid's
    bool stopped = false;  // a stop came: the program was ended with TERM
  };
  virtual ~ProgramRunner() = default;
  virtual Result<Ran> Run(const ChildSpec& spec) = 0;
};

// The real runner: waits while reading stops from "signals"; on a stop it
// sends the program TERM and waits for its end (never KILL: a writer ended
// by TERM rolls its transaction back).
class SignalAwareRunner final : public ProgramRunner {
 public:
  explicit SignalAwareRunner(Signals* signals) : signals_(signals) {}
  Result<Ran> Run(const ChildSpec& spec) override;

 private:
  Signals* const signals_;
};

class Updater {
 public:
  using LogFn = std::function<void(const std::string& line)>;
  // True when the round must end at once (a stop, a dispatcher that ended).
  using StopFn = std::function<bool()>;

  // Every pointer must outlive the updater; both functions must be set.
  // "stop_asked" is called on the round's thread.
  Updater(UpdaterSettings settings, FileSystem* fs, HttpClient* http, Clock* clock,
          ProgramRunner* runner, LogFn log, StopFn stop_asked);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One look at the directory: applies what is new (a batch at most) or
  // notes why not. Returns at once once stopped for good.
  void Round();

  const ReplicationStatus& status() const { return status_; }
  // Whether the last round ended because a stop came (from the runner or
  // the stop function).
  bool interrupted() const { return interrupted_; }

 private:
  // What fetching the next changes gave.
  struct Fetched {
    std::vector<ReplicationPoint> points;  // checked and unpacked, in order
    std::string problem;                   // why the fetch stopped short
    bool missing = false;                  // ... because the next file is not there
    bool stop = false;                     // ... for good
  };

  // Where the served database stands: its record or, with none, the last
  // point at or before its data's time (then recorded). Nothing when the
  // round must end; it has said why.
  void round();
  std::optional<ReplicationRecord> placeInStream(const ReplicationPoint& upstream);
  // GETs "name" of the directory, handing its body (at most "max_bytes")
  // to "sink" as it comes; false when it is not there (404 or 410).
  Result<bool> get(const std::string& name, size_t max_bytes, std::chrono::milliseconds limit,
                   std::function<Status(std::string_view)> sink);
  // The text of the point file "name" (state.txt or N.state.txt), or
  // nothing when it is not there.
  Result<std::optional<std::string>> getPoint(const std::string& name);
  Result<std::optional<ReplicationPoint>> fetchPoint(int64_t sequence);
  // What downloading a change file gave.
  struct Download {
    bool found = false;
    bool too_large = false;  // it went past the room it had; the rest was not read
    int64_t bytes = 0;
  };
  Result<Download> fetchChange(int64_t sequence, const std::string& path, int64_t room);
  Fetched fetchChanges(const ReplicationPoint& applied, const NextChanges& next);
  // Unpacks and checks the downloaded change "sequence" and, when it
  // passed, moves it into the writer's directory; why not, or "". Nothing
  // else stays behind.
  std::string unpack(int64_t sequence, const ChangeRoom& room, int64_t gz_bytes);
  std::string unpackAndCheck(int64_t sequence, const ChangeRoom& room, int64_t gz_bytes,
                             const std::string& gz_path, const std::string& osc_path);
  // Applies the unpacked changes; "" when they were committed.
  std::string apply(const ReplicationPoint& last);
  void clearLock(pid_t writer);

  // Ends the round: the state and when to look next.
  void ok(int64_t next_in);
  void retry(const std::string& problem);
  void stop(const std::string& problem);
  int64_t now() const;

  const UpdaterSettings settings_;
  FileSystem* const fs_;
  HttpClient* const http_;
  Clock* const clock_;
  ProgramRunner* const runner_;
  const LogFn log_;
  const StopFn stop_asked_;

  ReplicationStatus status_;
  // Rounds in a row that did not move: all of them, those that could not
  // apply the next change, and those that found its file missing.
  int failures_ = 0;
  int apply_failures_ = 0;
  int missing_ = 0;
  bool interrupted_ = false;
  int64_t round_ends_ = 0;  // Unix seconds: no fetch goes on past it
};

// How long to wait between looks at "diff_url" unless told: 60 s for a stream of minutely changes, an hour for any other.
int64_t DefaultUpdateInterval(std::string_view diff_url);

}  // namespace mapkeeper
