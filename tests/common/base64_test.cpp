/*
 * Checks base64 in both directions against fixed pairs, and that text with wrong padding, foreign
 * characters or whitespace decodes to nullopt.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(Base64, EncodesAndDecodesEveryPadding) {
  // The last pair contains a zero byte, so its length is given; without it the string would end
  // there.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"admin:s3cret", "YWRtaW46czNjcmV0"},
      {std::string("\xff\x00:\xfe", 4), "/wA6/g=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text) << text;
    EXPECT_EQ(DecodeBase64(text), bytes) << text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  for (const char* text : {"Zg", "Zg=", "Zm9vY", "Zg===", "Z===", "====", "Zg=a", "Z=g=", "Zm9v\n",
                           " Zm9v", "Zm9-", "Zm9_", "Zm\xc3\xa9v"}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace mapkeeper
