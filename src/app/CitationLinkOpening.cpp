/*
 * Keeps a citation's source address beside its item id only when ExternalLinkOpener accepts it as
 * an openable web address.
 */
#include "app/CitationLinkOpening.h"

#include "app/ExternalLinkOpener.h"

namespace quorvel {

CitationAlternateOpening citationAlternateOpening(const ChatCitationLink::Parsed& link) {
  if (link.sourceURL && ExternalLinkOpener::isOpenableWebAddress(*link.sourceURL)) {
    return {link.itemId, link.sourceURL};
  }
  return {link.itemId, std::nullopt};
}

}  // namespace quorvel
