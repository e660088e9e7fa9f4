// The Overpass endpoints of the Handler.

#include "api/handler.h"
#include "api/reply.h"
#include "overpass/overpass_monitor.h"

namespace mapkeeper {

// Answers three requests about the Overpass service with JSON. Each handler tests the HTTP method
// first and replies 405 on a mismatch. The status and the logs are asked of the monitor on every
// request, while the POST starts nothing: it returns a fixed text telling what does the
// initialization.
Response Handler::HandleOverpassStatus(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  return JsonReply(200, overpass_->GetStatus().ToJson());
}

Response Handler::HandleOverpassLogs(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  return JsonReply(200, SortedObject({{"logs", overpass_->GetLogs()}}));
}

Response Handler::HandleOverpassInit(const Request& r) const {
  if (!Accepts(r, "POST")) return MethodNotAllowed();
  return JsonReply(200,
                   SortedObject({
                       {"status", "ok"},
                       {"message",
                        "Overpass initialization is managed by the overpass-api container. It will "
                        "auto-init when OVERPASS_MODE=init and /db is empty."},
                   }));
}

}  // namespace mapkeeper
