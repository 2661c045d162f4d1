#include "core/identity/NoticeItemId.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text/TextUtils.h"

namespace quorvel {

std::optional<std::int64_t> decodeItemIdValue(const nlohmann::json& value) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(unsignedValue);
    }
    case json::value_t::number_float: {
      const double truncated = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or beyond it (or NaN) is no 64-bit id.
      constexpr double kLimit = 9223372036854775808.0;
      if (!(truncated >= -kLimit && truncated < kLimit)) return std::nullopt;
      return static_cast<std::int64_t>(truncated);
    }
    case json::value_t::string:
      return signedDecimalInteger(trimmedView(value.get_ref<const std::string&>()));
    default:
      // true and false are not ids: no stored payload writes an id as a boolean.
      return std::nullopt;
  }
}

std::optional<std::int64_t> noticeItemId(const platform::Notification& notification) {
  const auto* userInfo = notification.payloadAs<nlohmann::json>();
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const auto found = userInfo->find("itemId");
  if (found == userInfo->end()) return std::nullopt;
  return decodeItemIdValue(*found);
}

}  // namespace quorvel
