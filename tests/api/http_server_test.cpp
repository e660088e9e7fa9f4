/*
 * Checks the decision to let in one more connection, made from the numbers already open in all and
 * from one client.
 */
#include "api/http_server.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(Admit, NeitherAllNorOneClientsConnectionsBeyondTheirLimits) {
  const ServerLimits limits{.max_connections = 512, .max_connections_per_client = 64};
  struct Case {
    size_t open;
    size_t open_from_client;
    Admission want;
  };
  // The counts leave out the new connection, so 511 of 512 still admits one. With both limits
  // reached, {512, 64}, the full server is the reason given.
  const Case cases[] = {
      {0, 0, Admission::kAdmit},         {511, 63, Admission::kAdmit},
      {100, 0, Admission::kAdmit},       {100, 64, Admission::kClientFull},
      {511, 64, Admission::kClientFull}, {512, 0, Admission::kServerFull},
      {512, 64, Admission::kServerFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Admit(c.open, c.open_from_client, limits), c.want)
        << c.open << " " << c.open_from_client;
  }
  // The share of one client is well below the whole.
  EXPECT_LE(ServerLimits().max_connections_per_client * 8, ServerLimits().max_connections);
}

}  // namespace
}  // namespace mapkeeper
