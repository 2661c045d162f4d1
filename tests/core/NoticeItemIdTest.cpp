// The one reading of the item a notice or payload names under "itemId".
#include "core/identity/NoticeItemId.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Each row is wrapped in a notification and read by noticeItemId; nullopt means the payload names
// no usable item.
TEST(NoticeItemId, NoticesNameAnItemByIntegerNumberOrDecimalText) {
  struct Case {
    std::string name;
    // Held as std::any so that rows can also carry a plain int64_t or nothing at all, which must
    // both read as no item.
    std::any payload;
    std::optional<std::int64_t> itemId;
  };
  // This is 2^63, one above INT64_MAX, so the parser keeps it as an unsigned number. Reading it
  // must give nothing instead of wrapping round to a negative id.
  const nlohmann::json tooBig = nlohmann::json::parse("9223372036854775808");
  // Floating numbers lose their fraction toward zero: -42.9 gives -42, where rounding down would
  // give -43. Text is stricter: after trimming the ends, one optional sign and ASCII digits must
  // be all that is left, so "42.0" gives nothing although the number 42.9 is accepted. INT64_MIN
  // as text has a magnitude that does not fit a positive int64_t, so it cannot be read as positive
  // first and then negated.
  const std::vector<Case> cases = {
      {"integer", nlohmann::json{{"itemId", 42}}, 42},
      {"negative integer", nlohmann::json{{"itemId", -3}}, -3},
      {"largest", nlohmann::json{{"itemId", INT64_MAX}}, INT64_MAX},
      {"unsigned beyond 64 signed bits", nlohmann::json{{"itemId", tooBig}}, std::nullopt},
      {"floating number", nlohmann::json{{"itemId", 42.9}}, 42},
      {"negative floating number", nlohmann::json{{"itemId", -42.9}}, -42},
      {"floating number beyond 64 bits", nlohmann::json{{"itemId", 1e19}}, std::nullopt},
      {"text", nlohmann::json{{"itemId", "42"}}, 42},
      {"text with white space and line breaks", nlohmann::json{{"itemId", " \n42\t"}}, 42},
      {"text with plus", nlohmann::json{{"itemId", "+42"}}, 42},
      {"text with minus", nlohmann::json{{"itemId", "-42"}}, -42},
      {"text at the limit", nlohmann::json{{"itemId", "-9223372036854775808"}}, INT64_MIN},
      {"text beyond the limit", nlohmann::json{{"itemId", "9223372036854775808"}}, std::nullopt},
      {"two signs", nlohmann::json{{"itemId", "+-4"}}, std::nullopt},
      {"sign alone", nlohmann::json{{"itemId", "+"}}, std::nullopt},
      {"inner space", nlohmann::json{{"itemId", "4 2"}}, std::nullopt},
      {"decimal text", nlohmann::json{{"itemId", "42.0"}}, std::nullopt},
      {"hexadecimal text", nlohmann::json{{"itemId", "0x2A"}}, std::nullopt},
      {"empty text", nlohmann::json{{"itemId", ""}}, std::nullopt},
      {"Arabic-Indic digits", nlohmann::json{{"itemId", "\xD9\xA4\xD9\xA2"}}, std::nullopt},
      {"boolean", nlohmann::json{{"itemId", true}}, std::nullopt},
      {"null", nlohmann::json{{"itemId", nullptr}}, std::nullopt},
      {"array", nlohmann::json{{"itemId", nlohmann::json::array({42})}}, std::nullopt},
      {"other key", nlohmann::json{{"item", 42}}, std::nullopt},
      {"not an object", nlohmann::json(42), std::nullopt},
      {"not JSON", std::any(std::int64_t{42}), std::nullopt},
      {"no payload", std::any(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The notification name is the same for every row, so only the payload decides the result.
    platform::Notification notification{"quorvelItemProcessingComplete", c.payload};
    EXPECT_EQ(noticeItemId(notification), c.itemId) << c.name;
  }
}

TEST(NoticeItemId, ValuesReadAsTheNoticeReadsThem) {
  // decodeItemIdValue takes the bare value, without the object and its "itemId" key around it.
  EXPECT_EQ(decodeItemIdValue(nlohmann::json(" 7 ")), 7);
  // A boolean must not turn into item 0.
  EXPECT_EQ(decodeItemIdValue(nlohmann::json(false)), std::nullopt);
  EXPECT_EQ(decodeItemIdValue(nlohmann::json::object()), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
