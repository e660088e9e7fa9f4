#include "api/handler.h"

#include "api/reply.h"

namespace mapkeeper {
namespace {

// Methods are compared exactly: "get" or "HEAD" is not "GET".
bool Accepts(const Request& r, std::string_view method) { return r.method() == method; }

Response MethodNotAllowed() { return PlainErrorReply(405, "Method not allowed"); }

Response JsonReply(int status, const Json& data) {
  Response w;
  writeJSON(w, status, data);
  return w;
}

}  // namespace

Handler::Handler(OverpassMonitor* overpass) : overpass_(overpass) {}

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
  return JsonReply(200, SortedObject({
                            {"status", "ok"},
                            {"message",
                             "Overpass initialization is managed by the overpass-api container. It will "
                             "auto-init when OVERPASS_MODE=init and /db is empty."},
                        }));
}

}  // namespace mapkeeper
