// The JSON-RPC 2.0 records exchanged with aria2: the request written for
// every call and the reply (or notification) read from every message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace mapkeeper {

struct RpcRequest {
  int64_t id = 0;
  std::string method;
  Json params = Json::array();  // always an array

  // {"jsonrpc":"2.0","id":...,"method":...,"params":[...]} and one line
  // feed: the payload of one text message.
  std::string Encode() const;
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

struct RpcResponse {
  std::string jsonrpc;  // read, never checked
  int64_t id = 0;       // 0 when absent or null, as in aria2's notifications
  std::string result;   // the JSON text of "result"; empty when absent or null
  std::optional<RpcError> error;

  // Reads one incoming message. Keys match without regard to letter case,
  // unknown keys are ignored. Fails when the message is not JSON, not an
  // object (null reads as an empty one), or holds a known key of the wrong
  // kind (a text id, a fractional one, an error that is not an object).
  static Result<RpcResponse> Decode(std::string_view payload);
};

}  // namespace mapkeeper
