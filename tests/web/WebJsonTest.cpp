/*
 * Checks both directions of the web JSON helpers: a body is read into a small probe record or
 * refused as a whole, and a built document is written as text with sorted keys. The probe's
 * fromJSON names the fields and their types, and the reader turns any mismatch into an empty
 * result.
 */
#include "web/http/WebJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

struct WebJsonProbe {
  std::int64_t count = 0;
  std::optional<bool> flag;
  std::optional<std::string> name;

  static WebJsonProbe fromJSON(const nlohmann::json& value) {
    // A missing or null count fails the read, while flag and name may be missing or null; a wrong
    // type fails it for all three.
    return {strictjson::integer(strictjson::required(value, "count"), "count"),
            optionalWebJSONBoolean(value, "flag"), strictjson::optionalText(value, "name")};
  }
};

TEST(WebJsonReaderTest, ReadsObjectsWithExactTypes) {
  // 2.0 is accepted because it is whole. 1e19 and its written-out form exceed the largest 64-bit
  // signed integer, about 9.22e18, so they fail instead of wrapping.
  const struct {
    std::string body;
    std::optional<std::int64_t> count;  // nothing when the read fails
  } cases[] = {
      {R"({"count":2})", 2},
      {R"({"count":2.0})", 2},
      {R"({"count":-9223372036854775808})", INT64_MIN},
      {R"({"count":2,"extra":[1,{"x":null}],"flag":null,"name":null})", 2},
      {R"({"count":2.5})", std::nullopt},
      {R"({"count":1e19})", std::nullopt},
      {R"({"count":10000000000000000000})", std::nullopt},
      {R"({"count":"2"})", std::nullopt},
      {R"({"count":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"count":2,"flag":1})", std::nullopt},
      {R"({"count":2,"flag":"yes"})", std::nullopt},
      {R"({"count":2,"name":3})", std::nullopt},
      {R"([{"count":2}])", std::nullopt},
      {R"("x")", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"{\"count\":2,\"name\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<WebJsonProbe> read = readWebJSONRecord<WebJsonProbe>(c.body);
    EXPECT_EQ(read.has_value(), c.count.has_value()) << c.body;
    if (read && c.count) {
      EXPECT_EQ(read->count, *c.count) << c.body;
    }
  }
  const auto flagged = readWebJSONRecord<WebJsonProbe>(R"({"count":1,"flag":false,"name":"a\/b"})");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->flag, false);
  EXPECT_EQ(flagged->name, "a/b");
}

TEST(WebJsonWriterTest, SortedCopyKeepsNumberKinds) {
  nlohmann::ordered_json built;
  // The largest unsigned 64-bit value, which a copy through a signed integer or a double would
  // change. Keys go in as b, a and y, x, so the order in the output comes from the sort, nested
  // objects included.
  built["b"] = std::uint64_t{18446744073709551615u};
  built["a"] = nlohmann::ordered_json::array({-1, 0.5, nullptr, false, {{"y", 1}, {"x", 2}}});
  EXPECT_EQ(webJSONText(sortedJSON(built)),
            R"({"a":[-1,0.5,null,false,{"x":2,"y":1}],"b":18446744073709551615})");
}

}  // namespace
}  // namespace quorvel
