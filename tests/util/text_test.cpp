/*
 * Checks two string helpers on literal inputs: one substitutes substrings, the other deletes
 * characters XML 1.0 disallows but passes a truncated UTF-8 sequence through.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, ReplaceAllGoesLeftToRightAndNeverRescansAReplacement) {
  using dumvel::util::replace_all;
  EXPECT_EQ(replace_all("a\u00A0b\u00A0\u00A0c", "\u00A0", " "), "a b  c");
  // The first two letters match, leaving a lone a; matching from the right would give "ab".
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("xax", "a", "aa"), "xaax");
  EXPECT_EQ(replace_all("abc", "z", "y"), "abc");
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

}  // namespace

namespace {

TEST(Text, DropXmlForbiddenKeepsTabsLineBreaksAndEveryOtherCharacter) {
  using dumvel::util::drop_xml_forbidden;
  // The NUL case passes its length, since a plain literal would end at the NUL and lose the b.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b", 3), "ab"},
      {"\x01\x08\x0b\x0c\x0e\x1f", ""},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"Иванов\x07 & \x1b[0m сын \x7f", "Иванов & [0m сын \x7f"},
      {"\uFFFEа\uFFFFб\uFFFD\uFFFC\U0010FFFF", "аб\uFFFD\uFFFC\U0010FFFF"},
      {"\xEF\xBF\xBE\xEF\xBF\xBE\xEF\xBF", "\xEF\xBF"},  // a cut sequence is no character of its own
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drop_xml_forbidden(in), out) << in;
}

}  // namespace
