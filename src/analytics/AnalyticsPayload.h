// One payload the analytics client is handed: a usage event, a change of a numeric profile
// property or the identification of a profile. The client's send filter sees each one before it
// is queued; what passes is sent as one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

struct AnalyticsPayload {
  enum class Kind : std::uint8_t { track, increment, identify };

  Kind kind = Kind::track;
  // The event's name (track) or the property's name (increment); empty for identify.
  std::string name;
  // The profile the payload belongs to; empty for an event tracked before any profile was named.
  std::string profileId;
  // The event's properties (global ones included) or the profile's; nothing when there are none.
  std::optional<nlohmann::json> properties;
  // The amount an increment adds (below 0 it lowers the property).
  std::int64_t value = 0;
};

}  // namespace quorvel
