// How every notice and stored payload names an item: the one reading of an "itemId" value shared by
// the item store's payload rewrites, the chat-scope resolver and the sidebar's summary pane, so a
// poster may send the id as an integer, a number or a decimal text and all readers agree.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"

namespace quorvel {

// A JSON integer, a finite number's integer part (cut toward zero), or a decimal text (trimmed of
// white space and line breaks, optional sign, ASCII digits) that fits 64 bits; nothing otherwise.
// Booleans are not ids.
std::optional<std::int64_t> decodeItemIdValue(const nlohmann::json& value);

// The item a notice names under "itemId", read as decodeItemIdValue reads it. A payload that is not
// a JSON object, or has no such key, names none.
std::optional<std::int64_t> noticeItemId(const platform::Notification& notification);

}  // namespace quorvel
