/*
 * Reduces an IPv6 address to its network through its binary form, so that different spellings of
 * one address count as one client.
 */
#include "api/client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace mapkeeper {

std::string ClientNetwork(std::string_view address) {
  std::string text(address);
  unsigned char bytes[16];
  // IPv4 text fails this parse too, and so comes back unchanged.
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  // Clears the host half: 2001:db8::1 and 2001:db8::2 both give 2001:db8::/64.
  std::memset(bytes + 8, 0, 8);
  char network[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, network, sizeof network);
  return std::string(network) + "/64";
}

}  // namespace mapkeeper
