#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, ReplaceAllGoesLeftToRightAndNeverRescansAReplacement) {
  using dumvel::util::replace_all;
  EXPECT_EQ(replace_all("a\u00A0b\u00A0\u00A0c", "\u00A0", " "), "a b  c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("xax", "a", "aa"), "xaax");
  EXPECT_EQ(replace_all("abc", "z", "y"), "abc");
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

}  // namespace
