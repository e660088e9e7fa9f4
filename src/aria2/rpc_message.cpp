// Requests are written with the system's JSON encoder. Incoming messages
// are parsed with simdjson's validating DOM parser: aria2's replies are the
// largest JSON the system reads (a list of 100 downloads is tens of
// kilobytes), and they are parsed once, straight into the records.

#include "aria2/rpc_message.h"

#include <simdjson.h>

namespace mapkeeper {

namespace dom = simdjson::dom;

struct RpcResult::Reply {
  dom::document document;  // owns everything "result" points into
  dom::element result;
};

struct RpcReader::Parser {
  dom::parser parser;
};

namespace {

// The names Json::type_name() gives the kinds of value, so that errors read
// alike whichever parser read the value.
std::string_view KindName(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Error WrongKind(std::string_view key, dom::element value, std::string_view want) {
  return WrongJsonKind(key, KindName(value), want);
}

// A message as read, before its result is tied to the parse that holds it.
struct Envelope {
  std::string jsonrpc;
  int64_t id = 0;
  std::optional<dom::element> result;
  std::optional<RpcError> error;
};

// One member of a record read from a JSON object: its key, and how its
// value (never null) is read into the record.
template <typename Record>
struct Member {
  std::string_view key;
  Status (*read)(std::string_view key, dom::element value, Record& record);
};

// Reads the object "value" into "record" as JsonFields::Decode does: null
// leaves the record as it is, keys match in any letter case, unknown keys
// and null members are skipped, the last of several matches wins.
template <typename Record, size_t N>
Status ReadObject(dom::element value, const Member<Record> (&members)[N], Record& record) {
  if (value.is_null()) return {};
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return WrongKind("", value, "object");
  for (dom::key_value_pair member : object) {
    const Member<Record>* m = FindJsonBinding(members, member.key);
    if (m == nullptr || member.value.is_null()) continue;
    if (Status s = m->read(m->key, member.value, record); !s.ok()) return s;
  }
  return {};
}

// Readers of one value into a field of each kind.

Status Read(std::string_view key, dom::element value, std::string& field) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return WrongKind(key, value, "string");
  field.assign(text);
  return {};
}

// Fractions and numbers beyond the signed 64-bit range are the wrong kind.
Status Read(std::string_view key, dom::element value, int64_t& field) {
  if (value.get_int64().get(field) != simdjson::SUCCESS) return WrongKind(key, value, "int64");
  return {};
}

Status Read(std::string_view, dom::element value, std::optional<dom::element>& field) {
  field = value;
  return {};
}

Status Read(std::string_view key, dom::element value, std::optional<RpcError>& field);
Status Read(std::string_view key, dom::element value, std::vector<std::string>& field);
Status Read(std::string_view key, dom::element value, std::optional<std::vector<FileInfo>>& field);

// Reads a member into the field "Field" of the record.
template <auto Field, typename Record>
Status ReadField(std::string_view key, dom::element value, Record& record) {
  return Read(key, value, record.*Field);
}

const Member<RpcError> kErrorMembers[] = {
    {"code", ReadField<&RpcError::code>},
    {"message", ReadField<&RpcError::message>},
};

Status Read(std::string_view key, dom::element value, std::optional<RpcError>& field) {
  if (!value.is_object()) return WrongKind(key, value, "object");
  RpcError error;
  if (Status s = ReadObject(value, kErrorMembers, error); !s.ok()) return s;
  field = std::move(error);
  return {};
}

const Member<Envelope> kEnvelopeMembers[] = {
    {"jsonrpc", ReadField<&Envelope::jsonrpc>},
    {"id", ReadField<&Envelope::id>},
    {"result", ReadField<&Envelope::result>},
    {"error", ReadField<&Envelope::error>},
};

const Member<FileInfo> kFileMembers[] = {
    {"path", ReadField<&FileInfo::path>},
    {"length", ReadField<&FileInfo::length>},
};

// Reads every object of "list" into a record of its own.
template <typename Record, size_t N>
Result<std::vector<Record>> ReadEach(dom::array list, const Member<Record> (&members)[N]) {
  std::vector<Record> records(list.size());
  auto record = records.begin();
  for (dom::element entry : list) {
    if (Status s = ReadObject(entry, members, *record++); !s.ok()) return s.error();
  }
  return records;
}

Status Read(std::string_view key, dom::element value, std::optional<std::vector<FileInfo>>& field) {
  dom::array list;
  if (value.get_array().get(list) != simdjson::SUCCESS) return WrongKind(key, value, "list");
  Result<std::vector<FileInfo>> files = ReadEach(list, kFileMembers);
  if (!files.ok()) return files.error();
  field = std::move(files.value());
  return {};
}

Status Read(std::string_view key, dom::element value, std::vector<std::string>& field) {
  dom::array list;
  if (value.get_array().get(list) != simdjson::SUCCESS) return WrongKind(key, value, "list");
  std::vector<std::string> texts(list.size());
  auto text = texts.begin();
  for (dom::element entry : list) {
    if (Status s = Read(key, entry, *text++); !s.ok()) return s;
  }
  field = std::move(texts);
  return {};
}

const Member<DownloadInfo> kDownloadMembers[] = {
    {"gid", ReadField<&DownloadInfo::gid>},
    {"status", ReadField<&DownloadInfo::status>},
    {"name", ReadField<&DownloadInfo::name>},
    {"totalLength", ReadField<&DownloadInfo::total_length>},
    {"completedLength", ReadField<&DownloadInfo::completed_length>},
    {"downloadSpeed", ReadField<&DownloadInfo::download_speed>},
    {"uploadSpeed", ReadField<&DownloadInfo::upload_speed>},
    {"connections", ReadField<&DownloadInfo::connections>},
    {"dir", ReadField<&DownloadInfo::dir>},
    {"files", ReadField<&DownloadInfo::files>},
    {"errorCode", ReadField<&DownloadInfo::error_code>},
    {"errorMessage", ReadField<&DownloadInfo::error_message>},
    {"followedBy", ReadField<&DownloadInfo::followed_by>},
};

// What reading an empty result gives: there is no value to read.
Error NoResult() { return Error::New("unexpected end of JSON input"); }

}  // namespace

std::string RpcRequest::Encode() const {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  return EncodeJson(request) + "\n";
}

std::string RpcResult::Text() const { return empty() ? "" : simdjson::minify(reply_->result); }

Result<std::string> RpcResult::ReadGid() const {
  if (empty()) return NoResult();
  std::string_view text;
  if (reply_->result.get_string().get(text) != simdjson::SUCCESS) {
    return Error::New("cannot read " + std::string(KindName(reply_->result)) + " as a GID");
  }
  return std::string(text);
}

Result<DownloadInfo> RpcResult::ReadDownload() const {
  if (empty()) return NoResult();
  DownloadInfo d;
  if (Status s = ReadObject(reply_->result, kDownloadMembers, d); !s.ok()) return s.error();
  return d;
}

Result<std::vector<DownloadInfo>> RpcResult::ReadDownloads() const {
  if (empty()) return NoResult();
  dom::array list;
  if (reply_->result.get_array().get(list) != simdjson::SUCCESS) {
    return Error::New("cannot read " + std::string(KindName(reply_->result)) +
                      " as a list of downloads");
  }
  return ReadEach(list, kDownloadMembers);
}

RpcReader::RpcReader() : parser_(std::make_unique<Parser>()) {}

RpcReader::~RpcReader() = default;

Result<RpcResponse> RpcReader::Decode(std::string_view payload) {
  // The parse goes straight into the reply that a result will share, so
  // the result's place in it stays valid.
  auto reply = std::make_shared<RpcResult::Reply>();
  dom::element message;
  simdjson::error_code parsed =
      parser_->parser.parse_into_document(reply->document, payload.data(), payload.size())
          .get(message);
  if (parsed != simdjson::SUCCESS) return Error::New(simdjson::error_message(parsed));
  if (!message.is_object() && !message.is_null()) {
    return Error::New("cannot read " + std::string(KindName(message)) + " as a reply object");
  }
  Envelope e;
  if (Status s = ReadObject(message, kEnvelopeMembers, e); !s.ok()) return s.error();

  RpcResponse r;
  r.jsonrpc = std::move(e.jsonrpc);
  r.id = e.id;
  r.error = std::move(e.error);
  if (e.result) {
    reply->result = *e.result;
    r.result.reply_ = std::move(reply);
  }
  return r;
}

}  // namespace mapkeeper
