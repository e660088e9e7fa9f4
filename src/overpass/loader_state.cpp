/*
 * Turns a LoaderState into the text of the loader's state file and back. Both directions go
 * through the same two name tables, so a phase or health value is written and recognised by one
 * spelling. The parser fills a default-constructed state key by key through small readers that
 * leave the target alone when a key is absent or null, and it checks the version before it looks
 * at other keys. ReadLoaderState puts file access in front of the parser and reduces each failure
 * to "no state".
 */
#include "overpass/loader_state.h"

#include <array>
#include <utility>

namespace mapkeeper {
namespace {

// The state is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMaxStateBytes = 64 << 10;

// Serves PhaseName for writing and Named for parsing. A new phase needs a row here and a larger
// array size: without the row PhaseName gives "", and the parser refuses a file written that way.
constexpr std::array<std::pair<LoaderPhase, std::string_view>, 5> kPhaseNames = {{
    {LoaderPhase::kWaiting, "waiting"},
    {LoaderPhase::kImporting, "importing"},
    {LoaderPhase::kSwapping, "swapping"},
    {LoaderPhase::kServing, "serving"},
    {LoaderPhase::kFailed, "failed"},
}};

constexpr std::array<std::pair<ReplicationHealth, std::string_view>, 3> kHealthNames = {{
    {ReplicationHealth::kOk, "ok"},
    {ReplicationHealth::kRetrying, "retrying"},
    {ReplicationHealth::kStopped, "stopped"},
}};

Json IdentityJson(const std::optional<ExtractIdentity>& identity) {
  // An unknown identity is written as null, not left out; ReadIdentity takes null as absent, so
  // the optional survives a round trip.
  if (!identity) return nullptr;
  Json j = Json::object();
  j["region"] = identity->region;
  j["url"] = identity->url;
  j["size"] = identity->size;
  j["mtime"] = identity->mtime;
  return j;
}

Json ReplicationJson(const std::optional<ReplicationStatus>& r) {
  if (!r) return nullptr;
  Json j = Json::object();
  j["base_url"] = r->base_url;
  j["sequence"] = r->sequence;
  j["timestamp"] = r->timestamp;
  j["upstream_sequence"] = r->upstream_sequence;
  j["upstream_timestamp"] = r->upstream_timestamp;
  j["state"] = HealthName(r->health);
  j["error"] = r->error;
  j["last_applied"] = r->last_applied;
  j["next_check"] = r->next_check;
  return j;
}

// The member "key" of "object", or null when it is absent.
const Json& Member(const Json& object, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after the return. In
  // the found case the reference points into "object", so "object" has to outlive it.
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Status ReadText(const Json& object, std::string_view key, std::string* out) {
  const Json& v = Member(object, key);
  // Absent and null are both fine and leave *out untouched, so whatever the caller put there
  // beforehand is the default.
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongJsonKind(key, v, "string");
  *out = v.get<std::string>();
  return {};
}

Status ReadInteger(const Json& object, std::string_view key, int64_t* out) {
  const Json& v = Member(object, key);
  if (v.is_null()) return {};
  // A number with a fraction is refused, not rounded.
  if (!v.is_number_integer()) return WrongJsonKind(key, v, "integer");
  *out = v.get<int64_t>();
  return {};
}

Status ReadIdentity(const Json& object, std::string_view key, std::optional<ExtractIdentity>* out) {
  const Json& v = Member(object, key);
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongJsonKind(key, v, "object");
  ExtractIdentity identity;
  // The braced list runs the four reads from left to right before the loop body starts; the loop
  // then reports the first failure. Filling a local keeps *out unchanged on an error. A text in
  // "size" of "asked" gives an error that starts with "asked: ".
  for (Status s :
       {ReadText(v, "region", &identity.region), ReadText(v, "url", &identity.url),
        ReadInteger(v, "size", &identity.size), ReadInteger(v, "mtime", &identity.mtime)}) {
    if (!s.ok()) return Error::Wrap(std::string(key) + ": ", s.error());
  }
  *out = std::move(identity);
  return {};
}

// The value of "names" called "name".
template <typename Value, size_t N>
Result<Value> Named(const std::array<std::pair<Value, std::string_view>, N>& names,
                    const std::string& name, std::string_view what) {
  for (const auto& [value, text] : names) {
    if (text == name) return value;
  }
  return Error::New("unknown " + std::string(what) + " \"" + name + "\"");
}

Status ReadReplication(const Json& object, std::optional<ReplicationStatus>* out) {
  const Json& v = Member(object, "replication");
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongJsonKind("replication", v, "object");
  ReplicationStatus r;
  // Stands in for a missing "state" key. An empty string would not do, as Named finds no such name
  // and the whole parse would fail.
  std::string health = "ok";
  for (Status s :
       {ReadText(v, "base_url", &r.base_url), ReadInteger(v, "sequence", &r.sequence),
        ReadText(v, "timestamp", &r.timestamp),
        ReadInteger(v, "upstream_sequence", &r.upstream_sequence),
        ReadText(v, "upstream_timestamp", &r.upstream_timestamp), ReadText(v, "state", &health),
        ReadText(v, "error", &r.error), ReadInteger(v, "last_applied", &r.last_applied),
        ReadInteger(v, "next_check", &r.next_check)}) {
    if (!s.ok()) return Error::Wrap("replication: ", s.error());
  }
  Result<ReplicationHealth> named = Named(kHealthNames, health, "replication state");
  if (!named.ok()) return named.error();
  r.health = *named;
  *out = std::move(r);
  return {};
}

}  // namespace

std::string_view PhaseName(LoaderPhase phase) {
  for (const auto& [p, text] : kPhaseNames) {
    if (p == phase) return text;
  }
  // Reached only for a value that has no row in the table.
  return "";
}

std::string_view HealthName(ReplicationHealth health) {
  for (const auto& [h, text] : kHealthNames) {
    if (h == health) return text;
  }
  return "";
}

std::string FormatLoaderState(const LoaderState& state) {
  Json j = Json::object();
  j["version"] = kLoaderStateVersion;
  j["phase"] = PhaseName(state.phase);
  j["since"] = state.since;
  j["asked"] = IdentityJson(state.asked);
  j["served"] = IdentityJson(state.served);
  j["bytes_read"] = state.bytes_read;
  j["bytes_total"] = state.bytes_total;
  j["data_timestamp"] = state.data_timestamp;
  j["error"] = state.error;
  j["rejected"] = IdentityJson(state.rejected);
  j["rejected_conf_stamp"] = state.rejected_conf_stamp;
  j["areas_timestamp"] = state.areas_timestamp;
  j["replication"] = ReplicationJson(state.replication);
  return EncodeJsonIndented(j) + "\n";
}

Result<LoaderState> ParseLoaderState(std::string_view text) {
  Result<Json> json = ParseJson(text);
  if (!json.ok()) return json.error();
  if (!json->is_object()) return WrongJsonKind("", *json, "object");
  int64_t version = 0;
  // Read ahead of the other keys, so that a newer file is refused for its version and not for some
  // key whose kind has changed since.
  if (Status s = ReadInteger(*json, "version", &version); !s.ok()) return s.error();
  // A missing or null version leaves the 0 set above, so it ends here together with 0 and negative
  // numbers.
  if (version < 1) return Error::New("no version");
  if (version > kLoaderStateVersion) {
    return Error::New("version " + std::to_string(version) + " is newer than " +
                      std::to_string(kLoaderStateVersion));
  }
  LoaderState state;
  // Has no default, unlike the replication state: a file without "phase" fails below as an unknown
  // phase "".
  std::string phase;
  for (Status s :
       {ReadText(*json, "phase", &phase), ReadInteger(*json, "since", &state.since),
        ReadIdentity(*json, "asked", &state.asked), ReadIdentity(*json, "served", &state.served),
        ReadInteger(*json, "bytes_read", &state.bytes_read),
        ReadInteger(*json, "bytes_total", &state.bytes_total),
        ReadText(*json, "data_timestamp", &state.data_timestamp),
        ReadText(*json, "error", &state.error), ReadIdentity(*json, "rejected", &state.rejected),
        ReadInteger(*json, "rejected_conf_stamp", &state.rejected_conf_stamp),
        ReadText(*json, "areas_timestamp", &state.areas_timestamp),
        ReadReplication(*json, &state.replication)}) {
    if (!s.ok()) return s.error();
  }
  Result<LoaderPhase> named = Named(kPhaseNames, phase, "phase");
  if (!named.ok()) return named.error();
  state.phase = *named;
  return state;
}

std::optional<LoaderState> ReadLoaderState(FileSystem* fs, const std::string& db_path) {
  Result<FileTail> file =
      fs->ReadTail(JoinPath(db_path, std::string(kLoaderStateFile)), kMaxStateBytes, Links::kRefuse);
  // A file above kMaxStateBytes comes back as its tail only, which would begin in the middle of
  // the object, so it is dropped before parsing.
  if (!file.ok() || !file->whole) return std::nullopt;
  Result<LoaderState> state = ParseLoaderState(file->content);
  if (!state.ok()) return std::nullopt;
  return std::move(state.value());
}

}  // namespace mapkeeper
