/*
 * Pins the JSON form of the message an extension sends and of the reply it gets. Messages are
 * decoded from literal text: good ones are checked field by field, refused ones by error kind and
 * by the path of the offending member. Encoding is checked the other way round, with absent
 * optionals left out of the text.
 */
#include "ClipperShared/NativeClipMessage.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/JsonCoding.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;

// Keys match by exact case: "Content":5 neither replaces "content" nor fails for being a number,
// and "extra" is passed over.
TEST(NativeClipMessage, DecodesEveryFieldAndIgnoresOtherKeys) {
  const auto message = JsonDecoder::decode<NativeClipMessage>(R"({"url":"u","title":"t","content":"c",
      "timestamp":"2025-03-04T11:15:27+02:00","favicon":"f","metadata":{"n":1,"s":"x"},"browser":"b",
      "browserVersion":"v","starred":true,"Content":5,"extra":[1]})");
  EXPECT_EQ(message.url, "u");
  EXPECT_EQ(message.title, "t");
  EXPECT_EQ(message.content, "c");
  EXPECT_EQ(message.timestamp, "2025-03-04T11:15:27+02:00");
  EXPECT_EQ(message.favicon, "f");
  ASSERT_TRUE(message.metadata.has_value());
  EXPECT_EQ(message.metadata->size(), 2u);
  EXPECT_EQ(message.metadata->at("n").value(), 1);
  EXPECT_EQ(message.browser, "b");
  EXPECT_EQ(message.browserVersion, "v");
  EXPECT_EQ(message.starred, true);

  // For an optional field an explicit null reads the same as a missing key. Empty title and
  // content are accepted, since the required fields need a string and not a filled one.
  const auto minimal = JsonDecoder::decode<NativeClipMessage>(
      R"({"url":"u","title":"","content":"","favicon":null,"starred":null})");
  EXPECT_FALSE(minimal.timestamp || minimal.favicon || minimal.metadata || minimal.browser ||
               minimal.browserVersion || minimal.starred);
}

struct RefusedCase {
  std::string text;
  DecodingError::Kind kind;
  // The member at fault; empty when the whole document is the wrong type or does not parse.
  std::string path;
};

class NativeClipMessageRefused : public ::testing::TestWithParam<RefusedCase> {};

// One bad member fails the decoding as a whole, even an optional one such as favicon, so no partly
// filled message comes out.
TEST_P(NativeClipMessageRefused, FailsTheWholeMessage) {
  const RefusedCase& c = GetParam();
  try {
    (void)JsonDecoder::decode<NativeClipMessage>(c.text);
    FAIL() << c.text;
  } catch (const DecodingError& error) {
    EXPECT_EQ(toString(error.kind), toString(c.kind)) << c.text;
    EXPECT_EQ(codingPathDescription(error.codingPath), c.path) << c.text;
  }
}

// A required key that is missing, or spelled "URL", gives keyNotFound, while a null there gives
// valueNotFound. A starred of 1 or "yes" is a typeMismatch: neither is turned into a boolean.
INSTANTIATE_TEST_SUITE_P(
    NativeClipMessage, NativeClipMessageRefused,
    ::testing::Values(
        RefusedCase{R"({"url":"u","title":"t"})", DecodingError::Kind::keyNotFound, "content"},
        RefusedCase{R"({"URL":"u","title":"t","content":"c"})", DecodingError::Kind::keyNotFound, "url"},
        RefusedCase{R"({"url":null,"title":"t","content":"c"})", DecodingError::Kind::valueNotFound, "url"},
        RefusedCase{R"({"url":"u","title":3,"content":"c"})", DecodingError::Kind::typeMismatch, "title"},
        RefusedCase{R"({"url":"u","title":"t","content":"c","starred":"yes"})",
                    DecodingError::Kind::typeMismatch, "starred"},
        RefusedCase{R"({"url":"u","title":"t","content":"c","starred":1})", DecodingError::Kind::typeMismatch,
                    "starred"},
        RefusedCase{R"({"url":"u","title":"t","content":"c","favicon":7})", DecodingError::Kind::typeMismatch,
                    "favicon"},
        RefusedCase{R"({"url":"u","title":"t","content":"c","metadata":[]})",
                    DecodingError::Kind::typeMismatch, "metadata"},
        RefusedCase{R"([1,2,3,4,5,6,78])", DecodingError::Kind::typeMismatch, ""},
        RefusedCase{R"("hello")", DecodingError::Kind::typeMismatch, ""},
        RefusedCase{"not json", DecodingError::Kind::dataCorrupted, ""}));

TEST(NativeClipMessage, EncodesPresentFieldsOnly) {
  NativeClipMessage message{.url = "u", .title = "t", .content = "c", .starred = false};
  message.metadata.emplace().emplace("k", AnyCodable(json::array({1, "a"})));
  // Compared as parsed JSON, so member order does not matter. The false starred must appear,
  // because presence decides and not truth.
  EXPECT_EQ(json::parse(JsonEncoder::encode(message)),
            json::parse(R"({"url":"u","title":"t","content":"c","metadata":{"k":[1,"a"]},"starred":false})"));
}

TEST(NativeResponse, EncodesSuccessAndTheErrorOnlyWhenPresent) {
  EXPECT_EQ(JsonEncoder::encode(NativeResponse{.success = true}), R"({"success":true})");
  const std::string failure =
      JsonEncoder::encode(NativeResponse{.success = false, .error = "Invalid message"});
  EXPECT_EQ(json::parse(failure), json::parse(R"({"success":false,"error":"Invalid message"})"));
  // Holds for either member order, and shows there is no whitespace: 16 bytes up to the end of
  // false, a comma, 25 for the error member and the closing brace.
  EXPECT_EQ(failure.size(), 43u);

  const auto decoded = JsonDecoder::decode<NativeResponse>(R"({"success":false,"error":"x"})");
  EXPECT_FALSE(decoded.success);
  EXPECT_EQ(decoded.error, "x");
  // An error text alone is not a reply; success has no default.
  EXPECT_THROW((void)JsonDecoder::decode<NativeResponse>(R"({"error":"x"})"), DecodingError);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
