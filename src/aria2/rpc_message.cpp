#include "aria2/rpc_message.h"

#include <limits>

namespace mapkeeper {
namespace {

// Binds "key" to a signed 64-bit integer; fractions and out-of-range
// numbers are the wrong kind.
void BindInt64(JsonFields& fields, std::string key, int64_t* field) {
  fields.Custom(key, [key, field](const Json& v) -> Status {
    bool fits = v.is_number_integer() && (!v.is_number_unsigned() ||
                                          v.get<uint64_t>() <= std::numeric_limits<int64_t>::max());
    if (!fits) return WrongJsonKind(key, v, "int64");
    *field = v.get<int64_t>();
    return {};
  });
}

Status DecodeError(const Json& v, std::optional<RpcError>* error) {
  if (!v.is_object()) return WrongJsonKind("error", v, "object");
  RpcError e;
  JsonFields fields;
  BindInt64(fields, "code", &e.code);
  fields.Text("message", &e.message);
  if (Status s = fields.Decode(v); !s.ok()) return s;
  *error = std::move(e);
  return {};
}

}  // namespace

std::string RpcRequest::Encode() const {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  return EncodeJson(request) + "\n";
}

Result<RpcResponse> RpcResponse::Decode(std::string_view payload) {
  Result<Json> message = ParseJson(payload);
  if (!message.ok()) return message.error();
  if (!message->is_object() && !message->is_null()) {
    return Error::New("cannot read " + std::string(message->type_name()) + " as a reply object");
  }
  RpcResponse r;
  JsonFields fields;
  fields.Text("jsonrpc", &r.jsonrpc);
  BindInt64(fields, "id", &r.id);
  fields.Custom("result", [&r](const Json& v) -> Status {
    r.result = EncodeJson(v);
    return {};
  });
  fields.Custom("error", [&r](const Json& v) { return DecodeError(v, &r.error); });
  if (Status s = fields.Decode(*message); !s.ok()) return s.error();
  return r;
}

}  // namespace mapkeeper
