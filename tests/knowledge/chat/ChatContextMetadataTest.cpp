// The stored context metadata: its tolerant readers, the GMT day key, de-duplication and the items
// a canonical answer cites.
#include "knowledge/chat/ChatContextMetadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ConversationScope.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Metadata = ChatContextMetadata;
using nlohmann::json;

// The match is case-sensitive. A stored "Day" is therefore no known type, and the reader says so
// with an empty optional instead of picking a default.
TEST(ChatContextMetadata, ContextTypesParseOnlyTheirExactRawValues) {
  EXPECT_EQ(chatSessionContextTypeFromString("day"), ChatSessionContextType::day);
  EXPECT_EQ(chatSessionContextTypeFromString("Day"), std::nullopt);
  EXPECT_EQ(chatSessionContextTypeFromString(""), std::nullopt);
}

// Both directions settle on an object. Anything else is written as "{}" and read back as an empty
// object, so callers can look up keys without checking the type first. Values keep the type they
// were stored with: the string "4" does not become a number here.
TEST(ChatContextMetadata, EncodingAndDecodingObjects) {
  EXPECT_EQ(Metadata::encodeContextMetadata(json::object()), "{}");
  EXPECT_EQ(Metadata::encodeContextMetadata(json::array({1})), "{}");
  EXPECT_EQ(Metadata::encodeContextMetadata(json{{"itemIds", {1, 2}}, {"query", "a b"}}),
            R"({"itemIds":[1,2],"query":"a b"})");
  // Text that is not UTF-8 cannot be written as JSON.
  EXPECT_EQ(Metadata::encodeContextMetadata(json{{"name", std::string("\xff")}}), "{}");
  for (const char* text : {"[1]", "", "{", "7", "\"x\""}) {
    EXPECT_EQ(Metadata::decodeContextMetadataJSON(text), json::object()) << text;
  }
  EXPECT_EQ(Metadata::decodeContextMetadataJSON(R"({"itemId":"4"})"), (json{{"itemId", "4"}}));
}

// Entries are judged one by one: strings are trimmed and parsed, 4.7 is cut to 4, and "x" and null
// are dropped. The repeated 1 stays, since removing duplicates is a separate step.
TEST(ChatContextMetadata, ItemIdsOfAStoredArray) {
  EXPECT_EQ(Metadata::decodeItemIdsJSON(R"([1,"2"," 3 ","x",4.7,null,1])"),
            (std::vector<std::int64_t>{1, 2, 3, 4, 1}));
  EXPECT_TRUE(Metadata::decodeItemIdsJSON(R"({"a":1})").empty());
  EXPECT_TRUE(Metadata::decodeItemIdsJSON("not json").empty());
  // A number beyond the 64-bit range is skipped, not trapped on.
  EXPECT_EQ(Metadata::decodeItemIdsJSON("[1e300, 2]"), (std::vector<std::int64_t>{2}));
}

TEST(ChatContextMetadata, TolerantValueReaders) {
  struct IntCase {
    json value;
    std::optional<std::int64_t> expected;
  };
  // Fractions are cut towards zero, so -7.9 gives -7. 9223372036854775808.0 is 2^63, one more than
  // the largest 64-bit value; that largest value rounds to the same double, so a check of "greater
  // than the maximum" would let it through. The unsigned maximum would turn into -1 in a plain
  // conversion. The nullptr row is a JSON null, whereas the check after the loop passes no value
  // at all.
  const std::vector<IntCase> ints = {
      {"+42", 42},
      {" -7 ", -7},
      {"4 2", std::nullopt},
      {std::string(20, '9'), std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"١٢", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {9223372036854775808.0, std::nullopt},
      {18446744073709551615ULL, std::nullopt},
      {7.9, 7},
      {-7.9, -7},
      {true, 1},
      {false, 0},
      {json::array({1}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const IntCase& each : ints)
    EXPECT_EQ(Metadata::intValue(&each.value), each.expected) << each.value.dump();
  EXPECT_EQ(Metadata::intValue(nullptr), std::nullopt);

  // The reader takes a pointer, so each value needs a variable of its own. Blank text counts as
  // absent, and true reads as "1", in line with the integer reader.
  const json spaces = "   ";
  const json padded = "  tag ";
  const json twelve = 12;
  const json twelvePointFive = 12.5;
  const json yes = true;
  const json object = json::object();
  EXPECT_EQ(Metadata::stringValue(&spaces), std::nullopt);
  EXPECT_EQ(Metadata::stringValue(&padded), "tag");
  EXPECT_EQ(Metadata::stringValue(&twelve), "12");
  EXPECT_EQ(Metadata::stringValue(&twelvePointFive), "12.5");
  EXPECT_EQ(Metadata::stringValue(&yes), "1");
  EXPECT_EQ(Metadata::stringValue(&object), std::nullopt);
  EXPECT_EQ(Metadata::stringValue(nullptr), std::nullopt);

  struct ArrayCase {
    json value;
    std::vector<std::int64_t> expected;
  };
  // An array that mixes numbers and strings is refused as a whole, unlike in the reader of stored
  // item ids. Within an array of one kind, bad entries are dropped singly: "1", "x", " 3" gives 1
  // and 3. Booleans go with the numbers, and a single value acts as a list of one.
  const std::vector<ArrayCase> arrays = {
      {json::array({1, "2"}), {}},
      {"5", {5}},
      {5, {5}},
      {json::array(), {}},
      {json::array({1, 2.9, true}), {1, 2, 1}},
      {json::array({"1", "x", " 3"}), {1, 3}},
      {json::array({1e300, 4}), {4}},
      {nullptr, {}},
  };
  for (const ArrayCase& each : arrays)
    EXPECT_EQ(Metadata::intArray(&each.value), each.expected) << each.value.dump();
  EXPECT_TRUE(Metadata::intArray(nullptr).empty());
}

TEST(ChatContextMetadata, DayKeysAreGregorianAtGMT) {
  using namespace std::chrono;
  // 00:30 on 6 March 2024 at UTC+02:00 is 22:30 on the 5th at GMT.
  const auto lateEvening = system_clock::time_point(sys_days(year(2024) / 3 / 6)) + minutes(30) - hours(2);
  EXPECT_EQ(Metadata::dayKey(lateEvening), "2024-03-05");
  EXPECT_EQ(Metadata::dayKey(system_clock::time_point(sys_days(year(2024) / 3 / 6))), "2024-03-06");
  // This moment lies 3600 seconds before the epoch. Rounding down gives the last day of 1969;
  // cutting towards zero would give 1 January 1970.
  EXPECT_EQ(Metadata::dayKey(system_clock::time_point(sys_days(year(1969) / 12 / 31)) + hours(23)),
            "1969-12-31");
  EXPECT_EQ(Metadata::dedupeItemIdsPreservingOrder({4, 6, 4, 1, 6}), (std::vector<std::int64_t>{4, 6, 1}));
}

// The result follows the citations, not the markers: the answer names 3 before 2, yet item 20
// comes before item 10. Number 9 has no citation and is skipped. An item cited under two numbers
// appears once, while a number shared by two citations brings in both items.
TEST(ChatContextMetadata, ItemsACanonicalAnswerCites) {
  const std::vector<ChatCitation> citations = {
      {1, 10, "a", std::nullopt}, {2, 20, "b", std::nullopt}, {3, 10, "c", std::nullopt}};
  EXPECT_EQ(Metadata::citedItemIds("[#3] a [# 2 @ 1:05] b [#9]", citations),
            (std::vector<std::int64_t>{20, 10}));
  EXPECT_EQ(Metadata::citedItemIds("[#1] and [#3]", citations), (std::vector<std::int64_t>{10}));
  // A time with three digits before the colon makes the whole marker invalid, so nothing is cited,
  // while hours, minutes and seconds are accepted in the next check.
  EXPECT_TRUE(Metadata::citedItemIds("[#1 @ 123:45]", citations).empty());
  EXPECT_EQ(Metadata::citedItemIds("[#1 @ 1:05:09]", citations), (std::vector<std::int64_t>{10}));
  EXPECT_TRUE(Metadata::citedItemIds("", citations).empty());
  EXPECT_TRUE(Metadata::citedItemIds("[#1]", {}).empty());
  EXPECT_TRUE(Metadata::citedItemIds("[#99999999999999999999]", citations).empty());
  // Equal numbers keep their order: the first citation of number 2 decides.
  EXPECT_EQ(Metadata::citedItemIds("[#2]", {{2, 30, "", std::nullopt}, {2, 40, "", std::nullopt}}),
            (std::vector<std::int64_t>{30, 40}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
