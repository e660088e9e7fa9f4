/*
 * Keeps a served database in step with a replication directory, one round at a time. A round reads
 * the newest published point, finds the database's own place, confirms that the stream is still
 * the same, fetches and checks a batch of changes, has update_from_dir apply them together and
 * then rewrites the record. It ends in ok, retry or stop, which set the health and the next check.
 * A request to stop sets interrupted_ instead, shared by downloads and child programs; callers
 * test it before they read a result as a success or a failure.
 */
#include "loader/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/url.h"

namespace mapkeeper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A point file is a few lines; a change file of a large region's day is
// tens of megabytes.
constexpr size_t kMaxPointBytes = 4096;
// These are upper limits for one request; get shortens them further when less of the round is
// left.
constexpr milliseconds kPointTimeout{30'000};
constexpr milliseconds kChangeTimeout{600'000};
// A server slower than this is given up on, and a round that fetched this
// long applies what it has: the loader looks after its dispatchers between
// rounds.
constexpr size_t kLowSpeedBytes = 1024;
constexpr seconds kLowSpeedTime{60};
// Fetching is bounded by this; applying is not, and may run past it.
constexpr int64_t kRoundSeconds = 30 * 60;

// Failures on one change before the updater gives up on it: applying (the
// change parses but the database refuses it), or its file staying away.
constexpr int kApplyAttempts = 3;
// The count is cleared only by ok, not by failures of another kind in between. Starting from a
// round that went well, the waits before the sixth look are 60, 120, 240, 480 and 960 seconds, so
// a file must stay away for about half an hour before updates stop.
constexpr int kMissingAttempts = 6;
constexpr int64_t kLongestRetry = 3600;

using Ran = ProgramRunner::Ran;

// Nine digits with leading zeros, "004000002" for 4000002, so that file names sort as text in the
// order of their sequences. The min keeps the unsigned subtraction from wrapping on a longer
// number.
std::string Name(int64_t sequence) {
  std::string digits = std::to_string(sequence);
  return std::string(9 - std::min<size_t>(9, digits.size()), '0') + digits;
}

// O_NOFOLLOW makes the open fail when the path is a symbolic link, and O_CLOEXEC keeps the
// descriptor from passing to child programs by itself. A failed open gives an Fd below zero, which
// callers must test.
Fd OpenForWrite(const std::string& path, bool append) {
  return Fd(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC),
                   0644));
}

}  // namespace

//---- Running programs

Result<ProgramRunner::Ran> SignalAwareRunner::Run(const ChildSpec& spec) {
  // Polls the child about five times a second, using the wait for a signal as the pause. A program
  // that could not be started is an error; one that ran and failed is a result with its status.
  Result<pid_t> pid = StartChild(spec);
  if (!pid.ok()) return pid.error();
  Ran ran{.pid = *pid};
  for (;;) {
    // Asked before the signal wait, so a child that has already ended keeps its own status and is
    // not marked as stopped.
    if (std::optional<int> status = ChildEnded(*pid)) {
      ran.status = *status;
      return ran;
    }
    if (!ran.stopped && signals_->Wait(milliseconds(200))) {
      ran.stopped = true;
      ::kill(*pid, SIGTERM);
    } else if (ran.stopped) {
      // SIGTERM has been sent once. This waits until the child is really gone, so that its files
      // are no longer being written when the caller cleans up.
      ran.status = WaitChild(*pid);
      return ran;
    }
  }
}

//---- When to look

int64_t DefaultUpdateInterval(std::string_view diff_url) {
  while (!diff_url.empty() && diff_url.back() == '/') diff_url.remove_suffix(1);
  // Only a minute stream is looked at each minute; hour, day and other directories are looked at
  // hourly.
  return diff_url.ends_with("/minute") ? 60 : 3600;
}

//---- The updater

Updater::Updater(UpdaterSettings settings, FileSystem* fs, HttpClient* http, Clock* clock,
                 ProgramRunner* runner, LogFn log, StopFn stop_asked)
    : settings_(std::move(settings)),
      fs_(fs),
      http_(http),
      clock_(clock),
      runner_(runner),
      log_(std::move(log)),
      stop_asked_(std::move(stop_asked)) {
  status_.base_url = settings_.diff_url;
}

// Runs one round between its set-up and its clean-up. The inner function returns from many places,
// so the removal of the work directory sits here, where each of those returns passes.
void Updater::Round() {
  interrupted_ = false;
  // A stopped updater stays stopped: later calls return here without touching the network or the
  // database.
  if (status_.health == ReplicationHealth::kStopped) return;
  // Set before the first request, because get measures its time limits against it.
  round_ends_ = now() + kRoundSeconds;
  round();
  // Whatever the outcome, nothing of the round stays on the volume.
  (void)fs_->RemoveTree(settings_.work_dir);
}

void Updater::round() {
  if (std::string refusal = StreamRefusal(settings_.region, settings_.diff_url); !refusal.empty()) {
    return stop(refusal);
  }
  // An error means the server could not be asked, an empty optional that it has no such file. Both
  // are tried again here, since a directory that works has a state.txt.
  Result<std::optional<std::string>> state = getPoint("state.txt");
  if (interrupted_) return;
  if (!state.ok()) return retry(state.error().message());
  if (!*state) return retry("the updates directory has no state.txt");
  Result<ReplicationPoint> upstream = ParsePoint(**state);
  if (!upstream.ok()) return retry("state.txt: " + upstream.error().message());
  // Upstream's place is published in the status before the database's own is known, so it shows
  // even when the steps below fail.
  status_.upstream_sequence = upstream->sequence;
  status_.upstream_timestamp = upstream->timestamp;

  // An empty result means placeInStream has already called retry or stop, or was interrupted, so
  // there is nothing left to report.
  std::optional<ReplicationRecord> applied = placeInStream(*upstream);
  if (!applied || interrupted_) return;
  // Sequence numbers mean something only within one directory. Going on with another would apply
  // changes that do not follow the data.
  if (!SameDirectory(applied->base_url, settings_.diff_url)) {
    return stop("the database follows " + applied->base_url + ", not " + settings_.diff_url);
  }
  status_.sequence = applied->applied.sequence;
  status_.timestamp = applied->applied.timestamp;

  NextChanges next = DecideNext(applied->applied, *upstream, settings_.batch);
  // Nothing new ends the round before any further request is made.
  if (next.behind.empty() && next.first > next.last) return ok(settings_.interval_seconds);

  // The directory must still be the stream the database came from.
  Result<std::optional<ReplicationPoint>> published = fetchPoint(applied->applied.sequence);
  if (interrupted_) return;
  if (!published.ok()) return retry(published.error().message());
  // A point the server does not have proves nothing against the stream, so the round goes on
  // without the comparison.
  if (*published) {
    if (std::string wrong = CheckAppliedPoint(applied->applied, **published); !wrong.empty()) {
      return stop(wrong);
    }
  }
  // Tested only after the applied point was compared: a replaced stream can also look as if it
  // were behind, and that must stop the updates rather than be tried again.
  if (!next.behind.empty()) return retry(next.behind);

  Fetched fetched = fetchChanges(applied->applied, next);
  if (interrupted_) return;
  if (fetched.stop) return stop(fetched.problem);
  // With no usable change the problem decides the outcome. With some, they are applied first, and
  // the problem comes up again in a later round as that round's first change.
  if (fetched.points.empty()) {
    if (fetched.missing && ++missing_ >= kMissingAttempts) {
      return stop(fetched.problem + "; the server no longer has it (servers keep about three "
                                    "months of changes): import the region anew");
    }
    return retry(fetched.problem);
  }
  if (!fetched.problem.empty()) log_("Applying what came before: " + fetched.problem);

  const ReplicationPoint& last = fetched.points.back();
  // The whole batch goes in with one run, so the database moves from its old point straight to the
  // last one fetched.
  std::string failed = apply(last);
  if (interrupted_) return;
  if (!failed.empty()) {
    // A refusal may pass, so it is tried again until the third in a row without a success between
    // them; then the updates stop.
    if (++apply_failures_ >= kApplyAttempts) {
      return stop(failed + " (" + std::to_string(kApplyAttempts) + " times)");
    }
    return retry(failed);
  }

  // The record is written only after the changes are in. In the other order, a failure between the
  // two would leave changes skipped for good. The URL is kept as the database had it, even if the
  // setting differs by a final slash.
  const ReplicationRecord done{.base_url = applied->base_url, .applied = last};
  if (Status written = fs_->WriteFile(JoinPath(settings_.db_dir, std::string(kRecordName)),
                                      FormatRecord(done), 0644);
      !written.ok()) {
    // The changes are in; the next round applies them again, which
    // changes nothing.
    log_("Cannot record change " + std::to_string(last.sequence) + ": " + written.error().message());
  }
  log_("Applied changes " + std::to_string(fetched.points.front().sequence) + " to " +
       std::to_string(last.sequence) + " (data of " + last.timestamp + ")");
  status_.sequence = last.sequence;
  status_.timestamp = last.timestamp;
  status_.last_applied = now();
  // More waiting: go on at once.
  ok(last.sequence < upstream->sequence ? 0 : settings_.interval_seconds);
}

// Where the database stands: from its record, or else by searching the directory for the last
// change no newer than the data. On an empty result the health is already set, except after an
// interruption.
std::optional<ReplicationRecord> Updater::placeInStream(const ReplicationPoint& upstream) {
  const std::string path = JoinPath(settings_.db_dir, std::string(kRecordName));
  if (Result<std::string> text = fs_->ReadFile(path); text.ok()) {
    // A record that cannot be read or parsed is not an error; the search below replaces it.
    if (std::optional<ReplicationRecord> record = ParseRecord(*text)) return record;
  }
  // No header told where the data stands: find it by the data's time.
  Result<std::string> version = fs_->ReadFile(JoinPath(settings_.db_dir, "osm_base_version"));
  const std::string timestamp = version.ok() ? TrimEnd(*version) : "";
  if (timestamp.empty()) {
    stop("the database has no timestamp, and its extract said nothing of its updates");
    return std::nullopt;
  }
  log_("Finding the change the data of " + timestamp + " ends with in " + settings_.diff_url);
  bool lookup_failed = false;
  Result<ReplicationPoint> start =
      FindStart(upstream, timestamp, [&](int64_t sequence) {
        Result<std::optional<ReplicationPoint>> p = fetchPoint(sequence);
        // FindStart returns at the first lookup that fails, so after an error this tells whether
        // the server could not be asked, which may pass, or the search itself found nothing old
        // enough, which will not.
        lookup_failed = !p.ok();
        return p;
      });
  if (!start.ok()) {
    if (interrupted_) return std::nullopt;
    if (lookup_failed) {
      retry(start.error().message());
    } else {
      stop(start.error().message() + ": import a newer extract");
    }
    return std::nullopt;
  }
  ReplicationRecord made{.base_url = settings_.diff_url, .applied = *start};
  log_("The data ends with change " + std::to_string(start->sequence) + " (" + start->timestamp + ")");
  (void)fs_->WriteFile(path, FormatRecord(made), 0644);
  // Returned even when the write failed: this round can go on, and the next one searches again.
  return made;
}

// Fetches one file of the directory into "sink". True means it arrived, false that the server does
// not have it (404 or 410), and an error anything else, so callers can treat a missing file
// differently from a failing server.
Result<bool> Updater::get(const std::string& name, size_t max_bytes, milliseconds limit,
                          std::function<Status(std::string_view)> sink) {
  const std::string url = ReplicationUrl(settings_.diff_url, name);
  // Never past the round's end (at least a second, since zero means none).
  const milliseconds left = seconds(std::max<int64_t>(1, round_ends_ - now()));
  Result<HttpResponse> r = http_->Do(HttpRequest{
      .url = url,
      .timeout = std::min(limit, left),
      .max_body_bytes = max_bytes,
      .redirects = RedirectPolicy::kSameOrigin,
      .body_sink = std::move(sink),
      .stop = [this] { return interrupted_ = interrupted_ || stop_asked_(); },
      .low_speed_bytes = kLowSpeedBytes,
      .low_speed_time = kLowSpeedTime,
  });
  if (!r.ok()) return r.error();
  // Tested ahead of other statuses, since a missing change is counted towards giving up, while a
  // status such as 503 is only tried again.
  if (r->status == 404 || r->status == 410) return false;
  if (r->status != 200) {
    return Error::New("GET \"" + RedactUrl(url) + "\": status " + std::to_string(r->status));
  }
  // An error the sink returned, such as a full disk, must not pass for a complete file just
  // because the status was 200.
  if (r->body_error) return *r->body_error;
  return true;
}

Result<std::optional<std::string>> Updater::getPoint(const std::string& name) {
  std::string text;
  // The chunks are gathered in memory, which kMaxPointBytes keeps small.
  Result<bool> found = get(name, kMaxPointBytes, kPointTimeout, [&](std::string_view chunk) {
    text += chunk;
    return Status();
  });
  if (!found.ok()) return found.error();
  return *found ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

Result<std::optional<ReplicationPoint>> Updater::fetchPoint(int64_t sequence) {
  Result<std::optional<std::string>> text = getPoint(SequencePath(sequence) + ".state.txt");
  if (!text.ok()) return text.error();
  // A missing point is an ordinary answer: FindStart takes it as below the first one kept, and
  // fetchChanges as a change not there.
  if (!*text) return std::optional<ReplicationPoint>();
  Result<ReplicationPoint> point = ParsePoint(**text);
  if (!point.ok()) {
    return Error::New("the state of change " + std::to_string(sequence) + ": " +
                      point.error().message());
  }
  return std::optional<ReplicationPoint>(*point);
}

// Downloads one change to "path", writing at most "room" bytes. A change past the room is reported
// in the result and not as an error, because the caller words it differently.
Result<Updater::Download> Updater::fetchChange(int64_t sequence, const std::string& path,
                                               int64_t room) {
  Fd file = OpenForWrite(path, false);
  if (file.get() < 0) {
    return Error::New("cannot store change " + std::to_string(sequence) + ": " +
                      std::strerror(errno));
  }
  Download download;
  // One byte past the room tells a change that does not fit from one that
  // just fits.
  Result<bool> found = get(
      SequencePath(sequence) + ".osc.gz", static_cast<size_t>(room) + 1, kChangeTimeout,
      [&](std::string_view chunk) -> Status {
        // Counted before writing, so the chunk that crosses the limit never reaches the disk.
        download.bytes += static_cast<int64_t>(chunk.size());
        if (download.bytes > room) {
          download.too_large = true;
          return Error::New("larger than the room it has");
        }
        if (::write(file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          return Error::New("cannot store change " + std::to_string(sequence) + ": " +
                            std::strerror(errno));
        }
        return Status();
      });
  // Must come before the error test: the refusal by the sink may come back from get as an error
  // and would hide the real reason.
  if (download.too_large) return download;
  if (!found.ok()) return found.error();
  download.found = *found;
  return download;
}

// Fetches, checks and unpacks the changes in order, and ends at the first one that fails. The
// points returned are therefore an unbroken run from next.first, each with its file in osc/, and
// can be applied even when "problem" is set.
Updater::Fetched Updater::fetchChanges(const ReplicationPoint& applied, const NextChanges& next) {
  Fetched fetched;
  (void)fs_->RemoveTree(settings_.work_dir);
  if (Status made = fs_->MakeDir(settings_.work_dir, 0755); !made.ok()) {
    fetched.problem = "cannot create " + settings_.work_dir + ": " + made.error().message();
    return fetched;
  }
  (void)fs_->MakeDir(JoinPath(settings_.work_dir, "osc"), 0755);
  // Unknown free space leaves the bound of the setting alone.
  Result<int64_t> free = fs_->FreeSpace(settings_.work_dir);
  const int64_t free_at_start = free.ok() ? *free : std::numeric_limits<int64_t>::max();
  int64_t used = 0;
  ReplicationPoint previous = applied;
  for (int64_t n = next.first; n <= next.last; ++n) {
    const std::string change = "change " + std::to_string(n);
    // Looked at between changes, so that what was fetched so far is still applied.
    if (now() >= round_ends_) {
      fetched.problem = "the round's " + std::to_string(kRoundSeconds / 60) +
                        " minutes are over before " + change;
      break;
    }
    Result<std::optional<ReplicationPoint>> point = fetchPoint(n);
    if (!point.ok()) {
      fetched.problem = point.error().message();
      break;
    }
    // Worked out anew for each change, as those already unpacked have taken part of the space.
    const ChangeRoom room = DecideChangeRoom(settings_.max_change_bytes, free_at_start, used);
    const std::string gz_path = JoinPath(settings_.work_dir, Name(n) + ".osc.gz");
    Result<Download> gz = fetchChange(n, gz_path, room.bytes);
    if (!gz.ok()) {
      fetched.problem = gz.error().message();
      break;
    }
    // A change needs both its point and its file. Only a real absence counts as missing; one that
    // was too large is there and must not count towards giving up.
    if (!*point || !gz->found) {
      fetched.problem = change + " is not in " + settings_.diff_url;
      fetched.missing = !gz->too_large;
      if (gz->too_large) fetched.problem = ChangeTooLarge(n, room, settings_.work_dir);
      break;
    }
    if (std::string wrong = CheckChangePoint(previous, n, **point); !wrong.empty()) {
      fetched.problem = wrong;
      // Only the first change of a batch may stop the updates. If good ones came before it, they
      // are applied, and the next round meets the same mismatch as its first change.
      fetched.stop = fetched.points.empty();
      break;
    }
    if (std::string ahead = CheckChangeDate(**point, now()); !ahead.empty()) {
      fetched.problem = ahead;
      break;
    }
    if (std::string bad = unpack(n, room, gz->bytes); !bad.empty()) {
      fetched.problem = bad;
      break;
    }
    // An interrupted unpack returns no problem, so without this test a change whose file never
    // reached osc/ would be listed as ready.
    if (interrupted_) break;
    Result<EntryInfo> unpacked =
        fs_->LinkInfo(JoinPath(JoinPath(settings_.work_dir, "osc"), Name(n) + ".osc"));
    // Only the unpacked size adds up, since unpack has removed the download by now.
    used += unpacked.ok() ? unpacked->size : 0;
    fetched.points.push_back(**point);
    // The next change is compared with this one, not with the applied point, so that times may not
    // go backwards within the batch either.
    previous = **point;
  }
  return fetched;
}

std::string Updater::unpack(int64_t sequence, const ChangeRoom& room, int64_t gz_bytes) {
  // The writer reads every file of osc/: a change goes in only once whole
  // and readable, and is unpacked and checked beside it.
  const std::string gz_path = JoinPath(settings_.work_dir, Name(sequence) + ".osc.gz");
  const std::string checking = JoinPath(settings_.work_dir, Name(sequence) + ".osc");
  const std::string checked =
      JoinPath(JoinPath(settings_.work_dir, "osc"), Name(sequence) + ".osc");
  // Both temporary files are removed below whatever this returns. After a successful rename the
  // second removal finds nothing, and its result is ignored.
  std::string bad = unpackAndCheck(sequence, room, gz_bytes, gz_path, checking);
  (void)fs_->RemoveFile(gz_path);
  if (bad.empty() && !interrupted_) {
    if (Status moved = fs_->Rename(checking, checked); !moved.ok()) {
      bad = "change " + std::to_string(sequence) + " cannot be stored: " + moved.error().message();
    }
  }
  (void)fs_->RemoveFile(checking);
  return bad;
}

std::string Updater::unpackAndCheck(int64_t sequence, const ChangeRoom& room, int64_t gz_bytes,
                                    const std::string& gz_path, const std::string& osc_path) {
  const std::string change = "change " + std::to_string(sequence);
  // While it is unpacked, the download takes its part of the room.
  const int64_t most = room.bytes - gz_bytes;
  if (most <= 0) return ChangeTooLarge(sequence, room, settings_.work_dir);
  Fd out = OpenForWrite(osc_path, false);
  if (out.get() < 0) return change + " cannot be unpacked: " + std::string(std::strerror(errno));
  Result<Ran> gunzip = runner_->Run(
      {.argv = {"gzip", "-dc", "--", gz_path}, .stdout_fd = out.get(), .max_file_bytes = most});
  if (!gunzip.ok()) return change + " cannot be unpacked: " + gunzip.error().message();
  // Checked before the status: a gzip ended by the stop request would otherwise be reported as a
  // broken file.
  if (gunzip->stopped) {
    interrupted_ = true;
    return "";
  }
  // The system sends SIGXFSZ to a program that writes past its file size limit, so this end means
  // the change is too large and not that the download is damaged.
  if (WIFSIGNALED(gunzip->status) && WTERMSIG(gunzip->status) == SIGXFSZ) {
    return ChangeTooLarge(sequence, room, settings_.work_dir);
  }
  if (gunzip->status != 0) return change + " is not a whole gzip file";
  // The check is in the exit status; what osmium prints is thrown away.
  Fd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // "-e" makes osmium read the whole file and not just its header, so an error near the end is
  // found before the writer sees the change. "-F osc" sets the format instead of leaving it to the
  // file name.
  Result<Ran> parsed = runner_->Run(
      {.argv = {"osmium", "fileinfo", "-e", "-F", "osc", "--", osc_path}, .stdout_fd = nowhere.get()});
  if (!parsed.ok()) return change + " cannot be checked: " + parsed.error().message();
  if (parsed->stopped) {
    interrupted_ = true;
    return "";
  }
  if (parsed->status != 0) return change + " is not a readable OSM change file";
  return "";
}

// Runs the writer over the changes gathered in osc/ and returns what went wrong, or "" on success
// and also after an interruption, which is why the caller tests interrupted_ first.
std::string Updater::apply(const ReplicationPoint& last) {
  std::vector<std::string> argv = {"update_from_dir",
                                   "--osc-dir=" + JoinPath(settings_.work_dir, "osc") + "/",
                                   "--version=" + last.timestamp, "--flush-size=0"};
  if (settings_.meta == "yes") argv.push_back("--meta");
  if (settings_.meta == "attic") argv.push_back("--keep-attic");
  Result<Ran> ran = runner_->Run({.argv = argv});
  if (!ran.ok()) return ran.error().message();
  // Comes before the test for a stop, because a writer ended by SIGTERM may leave its lock just as
  // a failed one may.
  if (ran->status != 0) clearLock(ran->pid);
  if (ran->stopped) {
    interrupted_ = true;
    log_("Stopped while applying changes up to " + std::to_string(last.sequence) +
         "; they were not committed");
    return "";
  }
  if (ran->status != 0) return "update_from_dir: " + StatusText(ran->status);
  return "";
}

void Updater::clearLock(pid_t writer) {
  const std::string lock = JoinPath(settings_.db_dir, "osm_base_shadow.lock");
  Result<std::string> holder = fs_->ReadFile(lock);
  if (!holder.ok()) return;
  // The lock is removed only if it names the writer that has just ended. One that names another
  // process may still be in use, and removing it would let two writers at the same files.
  if (TrimEnd(*holder) != std::to_string(writer)) return;
  if (fs_->RemoveFile(lock).ok()) log_("Removed the write lock the failed writer left");
}

// Clears all three counters, so that each limit counts failures since the last good round. A
// "next_in" of 0 makes the next check due at once.
void Updater::ok(int64_t next_in) {
  failures_ = 0;
  apply_failures_ = 0;
  missing_ = 0;
  status_.health = ReplicationHealth::kOk;
  status_.error.clear();
  status_.next_check = now() + next_in;
}

void Updater::retry(const std::string& problem) {
  status_.health = ReplicationHealth::kRetrying;
  status_.error = problem;
  // Counted before the call: the first failure passes 1 and waits 60 seconds.
  const int64_t wait = RetryDelaySeconds(++failures_, kLongestRetry);
  status_.next_check = now() + wait;
  log_(problem + "; trying again in " + std::to_string(wait) + " s");
}

void Updater::stop(const std::string& problem) {
  status_.health = ReplicationHealth::kStopped;
  status_.error = problem;
  // No time is set for another look, as Round does nothing more in this state.
  status_.next_check = 0;
  log_("Updates stopped: " + problem);
}

// Unix seconds from the clock passed in, which puts round limits, check times and the dates of
// changes on one scale.
int64_t Updater::now() const {
  return std::chrono::duration_cast<seconds>(clock_->Now().time_since_epoch()).count();
}

}  // namespace mapkeeper
