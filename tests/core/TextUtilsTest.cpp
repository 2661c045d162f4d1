#include "core/text/TextUtils.h"

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell/BuildInfo.h"
#include "core/text/Regex.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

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

TEST(TextUtils, AsciiTrimmingLeavesEveryOtherSpaceInPlace) {
  EXPECT_EQ(asciiTrimmedView(" \t\va b\f\r\n"), "a b");
  EXPECT_EQ(asciiTrimmedView("\u00A0x\u3000"), "\u00A0x\u3000");
  EXPECT_EQ(asciiTrimmedView("\u0085x"), "\u0085x");
  EXPECT_EQ(asciiTrimmedView(" \t "), "");
  EXPECT_EQ(asciiTrimmedView(""), "");
}

TEST(TextUtils, SignedDecimalIntegersTakeOneSignAndASCIIDigitsWithin64Bits) {
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"+7", 7},
      {"-0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"\u0665", std::nullopt},  // ARABIC-INDIC DIGIT FIVE
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(signedDecimalInteger(text), expected) << text;
}

TEST(TextUtils, CountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two-byte letters", "\u00E9\u00E8", 2},
      {"combining accent joins its letter", "cafe\u0301", 4},
      {"several combining marks", "a\u0301\u0308\u0323b", 2},
      {"emoji joined by zero-width joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467x", 2},
      {"flag of two regional indicators", "\U0001F1E8\U0001F1ED", 1},
      {"carriage return and line feed", "a\r\nb", 3},
      {"line feed and carriage return stay two", "a\n\rb", 4},
      {"lone carriage returns", "\r\ra\r", 4},
      {"ASCII run then an accent", "ab\r\ncafe\u0301", 7},
      {"Hangul syllable from jamo", "\u1100\u1161\u11A8", 1},
      {"ill-formed bytes", std::string("a\xff", 2), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.name;
}

// ASCII is counted without the break iterator; every pair of ASCII bytes, control characters
// included, must count as the iterator's rules do.
TEST(TextUtils, CountsEveryPairOfASCIIBytesAsTheBreakRulesDo) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  ASSERT_TRUE(U_SUCCESS(status) && iterator);
  for (int first = 0; first < 0x80; ++first) {
    for (int second = 0; second < 0x80; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second), 'x'};
      iterator->setText(icu::UnicodeString::fromUTF8(text));
      std::int64_t expected = 0;
      while (iterator->next() != icu::BreakIterator::DONE) ++expected;
      ASSERT_EQ(characterCount(text), expected) << "bytes " << first << ", " << second;
    }
  }
}

TEST(TextUtils, PrefixCutsOnlyBetweenCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    std::string text;
    std::int64_t count;
    std::string prefix;
  };
  const Case cases[] = {
      {"count 0", "abc", 0, ""},
      {"negative count", "abc", -4, ""},
      {"empty text", "", 3, ""},
      {"shorter cut", "abc", 2, "ab"},
      {"exactly as long", "abc", 3, "abc"},
      {"longer count", "abc", 9, "abc"},
      {"accent stays with its letter", "e\u0301e\u0301", 1, "e\u0301"},
      {"multi-byte text with fewer characters than bytes", "\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {"whole emoji sequence or none", family + "x", 1, family},
      {"line break pair is one character", "\r\nx", 1, "\r\n"},
  };
  for (const Case& c : cases) {
    const std::string_view prefix = characterPrefix(c.text, c.count);
    EXPECT_EQ(prefix, c.prefix) << c.name;
    // A view into the text itself, and shorter exactly when the text has more characters.
    EXPECT_EQ(prefix.data(), c.text.data()) << c.name;
    EXPECT_EQ(prefix.size() < c.text.size(), characterCount(c.text) > std::max<std::int64_t>(c.count, 0))
        << c.name;
  }
}

TEST(TextUtils, BytePrefixesEndAtTheLastWholeCharacterThatFits) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t maxBytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"fits whole", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"no budget", "abc", 0, ""},
      {"negative budget", "abc", -5, ""},
      // Each é takes two bytes: an odd budget leaves the half character out.
      {"two-byte letters", "\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"},
      {"first character too wide", "\u00e9", 1, ""},
      // e and a combining acute (3 bytes): the letter never loses its accent.
      {"combining accent", "ae\u0301", 2, "a"},
      {"flag of two code points", "x\U0001F1E8\U0001F1ED", 5, "x"},
  };
  for (const Case& c : cases) {
    const std::string_view prefix = characterPrefixWithinBytes(c.text, c.maxBytes);
    EXPECT_EQ(prefix, c.prefix) << c.name;
    EXPECT_EQ(prefix.data(), c.text.data()) << c.name;
  }
}

TEST(TextUtils, CountsWordsBetweenWhiteSpaceAndLineBreaks) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"Sets keep\tlibraries\u2028apart", 4},
      {"", 0},
      {" \n", 0},
      {"a  b\u2028c", 3},
      {"\r\none\u0085two\u2029three\u000Bfour\u000Cfive\u00A0six\u3000seven ", 7},
      {"zero\u200Bwidth", 1},  // a zero-width space is not white space
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(wordCount(text), count) << text;
}

TEST(TextUtils, CountsWordsBetweenSpacesTabsAndLineFeedsOnly) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {" \n\t", 0},
      {"a\tb\nc d", 4},
      {"a\r\nb", 1},             // CR LF is one character, and not a separator
      {"a\rb", 1},               // neither is a carriage return alone
      {"a\u00A0b\u2028c", 1},    // nor other white space
      {"  two   words\n\n", 2},  // runs of separators count once
      {"a \u0301b", 1},          // a space carrying an accent is a character of the word
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(spaceTabLineFeedWordCount(text), count) << text;
}

TEST(TextUtils, SplitsAtTheSeparatorDroppingEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(splitOmittingEmpty("  a b\tc  d ", ' '), (Pieces{"a", "b\tc", "d"}));
  EXPECT_EQ(splitOmittingEmpty("a", ' '), Pieces{"a"});
  EXPECT_EQ(splitOmittingEmpty("   ", ' '), Pieces{});
  EXPECT_EQ(splitOmittingEmpty("", ' '), Pieces{});
}

TEST(TextUtils, SingleLineNormalizationJoinsWordsWithOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  two\n\twords  ", "two words"},
      {" \n ", ""},
      {"", ""},
      {"one", "one"},
      {"a\r\nb\u2028c\u2029d\u0085e\u000Bf\u000Cg", "a b c d e f g"},
      {"no\u00A0break\u3000ideographic", "no break ideographic"},
      {"zero\u200Bwidth", "zero\u200Bwidth"},  // not white space
      {"caf\u0065\u0301  au lait", "caf\u0065\u0301 au lait"},
      // A combining mark on a space belongs to that space's character, which is a break.
      {"a \u0301b", "a b"},
      {std::string("\xff  x", 4), std::string("\xff x", 3)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quorvelSingleLineNormalized(text), expected) << text;
}

TEST(TextUtils, SingleLineNormalizationOfPlainASCIIMatchesTheCharacterWalk) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t lead and trail \r\n", "lead and trail"},
      {"runs    of \t\t spaces", "runs of spaces"},
      {"cr\rlf\ncrlf\r\nvt\vff\fend", "cr lf crlf vt ff end"},
      // Other control characters are no white space and stay.
      {std::string("nul\0del\x7f\x1c\x1f\x01", 11), std::string("nul\0del\x7f\x1c\x1f\x01", 11)},
      {"\t", ""},
      {"x", "x"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quorvelSingleLineNormalized(text), expected) << text;

  // A non-ASCII letter at the end sends the text through the character walk, and after the
  // non-space "b" it adds only itself: every pair of ASCII bytes between "a" and "b" must come out
  // the same both ways.
  const std::string letter = "\u00E9";
  for (int first = 0; first < 0x80; ++first) {
    for (int second = 0; second < 0x80; ++second) {
      std::string text = "a";
      text.push_back(static_cast<char>(first));
      text.push_back(static_cast<char>(second));
      text.push_back('b');
      const std::string plain = quorvelSingleLineNormalized(text);
      ASSERT_EQ(plain + letter, quorvelSingleLineNormalized(text + letter)) << first << " " << second;
    }
  }
}

TEST(TextUtils, FixedDecimalTextHasExactlyTheDecimalsAsked) {
  EXPECT_EQ(fixedDecimalText(0.0, 3), "0.000");
  EXPECT_EQ(fixedDecimalText(1.23456, 3), "1.235");
  EXPECT_EQ(fixedDecimalText(-2.5, 1), "-2.5");
  EXPECT_EQ(fixedDecimalText(12.0, 0), "12");
  EXPECT_EQ(fixedDecimalText(1e300, 2).size(), 304u);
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
  // The id the bundled extension's key gives it.
  EXPECT_EQ(info.configuredString(BuildInfo::kChromeExtensionIdKey, BuildInfo::kChromeExtensionIdPlaceholder),
            "jflkfmcioednpmlnapkamhhmeejpkjnm");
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

// The engine's own step count decides, so the same text gives the same answer on any machine.
TEST(Regex, MatchesWithinAStepLimitOrNothing) {
  const Regex link(R"(\[((?:\\.|[^\]])+)\]\()");
  const std::optional<std::vector<Regex::Match>> found = link.allMatchesWithinSteps("[a](x) [b](y)", 100);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);
  // Each backslash doubles the readings the expression tries when no "](" follows.
  EXPECT_EQ(link.allMatchesWithinSteps("[" + std::string(60, '\\') + "a", 100), std::nullopt);
}

TEST(Regex, ReplacesWithTemplatesAndLookAhead) {
  const Regex pair("(\\w)(\\d)(?=!)");
  EXPECT_EQ(pair.replaceAll("a1! b2 c3!", "$2$1"), "1a! b2 3c!");
  EXPECT_EQ(pair.replaceAll("a1! c3!", "\\$1"), "$1! $1!");  // an escaped "$" is literal
  EXPECT_EQ(Regex("(x)?y").replaceAll("y", "[$1]"), "[]");   // a group that took no part is empty
  EXPECT_THROW(pair.replaceAll("a1!", "$7"), std::invalid_argument);
  // Text without a match comes back as it was, bytes that are not UTF-8 included.
  EXPECT_EQ(pair.replaceAll(std::string("\xff", 1), "$1"), std::string("\xff", 1));
}

TEST(Regex, ReplacesMatchesByFunctionKeepingThoseItDeclines) {
  const Regex number("[0-9]+");
  const auto doubledUnlessSeven = [](const Regex::Match& match) -> std::optional<std::string> {
    if (match.text == "7") return std::nullopt;
    return std::to_string(std::stoi(match.text) * 2);
  };
  EXPECT_EQ(number.replaceMatches("\U0001F600 1 7 \u00E9 21", doubledUnlessSeven),
            "\U0001F600 2 7 \u00E9 42");
  EXPECT_EQ(number.replaceMatches("7", doubledUnlessSeven), "7");
  // Matches are found in the original text, not in what replacements made of it.
  EXPECT_EQ(
      number.replaceMatches("1 2", [](const Regex::Match&) { return std::optional<std::string>("3 4"); }),
      "3 4 3 4");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
