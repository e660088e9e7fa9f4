// The Overpass API's query URLs on the service's port: "/api/NAME" and the
// keys' base URLs "/k/KEY/api/NAME", each request answered as
// gateway/query_access.h decides and forwarded through the QueryGateway.
// The gateway's own refusals are plain text (GatewayReply), quoting
// neither the path nor the key.
#pragma once

#include <string>
#include <vector>

#include "api/router.h"

namespace mapkeeper {

class QueryGateway;
class QueryKeys;

// The patterns the query routes are registered under; the guards let them
// pass by the rules for queries.
inline const std::vector<std::string> kQueryPrefixes = {"/api/", "/k/"};

// Registers the query routes on "router", forwarding through "gateway";
// "keys" is null when no keys file is set. Both must outlive the router's
// serving.
void RegisterQueries(Router& router, const QueryGateway* gateway, const QueryKeys* keys);

}  // namespace mapkeeper
