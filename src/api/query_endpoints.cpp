/*
 * Connects the query URLs to the gateway. Each prefix gets one streamed route, whose handler asks
 * for an access verdict and then either sends a refusal on the stream itself or hands the request
 * and the stream to the gateway, so each request takes exactly one of the two ways.
 */
#include "api/query_endpoints.h"

#include "api/reply.h"
#include "gateway/query_access.h"
#include "gateway/query_gateway.h"

namespace mapkeeper {
namespace {

void ServeQuery(const Request& r, std::shared_ptr<ResponseStream> stream,
                const QueryGateway* gateway, const QueryKeys* keys) {
  QueryAccess access = Decide(r.path, r.method(), keys);
  switch (access.verdict) {
    case QueryAccess::kNotFound:
      return stream->Reply(GatewayReply(404, "404 page not found"));
    case QueryAccess::kForbidden:
      return stream->Reply(GatewayReply(403, access.text));
    case QueryAccess::kWrongMethod: {
      Response refusal = GatewayReply(405, "Method not allowed");
      // The Allow field tells the client which methods would pass; the reply is therefore
      // completed here before it is moved out.
      refusal.set(http::field::allow, kAllowedMethods);
      return stream->Reply(std::move(refusal));
    }
    // The only case that leaves the switch, so nothing refused above can reach Forward.
    case QueryAccess::kForward:
      break;
  }
  gateway->Forward({.program = access.program,
                    .method = r.message.method(),
                    .raw_query = r.raw_query,
                    .fields = r.message.base(),
                    .body = r.message.body(),
                    .client = r.remote_address,
                    .key_name = access.key_name},
                   std::move(stream));
}

}  // namespace

void RegisterQueries(Router& router, const QueryGateway* gateway, const QueryKeys* keys) {
  for (const std::string& prefix : kQueryPrefixes) {
    router.HandleStreamed(prefix,
                          [gateway, keys](const Request& r, std::shared_ptr<ResponseStream> s) {
                            ServeQuery(r, std::move(s), gateway, keys);
                          });
  }
}

}  // namespace mapkeeper
