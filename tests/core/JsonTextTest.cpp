/*
 * Pins the exact text of the JSON writer: slashes escaped, members in sorted order, UTF-8 kept,
 * and a choice of failing or substituting on bad bytes.
 */
#include "core/json/JsonText.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(JsonTextTest, EscapesSlashesKeepsUtf8AndSortsMembers) {
  nlohmann::json value;
  value["url"] = "https://a.example/x";
  value["b"] = {{"z", 1}, {"a", "é"}};
  value["A"] = true;
  EXPECT_EQ(jsonTextEscapingSlashes(value),
            R"({"A":true,"b":{"a":"é","z":1},"url":"https:\/\/a.example\/x"})");
  EXPECT_EQ(jsonTextEscapingSlashes(nlohmann::json{{"a", "/"}}, 2), "{\n  \"a\": \"\\/\"\n}");
}

TEST(JsonTextTest, InvalidUtf8ThrowsOrBecomesReplacementCharacter) {
  // The byte FF never occurs in UTF-8; when replaced it becomes U+FFFD, the bytes EF BF BD.
  const nlohmann::json value = {{"name", std::string("a\xFF/b")}};
  EXPECT_THROW(jsonTextEscapingSlashes(value), nlohmann::json::type_error);
  EXPECT_EQ(jsonTextEscapingSlashes(value, -1, JsonInvalidText::replace), "{\"name\":\"a\xEF\xBF\xBD\\/b\"}");
}

}  // namespace
}  // namespace quorvel
