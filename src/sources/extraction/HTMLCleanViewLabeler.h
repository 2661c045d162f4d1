// Asks an online model which blocks of a page are junk. The blocks are cut into windows that fit
// one request; the windows go out concurrently (at most four at a time) as child coroutines; every
// answer is checked strictly against a small JSON schema, a window whose answer breaks it is asked
// once more, and the answers are merged into one list of labels with timing and token figures per
// window and per run. How a request reaches the model is the caller's: it passes the request
// function. Every line logged here is in the openrouter category.
//
// Also the error type of the whole clean view, HTMLCleanViewError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/models/HTMLCleanViewRequestResult.h"
#include "sources/extraction/HTMLCleanViewSegmenter.h"

namespace quorvel {

namespace platform {
class Clock;
}

class HTMLCleanViewError : public std::runtime_error {
 public:
  enum class Kind {
    malformedModelOutput,
    notHTMLDerived,
    missingContent,
    missingOpenRouterKey,
    pageTooLarge
  };

  static HTMLCleanViewError malformedModelOutput(std::string detail);
  static HTMLCleanViewError notHTMLDerived();
  static HTMLCleanViewError missingContent();
  static HTMLCleanViewError missingOpenRouterKey();
  static HTMLCleanViewError pageTooLarge();

  Kind kind() const { return kind_; }
  // What the model answer broke; empty for the other kinds.
  const std::string& detail() const { return detail_; }
  // what() is the user-facing description.

 private:
  HTMLCleanViewError(Kind kind, std::string detail, const std::string& description);

  Kind kind_;
  std::string detail_;
};

struct HTMLCleanViewWindowDiagnostics {
  // 1-based number of the window in the run.
  std::int64_t index = 0;
  // From the start of the first attempt to the successful end.
  std::int64_t elapsedMs = 0;
  // 1, or 2 when the window was asked again.
  std::int64_t attempts = 1;
  // Sums over the attempts; absent when no attempt reported any.
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  // The last attempt's, else the first attempt's.
  std::optional<std::string> generationId;
  std::optional<std::string> provider;

  // "index", "elapsedMs", "attempts", then the optional figures that are present.
  nlohmann::json metadataObject() const;

  friend bool operator==(const HTMLCleanViewWindowDiagnostics&,
                         const HTMLCleanViewWindowDiagnostics&) = default;
};

struct HTMLCleanViewRunDiagnostics {
  std::string runId;
  // From after the size checks to the end of the run.
  std::int64_t elapsedMs = 0;
  std::int64_t sourceCharacters = 0;
  std::int64_t blockCount = 0;
  std::int64_t windowCount = 0;
  std::int64_t maxConcurrentRequests = 0;
  // In the order the windows finished.
  std::vector<HTMLCleanViewWindowDiagnostics> windows;

  // The figures and "windows", the windows' objects sorted by index.
  nlohmann::json metadataObject() const;
};

struct HTMLCleanViewLabelRun {
  // Sorted by block id, which is block order.
  std::vector<HTMLCleanViewLabel> labels;
  HTMLCleanViewRunDiagnostics diagnostics;
};

// Where the labeller's windows run and what their milliseconds are read from.
struct HTMLCleanViewLabelerOptions {
  // Each window is a coroutine on a strand of its own over this executor; the shared global queue
  // when empty.
  asio::any_io_executor windowExecutor;
  platform::Clock* clock = nullptr;  // the system clock when null
};

class HTMLCleanViewLabeler {
 public:
  HTMLCleanViewLabeler() = delete;

  static constexpr std::int64_t kMaxSourceCharacters = 1'000'000;
  static constexpr std::int64_t kMaxBlocks = 2'000;
  static constexpr std::int64_t kMaxConcurrentWindows = 4;
  static constexpr std::int64_t kMaxTargetsPerWindow = 50;
  static constexpr std::int64_t kMaxWindowCost = 55'000;
  // Added to the characters of a block's id and text in a window's cost.
  static constexpr std::int64_t kBlockCostOverhead = 32;
  static constexpr std::int64_t kContextBlocksPerSide = 2;

  using Options = HTMLCleanViewLabelerOptions;

  // One request's worth of blocks.
  struct Window {
    // The blocks the model may label: consecutive, in text order.
    std::vector<HTMLCleanViewBlock> targetBlocks;
    // Up to two blocks on each side of the targets, in text order, shown only to help the model.
    std::vector<HTMLCleanViewBlock> contextBlocks;
  };

  // Fails with pageTooLarge before any request when sourceCharacterCount is above 1,000,000 or there
  // are more than 2,000 blocks; with the first failing window's error once the windows still in
  // flight have been cancelled and have stopped; or with the cancellation of the calling coroutine,
  // also only after the windows stopped. The calling coroutine merges the results one at a time.
  static asio::awaitable<HTMLCleanViewLabelRun> label(std::vector<HTMLCleanViewBlock> blocks,
                                                      std::int64_t sourceCharacterCount, std::string runId,
                                                      HTMLCleanViewRequestFunction completion,
                                                      Options options = {});

  static std::vector<Window> makeWindows(const std::vector<HTMLCleanViewBlock>& blocks);

  // The labels of one answer, in row order (an id may come more than once). Throws
  // malformedModelOutput for an answer that breaks the schema, and the JSON reader's own error for
  // one that is not JSON at all.
  static std::vector<HTMLCleanViewLabel> parseLabels(std::string_view text,
                                                     const std::set<std::string>& requestBlockIds,
                                                     const std::set<std::string>& targetBlockIds);

  // Appended to the user message of the second attempt.
  static constexpr std::string_view kRetryReminder =
      "\n\nYour previous response was invalid. Return exactly one minified JSON object only, with known "
      "target block IDs and known junk types. Use {\"remove\":[]} if no target block should be removed.";

 private:
  struct WindowResult {
    std::vector<HTMLCleanViewLabel> labels;
    HTMLCleanViewWindowDiagnostics diagnostics;
  };
  // What one window's coroutine needs, held by that coroutine.
  struct WindowRequest;

  static const std::string& systemMessage();
  // The user message of a window.
  static std::string prompt(const Window& window);

  // The windows after the size checks, with the calling coroutine's cancellation observed by hand.
  static asio::awaitable<HTMLCleanViewLabelRun> labelWindows(
      std::vector<HTMLCleanViewBlock> blocks, std::int64_t sourceCharacterCount, std::string runId,
      HTMLCleanViewRequestFunction completion, asio::any_io_executor windowExecutor, platform::Clock& clock);
  // One window with its retry.
  static asio::awaitable<WindowResult> requestLabels(Window window, std::string runId,
                                                     std::int64_t windowIndex, std::int64_t windowCount,
                                                     HTMLCleanViewRequestFunction completion,
                                                     platform::Clock& clock);
  // The child coroutine of one window: requestLabels, its outcome handed to the run.
  static asio::awaitable<void> runWindow(std::shared_ptr<WindowRequest> request);
};

}  // namespace quorvel
