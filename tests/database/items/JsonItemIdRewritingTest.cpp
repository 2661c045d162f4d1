// The strict JSON codec of stored containers and the rewrites that move item row ids inside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Shape = ItemStore::StrictJSONContainerShape;

// Checks how stored text becomes a JSON container, how a container becomes text again, and how
// item ids are replaced inside it, all through static ItemStore functions that need no database
// here. The rewrite tests share this map, which sends 5 to 9 and has no entry for 6 or 7. Each
// rewrite also adds to a count owned by the caller, so tests compare text and count together.
// Failures arrive as a DBWriteError whose operation is the caller's label followed by .shape,
// .decode or .encode.
const ItemStore::ItemIdMap kFiveToNine{{5, 9}};

// Runs fn and hands back the DBWriteError it throws, so a test can look at the fields one by one.
// An exception of another type passes through and fails the test in GoogleTest.
template <class F>
DBWriteError codecError(F&& fn) {
  try {
    fn();
  } catch (const DBWriteError& error) {
    return error;
  }
  // ADD_FAILURE does not leave the function, so a value must still be returned. Its kind,
  // stepFailed, differs from the invalidInput the callers expect.
  ADD_FAILURE() << "no DBWriteError";
  return makeWriteError(DBWriteErrorKind::stepFailed, "", 0, "");
}

// ---- Shapes and the codec ---------------------------------------------------------------------------

TEST(StrictJsonCodec, ShapesDescribeAndAccept) {
  // The same words end the shape errors below: "array" becomes "Expected a JSON array".
  EXPECT_EQ(ItemStore::description(Shape::array), "array");
  EXPECT_EQ(ItemStore::description(Shape::object), "object");
  EXPECT_EQ(ItemStore::description(Shape::arrayOrObject), "array or object");
  EXPECT_TRUE(ItemStore::accepts(Shape::array, json::array()));
  EXPECT_FALSE(ItemStore::accepts(Shape::array, json::object()));
  EXPECT_TRUE(ItemStore::accepts(Shape::object, json::object()));
  EXPECT_FALSE(ItemStore::accepts(Shape::object, json::array()));
  EXPECT_TRUE(ItemStore::accepts(Shape::arrayOrObject, json::array()));
  EXPECT_TRUE(ItemStore::accepts(Shape::arrayOrObject, json::object()));
  // Even the widest shape takes containers alone; a scalar is refused.
  EXPECT_FALSE(ItemStore::accepts(Shape::arrayOrObject, json(5)));
}

TEST(StrictJsonCodec, DecodesTheExpectedContainer) {
  // Blanks around the container are allowed, and the result is compared as a parsed value.
  EXPECT_EQ(ItemStore::decodeJSONContainerThrowing(" [1,\"a\"] ", Shape::array, "x"),
            json::parse("[1,\"a\"]"));
  EXPECT_EQ(ItemStore::decodeJSONContainerThrowing("{\"a\":{}}", Shape::arrayOrObject, "x"),
            json::parse("{\"a\":{}}"));
}

TEST(StrictJsonCodec, WrongContainerFailsUnderShape) {
  // The text is valid JSON of the wrong kind, so it fails under .shape, not .decode.
  const DBWriteError error =
      codecError([] { ItemStore::decodeJSONContainerThrowing("{\"a\":1}", Shape::array, "x"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(error.operation, "x.shape");
  // The error comes from reading text and not from a SQLite call, so it carries no result code.
  EXPECT_EQ(error.sqliteCode, std::nullopt);
  EXPECT_EQ(error.message, "Expected a JSON array");
  EXPECT_EQ(codecError([] { ItemStore::decodeJSONContainerThrowing("[]", Shape::object, "x"); }).message,
            "Expected a JSON object");
}

TEST(StrictJsonCodec, ScalarsAndBrokenTextFailUnderDecode) {
  // A bare 5, "s" or null is valid JSON but no container, and it fails under .decode rather than
  // .shape. The others are an unclosed array, empty text, text after the closing brace, and 1e999,
  // which is beyond the largest double (about 1.8e308).
  for (const std::string& text :
       std::initializer_list<std::string>{"5", "[1,2", "", "\"s\"", "null", "{\"a\":1} x", "[1e999]"}) {
    const DBWriteError error =
        codecError([&] { ItemStore::decodeJSONContainerThrowing(text, Shape::arrayOrObject, "x"); });
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput) << text;
    EXPECT_EQ(error.operation, "x.decode") << text;
    EXPECT_EQ(error.sqliteCode, std::nullopt) << text;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the message depends on the text.
    EXPECT_EQ(error.message.rfind("Malformed JSON payload: ", 0), 0u) << text << ": " << error.message;
  }
}

// The rewrites recurse once per level, so a payload of a million brackets would overflow the
// stack; 256 levels are read, a deeper payload is refused before any of it is rewritten.
TEST(StrictJsonCodec, NestingDeeperThanTheBoundFailsUnderDecode) {
  const auto nested = [](std::size_t levels) {
    // The object itself is the first level and the brackets add levels - 1 more, so nested(256)
    // holds 255 nested arrays. The itemId gives a rewrite something to count.
    return "{\"itemId\": 5, \"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  std::int64_t count = 0;
  // A replacement makes the payload be encoded anew: the blanks go, and "a" comes before "itemId"
  // because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(ItemStore::rewriteJSONPayloadThrowing(nested(256), Shape::object, kFiveToNine, count, "x"),
            "{\"a\":" + std::string(255, '[') + std::string(255, ']') + ",\"itemId\":9}");
  EXPECT_EQ(count, 1);
  // 257 is the first depth refused, one above the last one accepted.
  for (const std::size_t levels : {std::size_t{257}, std::size_t{1'000'000}}) {
    // The accepted payload left the count at 1, so it is cleared to show that a refused one adds
    // nothing.
    count = 0;
    const DBWriteError error = codecError([&] {
      ItemStore::rewriteJSONPayloadThrowing(nested(levels), Shape::object, kFiveToNine, count, "x");
    });
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput) << levels;
    EXPECT_EQ(error.operation, "x.decode") << levels;
    EXPECT_EQ(error.message, "Malformed JSON payload: nested deeper than 256 levels") << levels;
    EXPECT_EQ(count, 0) << levels;
  }
}

TEST(StrictJsonCodec, TextThatIsNotUtf8FailsUnderDecode) {
  // The four texts hold a byte that UTF-8 does not use, an overlong form of "/", an encoded
  // surrogate (U+D800), and a three-byte sequence cut after two bytes.
  for (const std::string& text :
       std::initializer_list<std::string>{std::string("[\"\xff\"]"), std::string("[\"\xc0\xaf\"]"),
                                          std::string("[\"\xed\xa0\x80\"]"), std::string("[\"\xe2\x82\"]")}) {
    const DBWriteError error =
        codecError([&] { ItemStore::decodeJSONContainerThrowing(text, Shape::array, "x"); });
    EXPECT_EQ(error.operation, "x.decode");
    EXPECT_EQ(error.message, "JSON payload is not valid UTF-8");
  }
  // Well-formed sequences of three and four bytes (U+20AC and U+1F600) come through unchanged, so
  // the check does not simply refuse bytes above 127.
  EXPECT_EQ(ItemStore::decodeJSONContainerThrowing("[\"\xe2\x82\xac \xf0\x9f\x98\x80\"]", Shape::array, "x"),
            json::array({"\xe2\x82\xac \xf0\x9f\x98\x80"}));
}

TEST(StrictJsonCodec, EncodesCompactlyWithEscapedSlashes) {
  // "\/" is a legal JSON escape that reads back as "/", so the stored text differs but the value
  // does not.
  EXPECT_EQ(ItemStore::encodeJSONContainerThrowing(json{{"url", "https://a.example/x"}}, "x.metadata"),
            R"({"url":"https:\/\/a.example\/x"})");
  // Numbers keep their short form: 0.8 is not written out with the digits of its binary
  // approximation.
  EXPECT_EQ(ItemStore::encodeJSONContainerThrowing(json::parse("[1, 0.8, [], {}]"), "x"), "[1,0.8,[],{}]");
}

TEST(StrictJsonCodec, EncodeRefusesWhatIsNotAJsonContainer) {
  // JSON has no notation for NaN or infinity, and nlohmann::json would write them as null, losing
  // the value silently. The infinity sits two levels down, so a check of the top level alone would
  // miss it.
  for (const json& value :
       {json(5), json("s"), json(nullptr), json::array({std::numeric_limits<double>::quiet_NaN()}),
        json{{"a", json::array({std::numeric_limits<double>::infinity()})}}}) {
    const DBWriteError error =
        codecError([&] { ItemStore::encodeJSONContainerThrowing(value, "x.metadata"); });
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    // The suffix is added to the whole label: "x.metadata" gives "x.metadata.encode".
    EXPECT_EQ(error.operation, "x.metadata.encode");
    EXPECT_EQ(error.message, "Value is not a valid JSON container");
  }
  // An array with a string that is not UTF-8 passes as a container and fails when it is written
  // out, hence the other message.
  const DBWriteError badText =
      codecError([] { ItemStore::encodeJSONContainerThrowing(json::array({std::string("\xff")}), "x"); });
  EXPECT_EQ(badText.operation, "x.encode");
  EXPECT_EQ(badText.message.rfind("JSON encoding failed: ", 0), 0u) << badText.message;
}

// ---- Reading ids ----------------------------------------------------------------------------------------

TEST(DecodeItemId, ReadsNumbersAndDecimalText) {
  // Numbers are cut toward zero, so -5.9 gives -5 and not -6, and a value outside the signed
  // 64-bit range gives no id. Text may have blanks around it and one sign, but the rest must be
  // decimal digits to the end: "42x", "4 2" and "0x2A" are refused. Booleans, null and containers
  // are no ids.
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {json(42), 42},
      {json(-7), -7},
      {json(std::uint64_t{9223372036854775807ULL}), std::numeric_limits<std::int64_t>::max()},
      {json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
      {json(5.9), 5},
      {json(-5.9), -5},
      {json(1e300), std::nullopt},
      {json("42"), 42},
      {json("+42"), 42},
      {json(" \n42\t"), 42},
      {json("-7"), -7},
      {json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {json("9223372036854775808"), std::nullopt},
      {json(""), std::nullopt},
      {json("   "), std::nullopt},
      {json("4 2"), std::nullopt},
      {json("42x"), std::nullopt},
      {json("0x2A"), std::nullopt},
      {json("+"), std::nullopt},
      {json("-"), std::nullopt},
      {json("+-4"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
      {json::array({5}), std::nullopt},
      {json{{"itemId", 5}}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(ItemStore::decodeItemId(value), expected) << value.dump();
  }
}

// ---- The array rewrite ------------------------------------------------------------------------------------

TEST(RewriteItemIdArray, ReplacesNumbersAndTextIds) {
  // Starting at 10 shows that the function adds to the count instead of setting it: two
  // replacements make 12.
  std::int64_t count = 10;
  // The text id "5" is matched like the number and comes back as the number 9, not as "9".
  EXPECT_EQ(ItemStore::rewriteItemIdArrayJSONThrowing("[5,6,\"5\"]", kFiveToNine, count, "chat.ids"),
            "[9,6,9]");
  EXPECT_EQ(count, 12);
}

TEST(RewriteItemIdArray, UnchangedTextComesBackByteForByte) {
  std::int64_t count = 0;
  // With nothing replaced, the input text itself is returned; encoding it again would give "[6,7]"
  // without the blank.
  EXPECT_EQ(ItemStore::rewriteItemIdArrayJSONThrowing("[6, 7]", kFiveToNine, count, "x"), "[6, 7]");
  EXPECT_EQ(ItemStore::rewriteItemIdArrayJSONThrowing(" [ ] ", kFiveToNine, count, "x"), " [ ] ");
  // Ids the map sends to themselves are not replaced.
  EXPECT_EQ(ItemStore::rewriteItemIdArrayJSONThrowing("[5, \"5\"]", {{5, 5}}, count, "x"), "[5, \"5\"]");
  EXPECT_EQ(count, 0);
}

TEST(RewriteItemIdArray, DoesNotDescendAndRefusesObjects) {
  std::int64_t count = 0;
  // Only the elements of the outer array are looked at, so neither the inner [5] nor the itemId
  // inside the object changes.
  EXPECT_EQ(ItemStore::rewriteItemIdArrayJSONThrowing("[[5],{\"itemId\":5}]", kFiveToNine, count, "x"),
            "[[5],{\"itemId\":5}]");
  EXPECT_EQ(count, 0);
  const DBWriteError error =
      codecError([&] { ItemStore::rewriteItemIdArrayJSONThrowing("{\"a\":1}", kFiveToNine, count, "x"); });
  EXPECT_EQ(error.operation, "x.shape");
  EXPECT_EQ(error.message, "Expected a JSON array");
}

// ---- The tuple rewrite
// -------------------------------------------------------------------------------------

TEST(RewriteItemIdTuple, ReplacesTheFirstElementOfEachTuple) {
  std::int64_t count = 0;
  // [5,0.8] becomes [9,0.8]. [6,0.4] has no entry in the map, the bare 5 is not a tuple, and the
  // empty array has no first element; these three stay as they are.
  const std::string result =
      ItemStore::rewriteItemIdTupleJSONThrowing("[[5,0.8],[6,0.4],5,[]]", kFiveToNine, count, "chat.scores");
  EXPECT_EQ(json::parse(result), json::parse("[[9,0.8],[6,0.4],5,[]]"));
  EXPECT_EQ(count, 1);
}

TEST(RewriteItemIdTuple, ObjectsAndUnchangedArraysComeBackUnchanged) {
  std::int64_t count = 0;
  // An object is accepted here but left alone: neither the key "5" nor the array under it counts
  // as a tuple.
  EXPECT_EQ(ItemStore::rewriteItemIdTupleJSONThrowing("{\"5\": [5, 1]}", kFiveToNine, count, "x"),
            "{\"5\": [5, 1]}");
  EXPECT_EQ(ItemStore::rewriteItemIdTupleJSONThrowing("[[6, 0.5], 5]", kFiveToNine, count, "x"),
            "[[6, 0.5], 5]");
  EXPECT_EQ(count, 0);
  // A scalar already fails while decoding, before shapes matter.
  EXPECT_EQ(
      codecError([&] { ItemStore::rewriteItemIdTupleJSONThrowing("7", kFiveToNine, count, "x"); }).operation,
      "x.decode");
}

// ---- The payload rewrite
// -----------------------------------------------------------------------------------

TEST(RewriteJsonPayload, RewritesIdKeysAtAnyDepth) {
  std::int64_t count = 0;
  // The three replacements are the text "5" under itemId, the 5 in the itemIds list and the
  // item_id inside the nested array. "x" is not an id, and "d" is not an id key, so its 5 stays.
  const std::string result =
      ItemStore::rewriteJSONPayloadThrowing(R"({"itemId":"5","itemIds":[5,"x"],"c":[{"item_id":5}],"d":[5]})",
                                            Shape::object, kFiveToNine, count, "chat.context");
  EXPECT_EQ(json::parse(result),
            json::parse(R"({"itemId":9,"itemIds":[9,"x"],"c":[{"item_id":9}],"d":[5]})"));
  EXPECT_EQ(count, 3);
}

TEST(RewriteJsonPayload, ReadsPaddedSignedTextAndLeavesOtherValues) {
  std::int64_t count = 0;
  // " +5 " is trimmed and read as 5, and then replaced by the number 9.
  EXPECT_EQ(json::parse(ItemStore::rewriteJSONPayloadThrowing(R"({"itemId":" +5 "})", Shape::object,
                                                              kFiveToNine, count, "x")),
            json::parse(R"({"itemId":9})"));
  EXPECT_EQ(count, 1);
  // In turn: text that is not wholly a number, null, a key in another letter case, a list key
  // without a list, and a key that names no id. Each text comes back unchanged.
  for (const std::string& text :
       std::initializer_list<std::string>{R"({"itemId":"5x"})", R"({"itemId":null})", R"({"ItemId":5})",
                                          R"({"itemIds":"5"})", R"({"other":5})"}) {
    EXPECT_EQ(ItemStore::rewriteJSONPayloadThrowing(text, Shape::object, kFiveToNine, count, "x"), text);
  }
  EXPECT_EQ(count, 1);
}

TEST(RewriteJsonPayload, AnObjectUnderAnIdKeyIsStillSearched) {
  std::int64_t count = 0;
  // The outer itemId holds an object, so it is no id itself but is searched further, and the
  // item_id in it becomes 9. The inner itemId holds an array, which a singular key does not treat
  // as a list of ids, so its 5 stays.
  EXPECT_EQ(json::parse(ItemStore::rewriteJSONPayloadThrowing(R"([{"itemId":{"item_id":5,"itemId":[5]}}])",
                                                              Shape::array, kFiveToNine, count, "x")),
            json::parse(R"([{"itemId":{"item_id":9,"itemId":[5]}}])"));
  EXPECT_EQ(count, 1);
}

TEST(RewriteJsonPayload, ShapeAndDecodeFailuresKeepTheCountSoFar) {
  // Starting at 4 tells a count left alone from one reset to 0.
  std::int64_t count = 4;
  const DBWriteError shape = codecError(
      [&] { ItemStore::rewriteJSONPayloadThrowing("{\"a\":1}", Shape::array, kFiveToNine, count, "x"); });
  EXPECT_EQ(shape.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(shape.operation, "x.shape");
  EXPECT_EQ(shape.message, "Expected a JSON array");
  // The scalar would not fit the array shape either, but the decode error comes first.
  const DBWriteError decode =
      codecError([&] { ItemStore::rewriteJSONPayloadThrowing("5", Shape::array, kFiveToNine, count, "x"); });
  EXPECT_EQ(decode.operation, "x.decode");
  EXPECT_EQ(decode.message.rfind("Malformed JSON payload: ", 0), 0u);
  EXPECT_EQ(count, 4);
}

TEST(RewriteJsonValue, SetsTheFlagOnlyOnReplacement) {
  std::int64_t count = 0;
  bool didRewrite = false;
  const json same =
      ItemStore::rewriteJSONValue(json::parse(R"({"itemId":6,"x":[5]})"), kFiveToNine, count, didRewrite);
  EXPECT_FALSE(didRewrite);
  EXPECT_EQ(same, json::parse(R"({"itemId":6,"x":[5]})"));
  // A bare 5 stands under no id key, so it is left as it is.
  EXPECT_EQ(ItemStore::rewriteJSONValue(json(5), kFiveToNine, count, didRewrite), json(5));
  EXPECT_FALSE(didRewrite);
  // 5.0 is read as the id 5 and matches the map. The returned value is dropped, since the flag and
  // count are what is checked.
  ItemStore::rewriteJSONValue(json::parse(R"({"item_id":5.0})"), kFiveToNine, count, didRewrite);
  EXPECT_TRUE(didRewrite);
  EXPECT_EQ(count, 1);
  // Only the flag's owner clears it.
  ItemStore::rewriteJSONValue(json::parse(R"({"item_id":6})"), kFiveToNine, count, didRewrite);
  EXPECT_TRUE(didRewrite);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
