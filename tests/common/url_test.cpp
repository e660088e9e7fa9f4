#include "common/url.h"

#include <gtest/gtest.h>

#include "common/percent_encoding.h"

namespace mapkeeper {
namespace {

TEST(ParseUrl, ReadsEachPart) {
  Result<Url> url = ParseUrl("HTTP://us%40er:p%2Fss@Proxy.Example:3128/a/b?q=1#f");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_TRUE(url->has_userinfo);
  EXPECT_EQ(url->user, "us@er");
  EXPECT_EQ(url->password, "p/ss");
  EXPECT_EQ(url->authority.host, "proxy.example");
  EXPECT_EQ(url->authority.port, "3128");
  EXPECT_EQ(url->rest, "/a/b?q=1#f");
  EXPECT_EQ(url->WithoutUserinfo(), "http://proxy.example:3128/a/b?q=1#f");
}

TEST(ParseUrl, RefusesWhatIsNoUrlWithoutQuotingIt) {
  const char* bad[] = {
      "proxy:3128",                              // no scheme
      "admin:secret@host:9001/RPC2",             // no scheme, credentials
      "http://admin:pa/ss#w0rd@host:9001/RPC2",  // "/" ends the authority: port "pa"
      "http://host:3128\n dir=/tmp",             // line break
      "http://host name/",                       // blank
      "http://evil\\@good/",                     // backslash
      "http:///path",                            // no host
      "http://host:0/",
      "http://host:65536/",
      "http://host:80x/",
      "http://[::1/",
      "http://[nothex]/",
      "http://a:%zz@host/",
  };
  for (const char* text : bad) {
    Result<Url> url = ParseUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    for (const char* part : {"secret", "w0rd", "RPC2", "dir=", "evil", "%zz"}) {
      EXPECT_EQ(url.error().message().find(part), std::string::npos) << url.error().message();
    }
  }
}

TEST(ParseHostPort, NamesAndAddresses) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    const char* port;
    bool ip;
  } cases[] = {
      {"localhost:8080", "localhost", "8080", false},
      {"LocalHost", "localhost", "", false},
      {"127.0.0.1:8080", "127.0.0.1", "8080", true},
      {"[::1]:8080", "[::1]", "8080", true},
      {"[::1]", "[::1]", "", true},
      {"1.2.3.4.nip.io", "1.2.3.4.nip.io", "", false},
      {"", nullptr, "", false},
      {"host:", nullptr, "", false},
      {"a b", nullptr, "", false},
      {"[::1]x", nullptr, "", false},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> hp = ParseHostPort(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp) << c.text;
      continue;
    }
    ASSERT_TRUE(hp) << c.text;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(IsIpLiteral(hp->host), c.ip) << c.text;
  }
}

TEST(RedactUrl, HidesPasswordsOnly) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:p%40ss@proxy:3128/x@y", "http://user:***@proxy:3128/x@y"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://admin:pa/ss#w0rd@host:9001/RPC2", "http://***@host:9001/RPC2"},
      {"admin:secret@host:9001", "***@host:9001"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.text), c.shown) << c.text;
}

TEST(RedactUserinfoIn, HidesWhatPrecedesTheLastAt) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://u:proxysecret@[bad'",
       "Unsupported proxy syntax in 'http://***@[bad'"},
      {"Unsupported proxy syntax in 'u:pro'xy secret@[bad'",
       "Unsupported proxy syntax in '***@[bad'"},
      {"Unsupported proxy scheme for 'htp://u:s@127.0.0.1:1'",
       "Unsupported proxy scheme for 'htp://***@127.0.0.1:1'"},
      {"proxy is u:secret@host:3128", "proxy is ***@host:3128"},
      {"u:a://b@host", "***@host"},  // no scheme before the "://"
      {"u:secret@host", "***@host"},
      {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUserinfoIn(c.text), c.shown) << c.text;
}

TEST(EncodePercent, KeepsUnreservedAndChosenBytes) {
  EXPECT_EQ(EncodePercent("/downloads/andorra#v2 new.osm.pbf", "/"),
            "/downloads/andorra%23v2%20new.osm.pbf");
  EXPECT_EQ(EncodePercent("a%b?c\xe4", "/"), "a%25b%3Fc%E4");
  EXPECT_EQ(DecodePercent(EncodePercent("any \x01 bytes/%", "/")), "any \x01 bytes/%");
}

}  // namespace
}  // namespace mapkeeper
