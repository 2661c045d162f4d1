// The review of a tag consolidation plan: the user picks the mappings to apply. It is shown as a
// sheet on the main window and answers the chosen mappings, or nothing when the user cancelled.
// The desktop program shows the detail sidebar's review sheet; a program without one (the headless
// system test) gets the placeholder below.
#pragma once

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/TagConsolidationService.h"

namespace quorvel {

class MainWindowHandle;

class TagConsolidationReviewSheet {
 public:
  using Selection = std::vector<TagConsolidationService::MappingSelection>;

  virtual ~TagConsolidationReviewSheet() = default;
  // Main queue. Resumes on the awaiting coroutine's executor.
  virtual asio::awaitable<std::optional<Selection>> present(MainWindowHandle& parent) = 0;
};

// Answers as if the user had cancelled, so nothing is ever applied without a review.
class PlaceholderTagConsolidationReviewSheet final : public TagConsolidationReviewSheet {
 public:
  asio::awaitable<std::optional<Selection>> present(MainWindowHandle& /*parent*/) override {
    co_return std::nullopt;
  }
};

}  // namespace quorvel
