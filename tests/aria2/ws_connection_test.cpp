/*
 * Checks how a ws or wss URL is split into the parts needed to dial and to send the handshake, and
 * that a malformed one is refused with one fixed message.
 */
#include "aria2/ws_connection.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(ParseWsUrl, SplitsWhatDialingNeeds) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  };
  // Without a port, ws gives 80 and wss 443, and host_header then has no port. An IPv6 host loses
  // its brackets for dialing but keeps them in host_header. An empty path becomes "/", and the
  // fragment is dropped.
  const Case cases[] = {
      {"ws://aria2:6800/jsonrpc", false, "aria2", "6800", "aria2:6800", "/jsonrpc"},
      {"wss://aria2.example/jsonrpc", true, "aria2.example", "443", "aria2.example", "/jsonrpc"},
      {"ws://127.0.0.1", false, "127.0.0.1", "80", "127.0.0.1", "/"},
      {"WS://127.0.0.1:6800?x=1#part", false, "127.0.0.1", "6800", "127.0.0.1:6800", "/?x=1"},
      {"ws://[::1]:6800/rpc/a?b=c", false, "::1", "6800", "[::1]:6800", "/rpc/a?b=c"},
      {"wss://[::1]/", true, "::1", "443", "[::1]", "/"},
  };
  for (const Case& c : cases) {
    Result<WsUrl> u = ParseWsUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseWsUrl, RejectsWhatCannotBeDialed) {
  // Covers other schemes, missing hosts, user info, open brackets and bad ports; 65536 is one
  // above the highest port.
  const std::string cases[] = {
      "http://aria2:6800/jsonrpc",
      "aria2:6800",
      "ws:/aria2",
      "ws:///jsonrpc",
      "ws://:6800/jsonrpc",
      "ws://user:pw@aria2:6800/",
      "ws://aria2:port/",
      "ws://aria2:65536/",
      "ws://[::1/",
      "ws://[::1]x/",
  };
  for (const std::string& url : cases) {
    Result<WsUrl> u = ParseWsUrl(url);
    ASSERT_FALSE(u.ok()) << url;
    EXPECT_EQ(u.error().message(), "malformed ws or wss URL") << url;
  }
}

}  // namespace
}  // namespace mapkeeper
