// The JSON-RPC 2.0 records exchanged with aria2: the request written for
// every call, and the reply (or notification) read from every message with
// its "result" parsed once and read by the typed operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/download_info.h"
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

// The "result" of a reply, parsed with its message: empty when the reply
// had none (or null). Copies share the parse, which lives as long as any of
// them. Reading it in one of the shapes below reports a result of another
// shape as an error ("unexpected end of JSON input" when empty); objects
// are read as JsonFields reads them (keys in any letter case, unknown keys
// ignored, a null member leaves its field empty).
class RpcResult {
 public:
  RpcResult() = default;

  bool empty() const { return reply_ == nullptr; }
  // Compact JSON text of the result; "" when empty.
  std::string Text() const;

  // A GID: a text.
  Result<std::string> ReadGid() const;
  // One of aria2's status objects.
  Result<DownloadInfo> ReadDownload() const;
  // A list of aria2's status objects.
  Result<std::vector<DownloadInfo>> ReadDownloads() const;

 private:
  friend class RpcReader;
  struct Reply;  // the message's parse and where in it the result is

  std::shared_ptr<const Reply> reply_;
};

struct RpcResponse {
  std::string jsonrpc;  // read, never checked
  int64_t id = 0;       // 0 when absent or null, as in aria2's notifications
  RpcResult result;
  std::optional<RpcError> error;
};

// Reads incoming messages. It keeps the parser's buffers from one message
// to the next, so one reader serves one thread at a time.
class RpcReader {
 public:
  RpcReader();
  ~RpcReader();
  RpcReader(const RpcReader&) = delete;
  RpcReader& operator=(const RpcReader&) = delete;

  // Reads one message. Keys match without regard to letter case, unknown
  // keys are ignored. Fails when the message is not exactly one JSON value
  // in valid UTF-8, not an object (null reads as an empty one), or holds a
  // known key of the wrong kind (a text id, a fractional one, an error
  // that is not an object).
  Result<RpcResponse> Decode(std::string_view payload);

 private:
  struct Parser;

  std::unique_ptr<Parser> parser_;
};

}  // namespace mapkeeper
