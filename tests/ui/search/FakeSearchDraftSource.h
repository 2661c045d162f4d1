// The search state as far as the advanced search editor sees it: every draft update is kept and no
// search ever runs. For the editor's model and widget tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/search/SearchDraftSource.h"

namespace quorvel::testing_support {

class FakeSearchDraftSource final : public SearchDraftSource {
 public:
  const Observable<SearchQuery>& draftQuery() const override { return draft; }
  const Observable<SearchScope>& selectedScope() const override { return scope; }
  const Observable<bool>& fuzzyTitlesEnabled() const override { return fuzzy; }
  void updateDraft(std::string_view text) override {
    updates.emplace_back(text);
    SearchQuery query;
    query.text = std::string(text);
    query.scope = scope.get();
    draft.set(std::move(query));
  }

  // Typing in the toolbar's search field: the draft changes without the editor.
  void type(std::string text) {
    SearchQuery query;
    query.text = std::move(text);
    query.scope = scope.get();
    draft.set(std::move(query));
  }

  Observable<SearchQuery> draft;
  Observable<SearchScope> scope{SearchScope::full};
  Observable<bool> fuzzy{false};
  std::vector<std::string> updates;
};

}  // namespace quorvel::testing_support
