// The payload policy on its own: names, keys, value cleaning, whole-map refusal and the filter of
// outgoing payloads.
#include "analytics/ZuviRezedPayloadPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;

// The limit is 96 characters as a reader sees them, not bytes or code points. 95 letters and an
// accented "e" make 96 characters in 98 bytes and pass; 96 letters and the same ending make 97 and
// fail. Letters and digits of other scripts are allowed, while a byte that is not valid UTF-8 is
// refused.
TEST(ZuviRezedPayloadPolicyTest, EventNamesAreShortPlainIdentifiers) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {std::string(96, 'a'), true},
      {std::string(97, 'a'), false},
      {"", false},
      {"a-b", false},
      {"a b", false},
      {" a", false},  // tested untrimmed
      {"chat_started", true},
      {"suche_grösse", true},
      {"数量2", true},
      {"\u0661\u0662", true},  // Arabic-Indic digits are numbers
      {"a.b", false},
      {"e\u0301", true},  // a letter with its accent is one character
      {std::string(95, 'a') + "e\u0301", true},
      {std::string(96, 'a') + "e\u0301", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ZuviRezedPayloadPolicy::isSafeEventName(c.name), c.safe) << c.name;
}

TEST(ZuviRezedPayloadPolicyTest, PropertyKeysRefuseTheProhibitedOnesInAnyCase) {
  // Going through the policy's own list means that a key added there is covered at once.
  for (std::string_view key : ZuviRezedPayloadPolicy::prohibitedPropertyKeys) {
    EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafePropertyKey(key)) << key;
  }
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafePropertyKey("URL"));
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafePropertyKey("Stack_Trace"));
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafePropertyKey(" path "));
  // Whole keys are compared and not parts of them, so "paths" passes although "path" is refused.
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafePropertyKey("paths"));
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafePropertyKey("result_count"));
  // Pins the length of the list, so a key cannot be added or lost without this number changing
  // too.
  EXPECT_EQ(ZuviRezedPayloadPolicy::prohibitedPropertyKeys.size(), 19U);
}

TEST(ZuviRezedPayloadPolicyTest, ValuesAreCleanedOrRefused) {
  struct Case {
    const char* what;
    Json value;
    // No value here means that the policy refuses the input; a refused value is not shortened or
    // converted.
    std::optional<Json> expected;
  };
  // Lists may hold up to 24 elements; these stand at that limit and one past it.
  const std::vector<Json> twentyFourTexts(24, Json("t"));
  const std::vector<Json> twentyFiveTexts(25, Json("t"));
  const std::vector<Json> twentyFiveIntegers(25, Json(1));
  // Text is trimmed first and measured afterwards, so 256 characters inside blanks pass and 257 do
  // not. Lists are stricter than single values: their texts end at 128 characters and may not be
  // empty, although an empty text alone is accepted. A list holds either texts or integers, not
  // both and no fractions. Numbers must be finite, and integers must fit in 64 signed bits.
  const std::vector<Case> cases = {
      {"text trimmed", " a ", Json("a")},
      {"empty text", "", Json("")},
      {"256 characters", std::string(256, 'x'), Json(std::string(256, 'x'))},
      {"257 characters", std::string(257, 'x'), std::nullopt},
      {"257 after trimming is too long", " " + std::string(257, 'x') + " ", std::nullopt},
      {"256 after trimming", "  " + std::string(256, 'x') + "\n", Json(std::string(256, 'x'))},
      {"not UTF-8", "\xc3", std::nullopt},
      {"integer", 42, Json(42)},
      {"negative", -7, Json(-7)},
      {"largest 64-bit", std::numeric_limits<std::int64_t>::max(),
       Json(std::numeric_limits<std::int64_t>::max())},
      {"unsigned beyond 64-bit signed", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"double", 1.5, Json(1.5)},
      {"NaN", std::nan(""), std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
      {"flag", true, Json(true)},
      {"24 texts", twentyFourTexts, Json(twentyFourTexts)},
      {"25 texts", twentyFiveTexts, std::nullopt},
      {"list texts trimmed", Json::array({" a", "b "}), Json::array({"a", "b"})},
      {"list holding an empty text", Json::array({"a", ""}), std::nullopt},
      {"list holding a blank text", Json::array({"a", "  "}), std::nullopt},
      {"list text of 128", Json::array({std::string(128, 'y')}), Json::array({std::string(128, 'y')})},
      {"list text of 129", Json::array({std::string(129, 'y')}), std::nullopt},
      {"integers", Json::array({1, 2, 3}), Json::array({1, 2, 3})},
      {"25 integers", twentyFiveIntegers, std::nullopt},
      {"mixed list", Json::array({1, "a"}), std::nullopt},
      {"list of doubles", Json::array({1.5}), std::nullopt},
      {"nested list", Json::array({Json::array({"a"})}), std::nullopt},
      {"nested object", Json{{"a", 1}}, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ZuviRezedPayloadPolicy::cleanedValue(c.value), c.expected) << c.what;
}

// A map is taken whole or not at all. Callers must tell an absent result, which means refused,
// from an empty object, which means that there is nothing to send.
TEST(ZuviRezedPayloadPolicyTest, OneRefusedKeyOrValueRefusesTheWholeMap) {
  EXPECT_EQ(
      ZuviRezedPayloadPolicy::sanitizedProperties(Json{{" count ", 3}, {"flag", false}, {"name", " a "}}),
      (Json{{"count", 3}, {"flag", false}, {"name", "a"}}));
  EXPECT_EQ(ZuviRezedPayloadPolicy::sanitizedProperties(Json::object()), Json::object());
  // Null stands for "no properties" and is accepted, unlike the array and the text among the
  // refused inputs below.
  EXPECT_EQ(ZuviRezedPayloadPolicy::sanitizedProperties(nullptr), Json::object());
  // Of two keys that trim alike, the later in ascending order wins.
  EXPECT_EQ(ZuviRezedPayloadPolicy::sanitizedProperties(Json{{" k", 1}, {"k", 2}}), (Json{{"k", 2}}));

  // Most entries pair a valid "count" with one bad key or value, so a result that merely left out
  // the bad part would be noticed. The last two are not objects at all.
  const std::vector<Json> refused = {
      Json{{"count", 1}, {"url", "x"}},
      Json{{"count", 1}, {"URL", "x"}},
      Json{{"count", 1}, {" path ", "x"}},
      Json{{"count", 1}, {"a-b", 1}},
      Json{{"count", 1}, {"", 1}},
      Json{{"count", 1}, {"note", std::string(257, 'n')}},
      Json{{"count", 1}, {"nested", Json{{"a", 1}}}},
      Json{{"count", 1}, {"ratio", std::nan("")}},
      Json::array({1}),
      Json("text"),
  };
  for (const Json& properties : refused) {
    EXPECT_EQ(ZuviRezedPayloadPolicy::sanitizedProperties(properties), std::nullopt) << properties.dump();
  }
}

// What is checked depends on the kind: a track payload by its name and properties, an increment by
// its name as a property key, an identify by its properties.
TEST(ZuviRezedPayloadPolicyTest, TheFilterChecksEachKindOfPayload) {
  AnalyticsPayload event{AnalyticsPayload::Kind::track, "search_committed", "id", Json{{"scope", "full"}}, 0};
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafe(event));
  event.properties = std::nullopt;
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafe(event));
  // The key alone causes the refusal, since the value is ordinary short text that would pass under
  // another key.
  event.properties = Json{{"query", "private words"}};
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafe(event));
  // The filter sees keys as they are: it does not trim.
  event.properties = Json{{" scope", "full"}};
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafe(event));
  // The properties are removed again so that only the hyphen in the name can be the cause of the
  // refusal.
  event.properties = std::nullopt;
  event.name = "search-committed";
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafe(event));

  AnalyticsPayload increment{AnalyticsPayload::Kind::increment, "chats_total", "id", std::nullopt, 1};
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafe(increment));
  // "message" has the form of a valid name, yet it is refused here because the name of an
  // increment is held to the rules for property keys.
  increment.name = "message";
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafe(increment));

  // An identify payload has no name, so the empty one must not count against it.
  AnalyticsPayload identify{AnalyticsPayload::Kind::identify, "", "id", std::nullopt, 0};
  EXPECT_TRUE(ZuviRezedPayloadPolicy::isSafe(identify));
  identify.properties = Json{{"email", "a@b.c"}};
  EXPECT_FALSE(ZuviRezedPayloadPolicy::isSafe(identify));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
