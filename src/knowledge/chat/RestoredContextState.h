// What the chat model knows of a saved session it brought back: the scope it was saved with and
// whether the items of that scope still exist.
#pragma once

#include <string>

#include "knowledge/ConversationScope.h"

namespace quorvel {

struct RestoredContextState {
  // unknown: no session record or an unknown stored type; also the chat model's state before any
  // restore and after a reset.
  enum class Availability { available, partiallyAvailable, missing, unknown };

  ChatSessionContextType type = ChatSessionContextType::all;
  // One JSON object as the chat model stored it.
  std::string metadataJSON;
  Availability availability = Availability::available;

  bool operator==(const RestoredContextState&) const = default;
};

}  // namespace quorvel
