/*
 * Passes a parsed citation's source address on only when isOpenableWebAddress accepts it; the item
 * id is returned in both cases.
 */
#include "knowledge/CitationLinkOpening.h"

#include "core/net/OpenableWebAddress.h"

namespace quorvel {

CitationAlternateOpening citationAlternateOpening(const ChatCitationLink::Parsed& link) {
  if (link.sourceURL && isOpenableWebAddress(*link.sourceURL)) {
    return {link.itemId, link.sourceURL};
  }
  return {link.itemId, std::nullopt};
}

}  // namespace quorvel
