// What the advanced search editor reads and writes of the search state: the draft being edited, the
// scope and the fuzzy-title switch, and the draft update. The search controller answers it through
// SearchControllerDraftSource; the editor's tests pass a fake.
#pragma once

#include <string_view>

#include "core/shell/Observable.h"
#include "search/SearchQuery.h"

namespace quorvel {

class SearchController;

class SearchDraftSource {
 public:
  virtual ~SearchDraftSource() = default;
  virtual const Observable<SearchQuery>& draftQuery() const = 0;
  virtual const Observable<SearchScope>& selectedScope() const = 0;
  virtual const Observable<bool>& fuzzyTitlesEnabled() const = 0;
  // Replaces the draft with the one built from the text for the selected scope; runs no search.
  virtual void updateDraft(std::string_view text) = 0;
};

// The search controller as a draft source; the controller must outlive it.
class SearchControllerDraftSource final : public SearchDraftSource {
 public:
  explicit SearchControllerDraftSource(SearchController& controller) : controller_(controller) {}

  const Observable<SearchQuery>& draftQuery() const override;
  const Observable<SearchScope>& selectedScope() const override;
  const Observable<bool>& fuzzyTitlesEnabled() const override;
  void updateDraft(std::string_view text) override;

  SearchController& controller() const { return controller_; }

 private:
  SearchController& controller_;
};

}  // namespace quorvel
