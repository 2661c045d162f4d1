// Rebuilds the embeddings of the current Set from scratch: stops running work, puts the Set's items
// back to pending (dropping their chunks, and on request their AI outputs), tells the timeline and
// wakes the pipeline, which embeds every item again. Started when the user accepts the re-embed
// the main window offers after an embedding mismatch. An actor: its state lives on its own serial
// queue, and a call made while a re-embed runs is refused at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AIRebuildWiring.h"
#include "ai/LibraryRebuildServices.h"

namespace quorvel {

namespace platform {
class SerialQueue;
}  // namespace platform

struct ReembedResetOutcome {
  enum class Case { completed, refused };

  Case kind = Case::completed;
  // completed: the items the reset changed.
  std::int64_t changedCount = 0;
  // refused: why nothing was reset.
  std::string reason;

  static ReembedResetOutcome completed(std::int64_t changedCount) {
    return {Case::completed, changedCount, {}};
  }
  static ReembedResetOutcome refused(std::string reason) { return {Case::refused, 0, std::move(reason)}; }

  bool operator==(const ReembedResetOutcome&) const = default;
};

class EmbeddingsReembedService {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.ai.reembed";
  static constexpr std::string_view kAlreadyRunning = "re-embed already running";
  static constexpr std::string_view kHardwareUnavailable = "local AI hardware unavailable";
  static constexpr std::string_view kMissingAPIKey = "missing OpenRouter API key";
  static constexpr std::string_view kResetFailed = "reset mutation failed";
  static constexpr std::string_view kMissingKeyTitle = "OpenRouter API key required";
  static constexpr std::string_view kMissingKeyText =
      "Online mode needs an OpenRouter API key to rebuild embeddings. Add your key in Settings \xE2\x86\x92 "
      "AI, "
      "then retry.";
  static constexpr std::string_view kResetFailedLine = "Re-embed reset aborted: clearing transaction failed";
  static constexpr std::string_view kNamespacePrefix = "reembed:";
  static constexpr std::string_view kAllSetsSuffix = "all";

  struct Options : LibraryRebuildServices {
    // Stops the local AI helper for a re-embed; the shared supervisor's kill (respecting the
    // operational mode) when empty.
    std::function<asio::awaitable<void>()> killHelperForReembed;
    // Wakes the pipeline; PipelineKick::kick when empty.
    std::function<asio::awaitable<void>()> kickOrchestrator;
    // The stored OpenRouter key; the key store's when empty.
    std::function<std::optional<std::string>()> openRouterAPIKeyProvider;
    // Posts the items-mutated notice on the main queue; nothing is posted while it is empty.
    std::function<void(const ReembedResetMutation&)> postItemsMutated;
  };

  // The program's service, made on first use with the presenter and notice writer of
  // AIRebuildWiring.
  static EmbeddingsReembedService& shared();

  explicit EmbeddingsReembedService(Options options);
  ~EmbeddingsReembedService();
  EmbeddingsReembedService(const EmbeddingsReembedService&) = delete;
  EmbeddingsReembedService& operator=(const EmbeddingsReembedService&) = delete;

  // From any executor; never throws. With clearAIPipelineContent the reset also removes the items'
  // summaries, model titles and model tags.
  asio::awaitable<ReembedResetOutcome> reembedCurrentSet(bool clearAIPipelineContent);
  // From any executor: whether a re-embed is under way.
  asio::awaitable<bool> isRunning();

 private:
  asio::awaitable<ReembedResetOutcome> runOnQueue(bool clearAIPipelineContent);
  asio::awaitable<ReembedResetOutcome> reembed(bool clearAIPipelineContent);
  asio::awaitable<void> postReembedResetMutationIfNeeded(std::int64_t changedCount,
                                                         const std::optional<std::string>& setId,
                                                         const std::string& namespaceSuffix);

  LibraryRebuildServices services_;
  std::function<asio::awaitable<void>()> killHelperForReembed_;
  std::function<asio::awaitable<void>()> kickOrchestrator_;
  std::function<std::optional<std::string>()> openRouterAPIKeyProvider_;
  std::function<void(const ReembedResetMutation&)> postItemsMutated_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  bool isRunning_ = false;
};

}  // namespace quorvel
