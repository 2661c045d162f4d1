// What a click on a chat citation link with the Option modifier opens: the link's source address
// when it is one the desktop may open (http, https, mailto: core's outside-link
// rule), else the cited item. The source comes from model output, so any other scheme
// (file, javascript, smb ...) falls back to the item instead of reaching the desktop.
#pragma once

#include <cstdint>
#include <optional>

#include "core/net/Url.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {

struct CitationAlternateOpening {
  std::int64_t itemId = 0;
  // Set when the source address is to be opened; otherwise the item is.
  std::optional<Url> sourceURL;

  bool operator==(const CitationAlternateOpening&) const = default;
};

CitationAlternateOpening citationAlternateOpening(const ChatCitationLink::Parsed& link);

}  // namespace quorvel
