/*
 * Pins down which request paths count as queries and what a request is answered, with and without
 * a list of keys. ParseQueryPath splits a path into a program name and, for a path under /k/, a
 * key. Decide adds the method and the keys, and returns a verdict together with a text, a program
 * and a key name. Both tests walk a table of rows and print the row's path when a check fails.
 */
#include "gateway/query_access.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

// 22 characters of letters, digits and hyphens, so it would also pass the length and character
// rules that ParseQueryKeys applies to a key file.
constexpr char kAliceKey[] = "alice-0123456789abcdef";

TEST(ParseQueryPath, OnlyPlainProgramNamesUnderApiOrAKeysBase) {
  struct Case {
    const char* path;
    bool query;
    const char* key;  // null for none
    const char* program;
  };
  const Case cases[] = {
      {"/api/interpreter", true, nullptr, "interpreter"},
      {"/api/status", true, nullptr, "status"},
      {"/api/kill_my_queries", true, nullptr, "kill_my_queries"},
      {"/api/map-ql2", true, nullptr, "map-ql2"},
      {"/k/abc/api/interpreter", true, "abc", "interpreter"},
      // Nothing but a plain name reaches the upstream path.
      {"/api/", false, nullptr, nullptr},
      {"/api", false, nullptr, nullptr},
      {"/api/interpreter/", false, nullptr, nullptr},
      {"/api/inter/preter", false, nullptr, nullptr},  // also "inter%2Fpreter", decoded
      {"/api/..", false, nullptr, nullptr},
      {"/api/a.b", false, nullptr, nullptr},
      {"/api/inter preter", false, nullptr, nullptr},
      {"/api/inter\\preter", false, nullptr, nullptr},
      {"/apix/interpreter", false, nullptr, nullptr},
      {"/v1/api/status", false, nullptr, nullptr},
      {"/k/", false, nullptr, nullptr},
      {"/k/abc", false, nullptr, nullptr},
      {"/k/abc/", false, nullptr, nullptr},
      {"/k//api/interpreter", false, nullptr, nullptr},
      {"/k/abc/interpreter", false, nullptr, nullptr},
      {"/k/abc/def/api/interpreter", false, nullptr, nullptr},
      {"/k/abc/api/", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<QueryPath> parsed = ParseQueryPath(c.path);
    // An assertion rather than an expectation: on a mismatch the test ends here, before a missing
    // result could be dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.query) << c.path;
    // Rows that must not parse carry a null program, which must not reach the string comparison.
    if (!parsed) continue;
    EXPECT_EQ(parsed->program, c.program) << c.path;
    EXPECT_EQ(parsed->key.has_value(), c.key != nullptr) << c.path;
    if (c.key) {
      EXPECT_EQ(*parsed->key, c.key) << c.path;
    }
  }
}

TEST(Decide, OpenWithoutKeysAndOnlyUnderAKnownKeyWithThem) {
  // A row picks between this list and a null pointer through with_keys. The null pointer is what
  // makes the plain /api/ paths open.
  QueryKeys keys(std::vector<QueryKey>{{kAliceKey, "alice"}});
  const std::string alice = std::string("/k/") + kAliceKey + "/api/interpreter";
  struct Case {
    std::string path;
    // Methods are matched with their case: "get" is a wrong method although "GET" is forwarded.
    const char* method;
    bool with_keys;
    QueryAccess::Verdict verdict;
    // Filled only for kForbidden, where it tells a request without a key (kKeyNeeded) from one
    // whose key is not in the list (kUnknownKey).
    std::string_view text;
    // Expected only on a forward under a key. The PUT row with alice's key still wants it empty,
    // although that key is known.
    const char* key_name;
  };
  const Case cases[] = {
      {"/api/interpreter", "GET", false, QueryAccess::kForward, "", ""},
      {"/api/interpreter", "POST", false, QueryAccess::kForward, "", ""},
      {"/api/interpreter", "OPTIONS", false, QueryAccess::kForward, "", ""},
      {"/api/interpreter", "HEAD", false, QueryAccess::kForward, "", ""},
      {"/api/interpreter", "PUT", false, QueryAccess::kWrongMethod, "", ""},
      {"/api/interpreter", "DELETE", false, QueryAccess::kWrongMethod, "", ""},
      {"/api/interpreter", "get", false, QueryAccess::kWrongMethod, "", ""},
      {"/api/a.b", "GET", false, QueryAccess::kNotFound, "", ""},
      // Without keys there is no key's base URL.
      {alice, "GET", false, QueryAccess::kNotFound, "", ""},
      {"/api/interpreter", "GET", true, QueryAccess::kForbidden, kKeyNeeded, ""},
      {"/k/alice-0123456789abcdeX/api/interpreter", "GET", true, QueryAccess::kForbidden,
       kUnknownKey, ""},
      {"/k/alice/api/interpreter", "GET", true, QueryAccess::kForbidden, kUnknownKey, ""},
      {alice, "GET", true, QueryAccess::kForward, "", "alice"},
      {alice, "POST", true, QueryAccess::kForward, "", "alice"},
      // The key is asked before the method, so a wrong method tells no
      // stranger that a path is a query's.
      {alice, "PUT", true, QueryAccess::kWrongMethod, "", ""},
      {"/api/interpreter", "PUT", true, QueryAccess::kForbidden, kKeyNeeded, ""},
      {"/k/" + std::string(kAliceKey) + "/api/a.b", "GET", true, QueryAccess::kNotFound, "", ""},
  };
  for (const Case& c : cases) {
    QueryAccess access = Decide(c.path, c.method, c.with_keys ? &keys : nullptr);
    EXPECT_EQ(access.verdict, c.verdict) << c.path << " " << c.method;
    EXPECT_EQ(access.text, c.text) << c.path << " " << c.method;
    EXPECT_EQ(access.key_name, c.key_name) << c.path << " " << c.method;
    // Each forwarded row asks for the interpreter, so one literal is enough. A row that forwards
    // another program would need a column for it.
    if (c.verdict == QueryAccess::kForward) {
      EXPECT_EQ(access.program, "interpreter") << c.path;
    }
  }
}

}  // namespace
}  // namespace mapkeeper
