// How client addresses are grouped when the server counts what one client
// does (its open connections, its failed logins).
#pragma once

#include <string>
#include <string_view>

namespace mapkeeper {

// The network that "address" (an IP address in text form) counts as: an
// IPv4 address itself, an IPv6 address its /64 network ("2001:db8::/64"),
// which one host commonly holds whole. Any other text is returned as it is.
std::string ClientNetwork(std::string_view address);

}  // namespace mapkeeper
