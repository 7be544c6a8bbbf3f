#include <gtest/gtest.h>

#include "util/codecs.h"

using namespace zorulua;

TEST(Base64Encode, PadsToFour) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
}
