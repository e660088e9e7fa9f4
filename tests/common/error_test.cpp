/*
 * Checks that wrapping an error prepends text while the cause stays recognisable through Is, and
 * that Result and Status tell success from failure.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(Error, WrapPrefixesTheCauseAndKeepsIt) {
  const Error kNotFound = Error::New("MD5 not found");
  Error wrapped = Error::Wrap("failed to verify: ", Error::Wrap("fetch: ", kNotFound));
  EXPECT_EQ(wrapped.message(), "failed to verify: fetch: MD5 not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  Error copy = wrapped;
  EXPECT_TRUE(copy.Is(kNotFound));
  // Same text, different error.
  EXPECT_FALSE(wrapped.Is(Error::New("MD5 not found")));
  // Is searches from a wrapper towards its cause, so the plain cause does not match the error
  // wrapped around it.
  EXPECT_FALSE(kNotFound.Is(wrapped));
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = Error::New("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace mapkeeper
