// What chat retrieval does with the temporal intent of a question: the modified-time window it
// fills first, whether the older date-range parser may still read the question, the note placed at
// the head of the context and whether the newest hits before the window's end come first.
#pragma once

#include <optional>
#include <string>

#include "ai/TemporalIntent.h"
#include "database/ItemReadRecords.h"

namespace quorvel {

struct ChatTemporalRetrievalPlan {
  ChatTemporalIntent::Kind intent = ChatTemporalIntent::Kind::none;
  std::optional<ModifiedAtWindow> modifiedAtWindow;
  // True only in the fallback plan; callers decide on shouldSuppressLegacyRegex alone.
  bool shouldUseLegacyRegexFallback = false;
  bool shouldSuppressLegacyRegex = false;
  std::optional<std::string> notice;
  bool prefersNewestBeforeEnd = false;

  bool usesWindow() const { return modifiedAtWindow.has_value(); }

  static ChatTemporalRetrievalPlan none() { return {}; }
  static ChatTemporalRetrievalPlan legacyRegexFallback() {
    ChatTemporalRetrievalPlan plan;
    plan.intent = ChatTemporalIntent::Kind::legacyRegexFallback;
    plan.shouldUseLegacyRegexFallback = true;
    return plan;
  }

  bool operator==(const ChatTemporalRetrievalPlan&) const = default;
};

}  // namespace quorvel
