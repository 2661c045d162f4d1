/*
 * Passes the editor's three reads and its draft update straight to the search controller and keeps
 * no copy, so whoever observes through this class observes the controller's own values.
 */
#include "ui/search/SearchDraftSource.h"

#include "search/SearchController.h"

namespace quorvel {

const Observable<SearchQuery>& SearchControllerDraftSource::draftQuery() const {
  return controller_.draftQuery();
}

const Observable<SearchScope>& SearchControllerDraftSource::selectedScope() const {
  return controller_.selectedScope();
}

const Observable<bool>& SearchControllerDraftSource::fuzzyTitlesEnabled() const {
  return controller_.fuzzyTitlesEnabled();
}

void SearchControllerDraftSource::updateDraft(std::string_view text) { controller_.updateDraft(text); }

}  // namespace quorvel
