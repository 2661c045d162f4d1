// Reads the time reference of a chat question and turns it into a retrieval plan.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/TemporalIntent.h"
#include "database/ItemReadRecords.h"
#include "knowledge/chat/ChatTemporalRetrievalPlan.h"

namespace quorvel {

class ChatTemporalIntentExtractor {
 public:
  // Pure. Days are printed and counted in timeZoneId, the zone the extraction's prompt named, so
  // a notice names the same days the model was asked about.
  static ChatTemporalRetrievalPlan plan(const ChatTemporalIntent& intent, std::string_view timeZoneId);

 private:
  static std::string windowNotice(const ModifiedAtWindow& window, std::string_view timeZoneId);
  static std::string asOfNotice(const ModifiedAtWindow& window, std::string_view timeZoneId);
  static std::string formatBound(std::optional<std::chrono::system_clock::time_point> date,
                                 std::string_view fallback, std::string_view timeZoneId);
};

}  // namespace quorvel
