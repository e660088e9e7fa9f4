/*
 * Runs the loader from start to exit: it puts the volume right, gathers what region.conf asks for,
 * acts on DecideStart's plan, and ends by serving, waiting or stopping. gatherFacts also fills
 * members that later steps read, such as extract_path_, feed_, script_ and diff_url_, so it must
 * run before import and serve. An import fills db.new by pumping the extract through pipes into
 * child programs, and SwapIn then puts it in place. state_ is the shared record, which enterPhase
 * and writeState put into the state file. A stop seen during an import travels up as a stopped
 * outcome to stopImport, which ends the process group.
 */
#include "loader/region_loader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/http_client.h"
#include "common/percent_encoding.h"
#include "common/time_text.h"
#include "loader/updater.h"
#include "overpass/disk_space.h"
#include "overpass/region_conf.h"

namespace mapkeeper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kLogLinesKept = 1000;
constexpr size_t kMaxConfBytes = 64 << 10;
constexpr size_t kFeedChunk = 1 << 20;
// How long children get to end after TERM before KILL.
constexpr milliseconds kStopGrace{10000};
// The state file while an import reads: at most once a second, and at
// least every 2 s while the importer finishes.
constexpr seconds kProgressInterval{1};
constexpr seconds kHeartbeat{2};
// A file written this recently is watched until it stays as it is.
constexpr int64_t kSettleNs = 2'000'000'000;
// One try a second, so a file that is still being written is given about a minute.
constexpr int kSettleTries = 60;
// What the loader keeps of a program's output: an extract's header as
// osmium prints it is a few hundred bytes, but its producer chooses it, and
// anything longer is not read as a header.
constexpr size_t kMaxOutputBytes = 1 << 20;

constexpr const char* kStoppedImport = "the import was stopped before it finished";

// A file of ours opened for appending; a link in its place is refused.
Fd OpenLog(const std::string& path, bool truncate) {
  // A failed open gives -1, which the users of a log can bear: WriteText skips it and ChildSpec
  // takes it as the loader's own output. With O_APPEND each write lands at the file's current end,
  // so the loader and its children can share update.log without overwriting each other.
  return Fd(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND),
                   0644));
}

std::string Stamp() { return "[" + FormatNow("%Y-%m-%d %H:%M:%S", Zone::kLocal) + "] "; }

void WriteText(int fd, const std::string& text) {
  if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) {
    // A log line that cannot be written is lost; nothing else depends on it.
  }
}

int64_t UnixSeconds(Clock* clock) {
  return std::chrono::duration_cast<seconds>(clock->Now().time_since_epoch()).count();
}

struct Pipe {
  Fd read{-1};
  Fd write{-1};
};

// Both ends are close-on-exec, so a program started later does not inherit a stray copy. A copied
// write end would keep the reader from ever seeing the end of its input.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return p;
}

}  // namespace

// paths_ is built from settings_ and not from the parameter, which has been moved from by then;
// settings_ must therefore stay declared before paths_ in the class. The three pointers are
// borrowed and must outlive the loader.
RegionLoader::RegionLoader(LoaderSettings settings, FileSystem* fs, Clock* clock, Signals* signals)
    : settings_(std::move(settings)),
      paths_(settings_.db_root),
      fs_(fs),
      clock_(clock),
      signals_(signals) {}

//---- Main

int RegionLoader::Run() {
  ::signal(SIGPIPE, SIG_IGN);  // a converter that dies shows as a write error
  // osmium reads ahead of what it has converted (about a tenth of a 12 MB
  // extract with its default queues, measured); with the shortest queues
  // the bytes fed tell how far the import has come, at no cost in time.
  for (const char* queue : {"OSMIUM_MAX_INPUT_QUEUE_SIZE", "OSMIUM_MAX_OSMDATA_QUEUE_SIZE",
                            "OSMIUM_MAX_OUTPUT_QUEUE_SIZE"}) {
    ::setenv(queue, "2", 0);
  }
  // Trimmed before this run starts a child that holds the log open.
  trimLog("update.log");
  trimLog("changes.log");
  // Comes before gatherFacts, which reads db and its marker: recovery may rename another directory
  // to db, and facts read earlier would describe the wrong one.
  Result<std::vector<std::string>> recovered = RecoverSwap(fs_, paths_);
  if (!recovered.ok()) {
    log("Cannot put the database volume right: " + recovered.error().message());
    state_.error = recovered.error().message();
    enterPhase(LoaderPhase::kFailed);
    return 1;
  }
  for (const std::string& line : *recovered) log(line);
  removeConversionFiles();
  // What an updater's round left when the loader was killed in it.
  (void)fs_->RemoveTree(dbFile("changes"));

  StartFacts facts = gatherFacts();
  StartPlan plan = DecideStart(facts);
  if (facts.extract) {
    state_.asked = facts.extract;
  } else if (facts.has_conf) {
    // Without a usable extract its size and time are unknown, but the state file can still say
    // which region and URL were asked for.
    state_.asked = ExtractIdentity{.region = facts.region, .url = facts.url};
  }
  // A database without a readable marker is served all the same, under an empty identity.
  if (facts.has_served) state_.served = facts.served.value_or(ExtractIdentity{});
  if (Result<std::string> v = fs_->ReadFile(JoinPath(paths_.served, "osm_base_version")); v.ok()) {
    state_.data_timestamp = TrimEnd(*v);
  }
  state_.error = plan.error;
  // Carries an earlier rejection into the new state. enterPhase below rewrites the state file, and
  // without this copy the next start would find no rejection and run the same failing import
  // again.
  if (facts.previous && plan.phase == LoaderPhase::kFailed && facts.previous->rejected) {
    state_.rejected = facts.previous->rejected;
    state_.rejected_conf_stamp = facts.previous->rejected_conf_stamp;
  }
  for (const std::string& line : plan.log) log(line);
  enterPhase(plan.phase);

  // serve does not come back: it becomes the dispatcher or exits. Past the next line the action is
  // kImport, which DecideStart picks only when facts.extract is set, so the code below may
  // dereference it.
  if (plan.action == StartAction::kServe) serve();
  if (plan.action == StartAction::kWait) return waitForActivation();

  // A database that surely cannot fit is not begun: the served one stays,
  // and the import is tried again at the next start.
  std::optional<std::string> no_room =
      ImportSpaceProblem(settings_.db_root, facts.extract->size, fs_->FreeSpace(settings_.db_root));
  if (facts.has_served && !no_room) startBackgroundDispatcher();
  // Lack of space is turned into an outcome with retry set, so it takes the common failure path
  // below without condemning the extract.
  Outcome out =
      no_room ? Outcome{.retry = true, .error = *no_room} : import(extract_path_, script_);
  if (out.stopped) return stopImport();
  if (out.ok) {
    Status marked =
        fs_->WriteFile(JoinPath(paths_.fresh, "osm_base_version"), out.timestamp + "\n", 0644);
    // buildAreas returns false only for a stop. Areas that fail to build do not fail the import,
    // and the database goes on without them.
    if (marked.ok() && settings_.areas && !buildAreas(paths_.fresh)) return stopImport();
    if (marked.ok()) {
      // Written ahead of the marker, as are the version file and the areas: once the marker
      // exists, RecoverSwap may promote db.new, so nothing belonging to it may come later.
      recordReplicationStart(out.header);
      marked =
          fs_->WriteFile(JoinPath(paths_.fresh, kMarkerName), FormatMarker(*facts.extract), 0644);
    }
    if (!marked.ok()) {
      out = Outcome{.retry = true,
                    .error = "cannot write into " + paths_.fresh +
                             " (disk full?): " + marked.error().message()};
    }
  }
  if (!out.ok) {
    log("Import failed: " + out.error);
    (void)fs_->RemoveTree(paths_.fresh);  // the next start removes what is left
    state_.error = out.error;
    // Only a failure that would come again is held against the extract. A full disk, or an extract
    // that changed meanwhile, leaves no rejection, so the next start tries again.
    if (!out.retry) {
      state_.rejected = facts.extract;
      state_.rejected_conf_stamp = facts.conf_stamp;
    }
    enterPhase(LoaderPhase::kFailed);
    if (!facts.has_served) return waitForActivation();
    log("Keeping the previous database");
    serve();
  }
  log("Import complete (data of " + out.timestamp + ")");

  // From here a stop waits until the swap is done: both renames are quick,
  // and either leaves a volume the next start completes.
  enterPhase(LoaderPhase::kSwapping);
  // SwapIn requires that no dispatcher runs on db. Queries go unanswered from here until serve
  // starts the dispatchers again.
  stopBackgroundDispatcher();
  if (Status swapped = SwapIn(fs_, paths_); !swapped.ok()) {
    log("The swap failed: " + swapped.error().message());
    Result<std::vector<std::string>> undone = RecoverSwap(fs_, paths_);
    for (const std::string& line : undone.ok() ? *undone : std::vector<std::string>{}) log(line);
    state_.error = "the swap failed: " + swapped.error().message();
    enterPhase(LoaderPhase::kFailed);
    if (!facts.has_served) return waitForActivation();
    serve();
  }
  // The new identity, its timestamp and the cleared rejection reach the state file with the next
  // enterPhase; until then the file still tells of the swap.
  state_.served = facts.extract;
  state_.data_timestamp = out.timestamp;
  state_.error.clear();
  state_.rejected.reset();
  state_.rejected_conf_stamp = 0;
  log("Region " + facts.region + " is in place");
  removeRetired();
  // A stop that arrived during the swap has been kept by signals_ and is honoured here, with the
  // new database in place and no dispatcher started yet.
  if (signals_->StopRequested()) {
    enterPhase(LoaderPhase::kServing);
    return 143;
  }
  serve();
}

//---- What region.conf asks for

StartFacts RegionLoader::gatherFacts() {
  // Each early return leaves the remaining facts at their defaults. DecideStart reads a missing
  // extract as a failure to report, with extract_problem as its text.
  StartFacts facts;
  Result<std::vector<std::string>> names = fs_->ListDir(paths_.served);
  // An empty directory does not count as a database, so the loader waits for a region instead of
  // serving nothing.
  facts.has_served = names.ok() && !names->empty();
  if (facts.has_served) {
    if (Result<std::string> marker = fs_->ReadFile(JoinPath(paths_.served, kMarkerName));
        marker.ok()) {
      facts.served = ParseMarker(*marker);
    }
  }
  facts.previous = ReadLoaderState(fs_, settings_.db_root);

  const std::string conf_path = dbFile("region.conf");
  Result<FileTail> text = fs_->ReadTail(conf_path, kMaxConfBytes, Links::kRefuse);
  if (!text.ok()) return facts;
  facts.has_conf = true;
  if (Result<EntryInfo> info = fs_->LinkInfo(conf_path); info.ok())
    facts.conf_stamp = info->mtime_ns;
  RegionConf conf = ReadRegionConf(text->content);
  facts.region = conf.region_id;
  facts.url = conf.planet_url;
  // Set before the extract is checked, so the served region can follow its updates even when its
  // extract file has since been removed.
  diff_url_ = conf.diff_url;
  if (!conf.planet_preprocess.empty()) {
    // checkScript writes its complaint straight into extract_problem. An empty result ends the
    // gathering there, since the extract could not be fed as region.conf asks.
    script_ = checkScript(conf.planet_preprocess, &facts.extract_problem);
    if (script_.empty()) return facts;
  }
  checkExtract(conf.planet_url, facts);
  return facts;
}

// Checks go from cheap to slow: the URL's form, the file's presence, its place under the downloads
// directory, a download in progress, and last the wait for it to settle. Only when all pass are
// extract_path_, feed_ and facts.extract set.
void RegionLoader::checkExtract(const std::string& url, StartFacts& facts) {
  std::optional<std::string> path;
  if (url.starts_with("file://")) path = DecodePercent(std::string_view(url).substr(7));
  // An encoded zero byte is refused because system calls would end the path there, and so open
  // another file than the one checked.
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) {
    facts.extract_problem = "OVERPASS_PLANET_URL must be a file:// URL of the extract";
    return;
  }
  Result<std::string> resolved = fs_->RealPath(*path);
  if (!resolved.ok()) {
    facts.extract_problem = "the extract " + *path + " does not exist";
    facts.extract_retry = true;
    return;
  }
  Result<std::string> root = fs_->RealPath(settings_.downloads_root);
  // Both sides are resolved first, so a link or ".." in the URL cannot lead outside the downloads
  // directory, and a downloads directory that is itself a link still matches.
  if (!root.ok() || !IsInsideDir(*resolved, *root)) {
    facts.extract_problem =
        "the extract " + *path + " is not a file under " + settings_.downloads_root;
    return;
  }
  // The name in the URL may be a link to the real file, and the control file may lie beside
  // either.
  for (const std::string& named : {*path, *resolved}) {
    if (fs_->LinkInfo(named + ".aria2").ok()) {
      facts.extract_problem =
          "the extract " + *path + " is still being downloaded (" + named + ".aria2 is beside it)";
      facts.extract_retry = true;
      return;
    }
  }
  std::optional<EntryInfo> file = settledFile(*resolved);
  if (!file || !file->is_regular) {
    facts.extract_problem = file ? "the extract " + *path + " is not a regular file"
                                 : "the extract " + *path + " keeps changing";
    facts.extract_retry = true;
    return;
  }
  extract_path_ = *resolved;
  // The time is kept in whole seconds because the marker stores seconds; finer values would make a
  // served extract look different from itself after a restart.
  facts.extract = ExtractIdentity{.region = facts.region,
                                  .url = url,
                                  .size = file->size,
                                  .mtime = file->mtime_ns / 1'000'000'000};
  // The name in the URL decides the format, not the name it resolves to.
  feed_ = ChooseFeed(*path, script_, script_is_service_);
}

// Returns the file's facts once its last change is at least 2 s old. A file changed 1.5 s ago is
// looked at again after a second and passes if it stayed as it was. A time in the future gives a
// negative age and keeps it waiting. Nothing is returned when the tries run out, a stop comes or
// the file cannot be looked up.
std::optional<EntryInfo> RegionLoader::settledFile(const std::string& path) {
  Result<EntryInfo> seen = fs_->LinkInfo(path);
  for (int i = 0; seen.ok() && i < kSettleTries; ++i) {
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
            .count();
    if (now_ns - seen->mtime_ns >= kSettleNs) return *seen;
    if (signals_->Wait(seconds(1))) return std::nullopt;
    seen = fs_->LinkInfo(path);
  }
  return std::nullopt;
}

// The complaint is written first and cleared only at the end, so each early return already carries
// it. On success the resolved path is returned and script_is_service_ is set, which ChooseFeed
// needs: a script with the service's own bytes is replaced by the built-in conversion.
std::string RegionLoader::checkScript(const std::string& named, std::string* problem) {
  *problem = "OVERPASS_PLANET_PREPROCESS=" + named + " is not an executable file under " +
             settings_.db_root;
  Result<std::string> resolved = fs_->RealPath(named);
  Result<std::string> root = fs_->RealPath(settings_.db_root);
  if (!resolved.ok() || !root.ok() || !IsInsideDir(*resolved, *root)) return "";
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(resolved->c_str(), X_OK) != 0) {
    return "";
  }
  Result<std::string> bytes = fs_->ReadFile(*resolved);
  script_is_service_ = bytes.ok() && *bytes == kPreprocessScript;
  problem->clear();
  return *resolved;
}

//---- Import

RegionLoader::Outcome RegionLoader::import(const std::string& extract, const std::string& script) {
  (void)fs_->RemoveTree(paths_.fresh);
  // db.new is created anew for each import, so files of an earlier attempt cannot mix with this
  // one's.
  if (Status made = fs_->MakeDir(paths_.fresh, 0755); !made.ok()) {
    return Outcome{.retry = true,
                   .error = "cannot create " + paths_.fresh + ": " + made.error().message()};
  }
  state_.bytes_read = 0;
  state_.bytes_total = 0;

  // Reads the extract in a second process while the import runs, so finding the newest object's
  // time need not wait for the importer. Its result is collected after the import.
  std::optional<TimestampReader> reader = startTimestampReader(extract);
  Outcome out;
  if (feed_ == Feed::kOwnScript) {
    log("Preprocessing with " + script + ", then importing");
    out = runOwnScript(extract, script);
  } else {
    log((feed_ == Feed::kPbf ? "Converting and importing " : "Importing ") + extract);
    out = feed(extract, feed_);
  }
  // Done whatever the outcome, since the user's script may leave a large file behind.
  removeConversionFiles();
  if (out.stopped) return out;

  // An unreadable extract is the cause of a failed import too: say so first.
  Result<std::string> timestamp =
      reader ? collectTimestamp(*reader)
             : Result<std::string>(Error::New(extract + " is not a readable OSM extract"));
  // Asked before the timestamp's own error is used: a stop makes collectTimestamp fail too, and
  // that error, returned without retry, would get a sound extract rejected.
  if (signals_->StopRequested()) return Outcome{.stopped = true};
  if (!timestamp.ok()) return Outcome{.error = timestamp.error().message()};
  if (!out.ok) return out;

  // The header's time is what the data is complete up to, and where its
  // updates start; the newest object's is older whenever the last hours
  // changed nothing in the region, so it only stands in for a header
  // without one.
  Result<std::string> header = outputOf({"osmium", "fileinfo", "-j", "--", extract});
  if (signals_->StopRequested()) return Outcome{.stopped = true};
  if (!header.ok()) log("The extract's header cannot be read: " + header.error().message());
  out.header = header.ok() ? std::move(*header) : "";
  out.timestamp = HeaderTimestamp(out.header).value_or(*timestamp);

  // Compares the file with the identity taken at the start. A changed file may have been read half
  // old and half new, and the marker would name data the database does not hold. The retry leaves
  // the new file free to be imported.
  Result<EntryInfo> after = fs_->LinkInfo(extract);
  if (!after.ok() || after->size != state_.asked->size ||
      after->mtime_ns / 1'000'000'000 != state_.asked->mtime) {
    return Outcome{.retry = true,
                   .error = "the extract " + extract + " changed while it was imported"};
  }
  return out;
}

// Pumps the extract through this process, so that bytes_read tells the progress. Plain XML goes
// from the feed pipe to update_database; the other kinds go from the feed pipe to the converter,
// through the mid pipe, and into update_database. On a stop it returns with the children still
// running, and stopImport ends them.
RegionLoader::Outcome RegionLoader::feed(const std::string& extract, Feed kind) {
  Fd in(::open(extract.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return Outcome{.error = "cannot read the extract " + extract + ": " + std::strerror(errno)};
  }
  struct stat st {};
  ::fstat(in.get(), &st);
  state_.bytes_total = st.st_size;
  Fd update_log = OpenLog(dbFile("update.log"), false);
  Fd conversion_log(-1);
  if (kind == Feed::kPbf) {
    conversion_log = OpenLog(dbFile("preprocess.log"), true);
    WriteText(conversion_log.get(),
              Stamp() + "Starting PBF\u2192XML conversion, streamed into the importer...\n");
  }

  Result<Pipe> feed_pipe = MakePipe();
  Result<Pipe> mid = MakePipe();
  if (!feed_pipe.ok() || !mid.ok()) return Outcome{.retry = true, .error = "cannot make a pipe"};
  std::vector<std::string> converter;
  if (kind == Feed::kPbf) converter = {"osmium", "cat", "-F", "pbf", "-f", "osm", "-o", "-", "-"};
  if (kind == Feed::kBzip2) converter = {"bunzip2", "-c"};

  std::vector<std::string> importer = {"update_database", "--db-dir=" + paths_.fresh + "/"};
  // "yes" and "attic" each add their own option; another value adds neither.
  if (settings_.meta == "yes") importer.push_back("--meta");
  if (settings_.meta == "attic") importer.push_back("--keep-attic");
  importer.insert(importer.end(), {"--flush-size=" + settings_.flush_size,
                                   "--compression-method=gz", "--map-compression-method=gz"});

  std::optional<pid_t> converter_pid;
  if (!converter.empty()) {
    Result<pid_t> started =
        StartChild({.argv = converter,
                    .stdin_fd = feed_pipe->read.get(),
                    .stdout_fd = mid->write.get(),
                    .stderr_fd = kind == Feed::kPbf ? conversion_log.get() : update_log.get()});
    if (!started.ok()) return Outcome{.error = started.error().message()};
    converter_pid = *started;
  }
  Result<pid_t> importer_pid =
      StartChild({.argv = importer,
                  .stdin_fd = converter.empty() ? feed_pipe->read.get() : mid->read.get(),
                  .stdout_fd = update_log.get(),
                  .stderr_fd = update_log.get()});
  if (!importer_pid.ok()) return Outcome{.error = importer_pid.error().message()};
  // The children hold their own copies by now. Keeping the read end here would hide that the first
  // stage has gone, and keeping mid's write end would leave the importer waiting for more input
  // after the converter ended.
  feed_pipe->read.Close();
  mid->read.Close();
  mid->write.Close();
  ::fcntl(feed_pipe->write.get(), F_SETFL, O_NONBLOCK);

  // Pump the extract into the first stage, counting what it has taken.
  std::string buffer(kFeedChunk, '\0');
  // "pending" counts the bytes read but not yet taken, and "offset" says where they start. If the
  // pipe takes 65536 of a 1048576-byte chunk, 983040 bytes are pending at offset 65536, and the
  // file is not read again until they are gone.
  size_t pending = 0, offset = 0;
  bool eof = false;
  auto last_state = std::chrono::steady_clock::now();
  writeState();
  while (!eof || pending > 0) {
    // Watches the signals together with the pipe, so a stop is noticed even while the importer
    // takes nothing. The timeout of one second keeps the loop turning for the state file.
    pollfd fds[2] = {{.fd = feed_pipe->write.get(), .events = POLLOUT, .revents = 0},
                     {.fd = signals_->fd(), .events = POLLIN, .revents = 0}};
    ::poll(fds, 2, 1000);
    // Also empties the signalfd: an unread child exit would make poll return at once on every
    // turn.
    if (signals_->StopRequested()) return Outcome{.stopped = true};
    // Not an error in itself: the children's exit statuses, collected below, say what went wrong.
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the reader has gone
    if (fds[0].revents & POLLOUT) {
      if (pending == 0) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR) {
          return Outcome{.error =
                             "cannot read the extract " + extract + ": " + std::strerror(errno)};
        }
        // An interrupted read leaves pending at 0 without setting eof, so the loop simply reads
        // again.
        if (n == 0) eof = true;
        pending = n > 0 ? static_cast<size_t>(n) : 0;
        offset = 0;
      }
      if (pending > 0) {
        ssize_t n = ::write(feed_pipe->write.get(), buffer.data() + offset, pending);
        // Run ignores SIGPIPE, so a vanished reader shows as an error here and does not end the
        // loader.
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // EPIPE: the reader has gone
        if (n > 0) {
          offset += static_cast<size_t>(n);
          pending -= static_cast<size_t>(n);
          state_.bytes_read += n;
        }
      }
    }
    if (std::chrono::steady_clock::now() - last_state >= kProgressInterval) {
      last_state = std::chrono::steady_clock::now();
      writeState();
    }
  }
  // Closing the last write end is what tells the first stage that its input is complete; waiting
  // for the children before this would last forever.
  feed_pipe->write.Close();
  writeState();

  int worst = 0;
  // The converter is asked first and the first failure is kept. When a broken conversion makes the
  // importer fail as well, the message gives the converter's status, which is nearer the cause.
  for (std::optional<pid_t> pid : {converter_pid, std::optional<pid_t>(*importer_pid)}) {
    if (!pid) continue;
    std::optional<int> status = waitOrStop(*pid);
    // A child ended by TERM, INT or HUP counts as stopped from outside, so the extract is not
    // rejected for it.
    if (!status || EndedByStop(*status)) return Outcome{.stopped = true};
    if (worst == 0) worst = *status;
  }
  if (worst != 0) {
    return Outcome{.error = "the conversion or the importer " + StatusText(worst) +
                            " (see the lines above)"};
  }
  if (kind == Feed::kPbf) WriteText(conversion_log.get(), Stamp() + "Conversion complete.\n");
  return Outcome{.ok = true};
}

RegionLoader::Outcome RegionLoader::runOwnScript(const std::string& extract,
                                                 const std::string& script) {
  // The script gets the extract at planet.osm.bz2 and leaves bzip2-compressed
  // XML there.
  const std::string input = dbFile("planet.osm.bz2");
  Fd update_log = OpenLog(dbFile("update.log"), false);
  // The copy must end well before the script runs, as the script works on that copy and the user's
  // extract stays untouched.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"cp", "--", extract, input}, std::vector<std::string>{script}}) {
    Result<pid_t> pid =
        StartChild({.argv = step, .stdout_fd = update_log.get(), .stderr_fd = update_log.get()});
    if (!pid.ok()) return Outcome{.error = pid.error().message()};
    std::optional<int> status = waitOrStop(*pid);
    if (!status || EndedByStop(*status)) return Outcome{.stopped = true};
    if (*status != 0) return Outcome{.error = step[0] + " " + StatusText(*status)};
  }
  // The script's result is fed like any bzip2 file, so the progress counts its bytes and not those
  // of the original extract.
  return feed(input, Feed::kBzip2);
}

// Starts osmium and returns at once with its process and the read end of its output. The write end
// held here goes when "out" leaves scope, so the reader later sees the end once osmium exits. The
// caller must hand the result to collectTimestamp, or the child is left unreaped.
std::optional<RegionLoader::TimestampReader> RegionLoader::startTimestampReader(
    const std::string& extract) {
  Result<Pipe> out = MakePipe();
  if (!out.ok()) return std::nullopt;
  Fd update_log = OpenLog(dbFile("update.log"), false);
  Result<pid_t> pid =
      StartChild({.argv = {"osmium", "fileinfo", "-e", "-g", "data.timestamp.last", "--", extract},
                  .stdout_fd = out->write.get(),
                  .stderr_fd = update_log.get()});
  if (!pid.ok()) return std::nullopt;
  return TimestampReader{.pid = *pid, .out = std::move(out->read)};
}

Result<std::string> RegionLoader::collectTimestamp(TimestampReader& reader) {
  Result<std::string> text = collectOutput(reader.pid, reader.out, "osmium");
  if (!text.ok()) {
    return Error::New(signals_->StopRequested() ? kStoppedImport
                                                : extract_path_ + " is not a readable OSM extract");
  }
  *text = TrimEnd(*text);
  if (text->empty()) return Error::New(extract_path_ + " holds no timestamp");
  return text;
}

// Saves the extract's position in the update stream beside the new data, so the two are swapped in
// together. A header without a position, or a failed write, does not fail the import.
void RegionLoader::recordReplicationStart(const std::string& header) {
  if (diff_url_.empty()) return;
  std::optional<ReplicationPoint> point = HeaderPoint(header);
  if (!point) {
    log("The extract's header does not say where it stands in " + diff_url_ +
        "; updates start from the data's timestamp");
    return;
  }
  const ReplicationRecord record{.base_url = diff_url_, .applied = *point};
  if (fs_->WriteFile(JoinPath(paths_.fresh, std::string(kRecordName)), FormatRecord(record), 0644)
          .ok()) {
    log("The extract ends with change " + std::to_string(point->sequence) + " (" +
        point->timestamp + ") of " + diff_url_);
  }
}

Result<std::string> RegionLoader::outputOf(const std::vector<std::string>& argv) {
  Result<Pipe> out = MakePipe();
  if (!out.ok()) return out.error();
  Fd update_log = OpenLog(dbFile("update.log"), false);
  Result<pid_t> pid =
      StartChild({.argv = argv, .stdout_fd = out->write.get(), .stderr_fd = update_log.get()});
  if (!pid.ok()) return pid.error();
  // ReadChildOutput reads until the write ends are closed; the copy held here would keep it
  // waiting after the program has ended.
  out->write = Fd(-1);
  return collectOutput(*pid, out->read, argv[0]);
}

// Reads all output before waiting for the exit, because a program blocked on a full pipe would
// never end. The child has been reaped on return, also after a stop.
Result<std::string> RegionLoader::collectOutput(pid_t pid, const Fd& out,
                                                const std::string& program) {
  auto last_state = std::chrono::steady_clock::now();
  ChildOutput printed =
      ReadChildOutput(out.get(), kMaxOutputBytes, signals_, [&] { keepStateFresh(&last_state); });
  std::optional<int> status = printed.stopped ? std::nullopt : waitOrStop(pid);
  if (!status) {
    EndChildren({pid}, kStopGrace);
    return Error::New(kStoppedImport);
  }
  if (*status != 0) return Error::New(program + " " + StatusText(*status));
  // Cut output is refused as a whole: a shortened header could be misread.
  if (printed.cut) {
    return Error::New(program + " printed more than " + std::to_string(kMaxOutputBytes) + " bytes");
  }
  return std::move(printed.text);
}

// Nothing returned means a stop was asked for and the child still runs unreaped; the caller has to
// end it. The wait also wakes for child exits, and another child's exit merely causes one more
// look at this one.
std::optional<int> RegionLoader::waitOrStop(pid_t pid) {
  auto last_state = std::chrono::steady_clock::now();
  for (;;) {
    if (std::optional<int> status = ChildEnded(pid)) return status;
    if (signals_->Wait(milliseconds(200))) return std::nullopt;
    keepStateFresh(&last_state);
  }
}

// Called from waiting loops many times a second, it writes at most once per heartbeat and only
// while the state tells of an import. "last" belongs to the caller, so each wait starts its own
// interval.
void RegionLoader::keepStateFresh(std::chrono::steady_clock::time_point* last) {
  if (std::chrono::steady_clock::now() - *last < kHeartbeat) return;
  *last = std::chrono::steady_clock::now();
  if (state_.Importing()) writeState();
}

//---- Processes

void RegionLoader::startBackgroundDispatcher() {
  background_dispatchers_ = startDispatchers("keeps answering during the import");
}

// Starts the base dispatcher and then, if areas are on, the one for areas. One that cannot start
// is logged and left out, so the list may be shorter than expected or empty.
std::vector<pid_t> RegionLoader::startDispatchers(const char* why) {
  // Must come before both starts: it deletes the sockets and shared memory of both kinds, and
  // would take them from a dispatcher already running.
  removeStaleIpc();
  std::vector<pid_t> started;
  for (bool areas : {false, true}) {
    if (areas && !settings_.areas) continue;
    Result<pid_t> pid = StartChild({.argv = dispatcherArgs(areas)});
    if (!pid.ok()) {
      log("The database cannot answer: " + pid.error().message());
      continue;
    }
    started.push_back(*pid);
    log(std::string(areas ? "The areas of " : "The database ") + paths_.served + " " + why +
        " (dispatcher " + std::to_string(*pid) + ")");
  }
  return started;
}

void RegionLoader::stopBackgroundDispatcher() {
  if (background_dispatchers_.empty()) return;
  // Waited for as their parent: their shared memory is gone once they
  // have ended.
  EndChildren(background_dispatchers_, kStopGrace);
  background_dispatchers_.clear();
}

int RegionLoader::stopImport() {
  // Signals the whole group, as programs started by a user's script are not children of the
  // loader. This relies on main having made the loader the leader of its group.
  EndProcessGroup(kStopGrace);
  // The background dispatchers ended with the group, so their process numbers must not be used
  // again.
  background_dispatchers_.clear();
  (void)fs_->RemoveTree(paths_.fresh);
  // Repeated after the group has ended: a script still running when import removed these files
  // could have written them again.
  removeConversionFiles();
  state_.error = kStoppedImport;
  enterPhase(LoaderPhase::kFailed);
  log("Stopped; an unfinished import was discarded");
  return 143;
}

std::vector<std::string> RegionLoader::dispatcherArgs(bool areas) const {
  return {"dispatcher", areas ? "--areas" : "--osm-base", "--db-dir=" + paths_.served + "/",
          "--allow-duplicate-queries=yes"};
}

void RegionLoader::removeStaleIpc() {
  // A dispatcher killed by SIGKILL leaves its socket and shared memory, and
  // the next one then fails to start.
  (void)fs_->RemoveFile(JoinPath(paths_.served, "osm3s_osm_base"));
  (void)fs_->RemoveFile(settings_.shm_file);
  (void)fs_->RemoveFile(JoinPath(paths_.served, "osm3s_areas"));
  (void)fs_->RemoveFile(settings_.areas_shm_file);
}

void RegionLoader::removeRetired() {
  // Removed by a child of its own, so that serving does not wait for it;
  // supervisord reaps it once the loader has become the dispatcher. What it
  // leaves, the next start removes.
  // Forked twice, so that the remover is nobody's child but init's.
  if (!fs_->LinkInfo(paths_.retired).ok()) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The grandchild does the removal while its parent exits at once, so the wait below is short.
    // If this second fork fails the child just exits, and db.old stays for the next start.
    if (::fork() == 0) {
      (void)fs_->RemoveTree(paths_.retired);
    }
    ::_exit(0);
  }
  if (pid > 0) WaitChild(pid);
}

// Does not return. With areas or updates to look after, the loader stays as the parent of the
// dispatchers; otherwise it replaces itself with the single dispatcher, which then receives the
// container's signals directly.
void RegionLoader::serve() {
  // The background dispatchers use the same socket and shared memory as those about to start, so
  // they must have ended before the stale files are removed.
  stopBackgroundDispatcher();
  removeStaleIpc();
  // After a failure the phase stays kFailed while the old database is served, so the state file
  // goes on telling why the asked region is missing.
  if (state_.phase != LoaderPhase::kFailed) enterPhase(LoaderPhase::kServing);
  if (settings_.areas || followsUpdates()) superviseDispatchers();
  log("Starting the dispatcher on " + paths_.served);
  std::vector<std::string> args = dispatcherArgs();
  // The pointers lead into the strings of "args", which must stay alive and unchanged until
  // execvp.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The dispatcher takes TERM as it should: nothing stays blocked.
  sigset_t none;
  // The signal mask and ignored signals survive exec. With TERM still blocked, the dispatcher
  // could not be stopped by it.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execvp(argv[0], argv.data());
  // Reached only when execvp failed, since on success it does not return.
  log(std::string("Cannot start the dispatcher: ") + std::strerror(errno));
  ::_exit(1);
}

bool RegionLoader::followsUpdates() const {
  // Only the served region's own stream: after a failed import region.conf
  // names another region than the one served.
  return settings_.updates && !diff_url_.empty() && state_.served && state_.asked &&
         state_.served->region == state_.asked->region;
}

void RegionLoader::superviseDispatchers() {
  const std::vector<pid_t> dispatchers = startDispatchers("is served");
  if (dispatchers.empty()) ::_exit(1);
  readAreasTimestamp();
  writeState();
  CurlHttpClient http;
  SignalAwareRunner runner(signals_);
  std::optional<Updater> updater;
  if (followsUpdates()) {
    log("Updates from " + diff_url_ + " (told in changes.log)");
    // A configured interval of 0 means the default for this stream. The size limit goes from
    // megabytes to bytes: 4096 shifted left by 20 is 4294967296. The last argument lets a long
    // fetch end early; it uses HasEnded, which does not reap, so the loop below can still read the
    // dispatcher's exit status.
    updater.emplace(
        UpdaterSettings{.db_dir = paths_.served,
                        .work_dir = dbFile("changes"),
                        .region = state_.served->region,
                        .diff_url = diff_url_,
                        .interval_seconds = settings_.update_interval > 0
                                                ? settings_.update_interval
                                                : DefaultUpdateInterval(diff_url_),
                        .meta = settings_.meta,
                        .max_change_bytes = settings_.max_change_mb << 20},
        fs_, &http, clock_, &runner, [this](const std::string& line) { logChange(line); },
        [&] {
          // Taken during a fetch; the loop below then says what happened.
          return signals_->StopRequested() ||
                 std::any_of(dispatchers.begin(), dispatchers.end(), HasEnded);
        });
  }
  // The first look once the dispatchers have had time to take their sockets.
  int64_t next_round = UnixSeconds(clock_) + 5;
  // The start counts as a build, so with the default interval the first rebuild comes a day later
  // at the earliest, and only in a round that applied changes.
  int64_t areas_built_at = UnixSeconds(clock_);
  for (;;) {
    for (pid_t pid : dispatchers) {
      // One dispatcher's end takes the others and the loader with it. An exit status other than 0
      // is passed on; exit 0 and death by a signal both become 1, because a dispatcher that ends
      // unasked is a failure.
      if (std::optional<int> ended = ChildEnded(pid)) {
        log("A dispatcher ended (" + StatusText(*ended) + "); ending the others");
        EndChildren(dispatchers, kStopGrace);
        ::_exit(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0 ? WEXITSTATUS(*ended) : 1);
      }
    }
    if (signals_->StopRequested()) break;
    // Once the updater reports kStopped no more rounds are run, and the loop only watches the
    // dispatchers and the signals.
    const bool following = updater && updater->status().health != ReplicationHealth::kStopped;
    const int64_t now = UnixSeconds(clock_);
    if (following && now >= next_round) {
      // Remembered so that a round which applied nothing does not set off a costly rebuild of the
      // areas.
      const int64_t applied_before = updater->status().last_applied;
      updater->Round();
      state_.replication = updater->status();
      writeState();
      next_round = updater->status().next_check;
      // Areas follow the changes, at most once per interval.
      if (settings_.areas && !updater->interrupted() &&
          updater->status().last_applied != applied_before &&
          now - areas_built_at >= settings_.area_interval) {
        // The empty name means the served database, reached without --db-dir. False means a stop,
        // which leaves the loop to end the dispatchers.
        if (!buildAreas("")) break;
        areas_built_at = UnixSeconds(clock_);
      }
      // Goes back to the checks instead of waiting: the round may already have read the signal of
      // a dispatcher's exit, and a wait now could sleep through it for up to an hour.
      continue;
    }
    // Keeps the wait between a second and an hour: a round 3 s overdue gives 1, one due in 5000 s
    // gives 3600. A child's exit ends the wait early.
    const int64_t wait = following ? std::clamp<int64_t>(next_round - now, 1, 3600) : 3600;
    if (signals_->Wait(seconds(wait))) break;
  }
  EndChildren(dispatchers, kStopGrace);
  log("Stopped");
  ::_exit(0);
}

// Runs the area rules through osm3s_query, on the directory named or, for an empty name, on the
// served database. Returns false only when a stop came; a failure is logged and returns true,
// since a database without fresh areas is still usable.
bool RegionLoader::buildAreas(const std::string& db_dir) {
  Fd rules(::open(settings_.area_rules.c_str(), O_RDONLY | O_CLOEXEC));
  if (rules.get() < 0) {
    log("Cannot build areas: cannot read " + settings_.area_rules + ": " + std::strerror(errno));
    return true;
  }
  log(db_dir.empty() ? "Rebuilding the areas after the changes" : "Building the areas of " + db_dir);
  std::vector<std::string> argv = {"osm3s_query", "--progress", "--rules"};
  if (!db_dir.empty()) argv.push_back("--db-dir=" + db_dir + "/");
  Fd update_log = OpenLog(dbFile("update.log"), false);
  const ChildSpec spec{.argv = argv,
                       .stdin_fd = rules.get(),
                       .stdout_fd = update_log.get(),
                       .stderr_fd = update_log.get()};
  // The areas of a new database are part of its import, which keeps the
  // state file fresh while it runs; a stop leaves the query to stopImport.
  auto run_for_import = [this](const ChildSpec& step) -> Result<ProgramRunner::Ran> {
    Result<pid_t> pid = StartChild(step);
    if (!pid.ok()) return pid.error();
    // The wait also refreshes the state file. On a stop the status is filled with 0 only as a
    // placeholder, so "stopped" has to be tested before it, as is done below.
    std::optional<int> status = waitOrStop(*pid);
    return ProgramRunner::Ran{.pid = *pid, .status = status.value_or(0), .stopped = !status};
  };
  SignalAwareRunner runner(signals_);
  Result<ProgramRunner::Ran> ran = db_dir.empty() ? runner.Run(spec) : run_for_import(spec);
  if (ran.ok() && ran->stopped) return false;
  if (!ran.ok() || ran->status != 0) {
    log("The areas could not be built (" +
        (ran.ok() ? "osm3s_query " + StatusText(ran->status) : ran.error().message()) +
        "): area queries answer from the areas there were");
    return true;
  }
  log("Areas built");
  // A build for db.new leaves the state alone, as that database is not served yet;
  // superviseDispatchers reads its timestamp after the swap.
  if (db_dir.empty()) readAreasTimestamp();
  return true;
}

// Removes each backslash, so "12\:30\:00" becomes "12:30:00". A missing file gives an empty
// timestamp.
void RegionLoader::readAreasTimestamp() {
  Result<std::string> version = fs_->ReadFile(JoinPath(paths_.served, "area_version"));
  state_.areas_timestamp = version.ok() ? TrimEnd(*version) : "";
  // Overpass writes its timestamps with escaped colons.
  for (size_t at; (at = state_.areas_timestamp.find('\\')) != std::string::npos;) {
    state_.areas_timestamp.erase(at, 1);
  }
}

// region.conf is not read again here: a newly activated region is seen at the loader's next start.
// Child exits and timeouts wake the wait without ending it; only a stop does.
int RegionLoader::waitForActivation() {
  log("Waiting for a region to be activated");
  while (!signals_->Wait(seconds(3600))) {
  }
  return 0;
}

//---- Files

void RegionLoader::log(const std::string& line) { logTo("update.log", line); }

void RegionLoader::logChange(const std::string& line) { logTo("changes.log", line); }

// Writes to standard output first, so a line still shows there when the volume is full or the file
// cannot be opened. The file is opened for each line and closed again.
void RegionLoader::logTo(const char* name, const std::string& line) {
  const std::string text = Stamp() + line + "\n";
  WriteText(STDOUT_FILENO, text);
  Fd file = OpenLog(dbFile(name), false);
  WriteText(file.get(), text);
}

// Complains only at the first of a run of failures. The file is rewritten about every second
// during an import, and a full disk would otherwise flood the log; one success arms the message
// again.
void RegionLoader::writeState() {
  Status written = fs_->WriteFile(dbFile(std::string(kLoaderStateFile).c_str()),
                                  FormatLoaderState(state_), 0644);
  if (!written.ok() && !state_write_failed_) {
    log("Cannot write the state file: " + written.error().message());
  }
  state_write_failed_ = !written.ok();
}

// The place where a phase changes together with its start time, written out at once. Fields such
// as state_.error must be set before the call to appear in the same write.
void RegionLoader::enterPhase(LoaderPhase phase) {
  state_.phase = phase;
  state_.since = UnixSeconds(clock_);
  writeState();
}

void RegionLoader::removeConversionFiles() {
  for (const char* name : {"planet.osm.pbf", "planet.osm.bz2"}) (void)fs_->RemoveFile(dbFile(name));
}

void RegionLoader::trimLog(const char* name) {
  const std::string path = dbFile(name);
  Result<FileTail> tail = fs_->ReadTail(path, 1 << 20, Links::kRefuse);
  if (!tail.ok()) return;
  std::vector<std::string> lines = splitLines(tail->content);
  // Left alone when the whole file was read and is short enough. A file larger than the 1 MiB tail
  // is rewritten even with few lines, which bounds its size too.
  if (tail->whole && lines.size() <= kLogLinesKept) return;
  std::string kept;
  // Keeps the newest lines: of 1500 it starts at index 500 and writes 1000. The test before the
  // subtraction matters because the sizes are unsigned, and 800 - 1000 would wrap to a huge index.
  for (size_t i = lines.size() > kLogLinesKept ? lines.size() - kLogLinesKept : 0; i < lines.size();
       ++i) {
    kept += lines[i] + "\n";
  }
  (void)fs_->WriteFile(path, kept, 0644);
}

}  // namespace mapkeeper
