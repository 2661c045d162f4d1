#include "core/TextUtils.h"

#include <gtest/gtest.h>

#include "core/BuildInfo.h"
#include "core/Regex.h"

namespace quorvel {
namespace {

TEST(TextUtils, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trimWhitespaceAndNewlines("  a b \n"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00A0\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_TRUE(isBlank(" \n\t"));
  EXPECT_FALSE(isBlank(" . "));
  EXPECT_EQ(trimWhitespaceAndNewlines(std::string("\xff ", 2)), std::string("\xff", 1));
}

TEST(BuildValues, PlaceholderRule) {
  const std::string_view placeholder = "__SET_ANALYTICS_CLIENT_ID__";
  EXPECT_EQ(configuredBuildValue(std::nullopt, placeholder), std::nullopt);
  EXPECT_EQ(configuredBuildValue(" \n", placeholder), std::nullopt);
  EXPECT_EQ(configuredBuildValue(" __SET_ANALYTICS_CLIENT_ID__\n", placeholder), std::nullopt);
  EXPECT_EQ(configuredBuildValue("__SET_OTHER__", placeholder), "__SET_OTHER__");
  EXPECT_EQ(configuredBuildValue("  client-1 \n", placeholder), "client-1");
}

TEST(BuildValues, ProgramCarriesItsIdentityAndPlaceholders) {
  const BuildInfo& info = BuildInfo::main();
  EXPECT_EQ(info.bundleIdentifier(), "ch.halvenor.Quorvel");
  EXPECT_TRUE(info.string(BuildInfo::kVersionKey).has_value());
  EXPECT_EQ(info.configuredString(BuildInfo::kChromeExtensionIdKey, BuildInfo::kChromeExtensionIdPlaceholder),
            std::nullopt);
  EXPECT_EQ(info.configuredString("NoSuchKey", "__SET_X__"), std::nullopt);
}

TEST(Regex, ReportsGroupsAndUtf16Offsets) {
  const Regex pattern("(a)(x)?(b)");
  const auto matches = pattern.allMatches("\U0001F600ab ab");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].utf16Start, 2);  // the emoji is two UTF-16 units
  EXPECT_EQ(matches[0].utf16Length, 2);
  EXPECT_EQ(matches[0].groups[0], "a");
  EXPECT_EQ(matches[0].groups[1], std::nullopt);
  EXPECT_EQ(matches[1].utf16Start, 5);
  EXPECT_THROW(Regex("("), std::invalid_argument);
  EXPECT_TRUE(Regex("HELLO", Regex::caseInsensitive).containsMatch("say hello"));
}

}  // namespace
}  // namespace quorvel
