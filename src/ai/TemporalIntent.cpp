/*
 * Turns the temporal-intent enums into fixed strings through switches without a default, so a
 * compiler that warns about unhandled cases can point at a new enumerator; a kind or target
 * outside its enum gets the neutral word.
 */
#include "ai/TemporalIntent.h"

namespace quorvel {

std::string_view rawValue(ChatTemporalIntent::Kind kind) {
  using Kind = ChatTemporalIntent::Kind;
  switch (kind) {
    case Kind::none:
      return "none";
    case Kind::window:
      return "window";
    case Kind::preferRecent:
      return "prefer_recent";
    case Kind::asOf:
      return "as_of";
    case Kind::chronology:
      return "chronology";
    case Kind::contentPeriod:
      return "content_period";
    case Kind::legacyRegexFallback:
      // In camel case, unlike the other kinds' snake case; code comparing the text has to match it
      // exactly.
      return "legacyRegexFallback";
  }
  return "none";
}

std::string_view rawValue(ChatTemporalIntent::AppliesTo appliesTo) {
  using AppliesTo = ChatTemporalIntent::AppliesTo;
  switch (appliesTo) {
    case AppliesTo::itemModifiedAt:
      return "item_modified_at";
    case AppliesTo::contentEventDate:
      return "content_event_date";
    case AppliesTo::unclear:
      return "unclear";
  }
  return "unclear";
}

std::string_view rawValue(TemporalIntentSurface surface) {
  return surface == TemporalIntentSurface::chat ? "chat" : "search";
}

}  // namespace quorvel
