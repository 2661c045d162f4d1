// Regenerates the language-dependent AI output of the current Set after its output language
// changed: the Set's micro summaries in the new language, its model titles and model tags are
// cleared, its items move back in the pipeline and the pipeline is kicked, which then makes them
// again. Started by the AI settings pane. An actor: its state lives on its own serial queue, so
// two quick language changes make one run and a change during a run is not queued.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/LibraryRebuildServices.h"

namespace quorvel {

class OpenRouterAPIKeyKeychainStore;

namespace platform {
class SerialQueue;
}  // namespace platform

class AILanguageReprocessService {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.ai.language-reprocess";
  static constexpr std::string_view kMissingKeyTitle = "OpenRouter API key required";
  static constexpr std::string_view kMissingKeyText =
      "Online mode needs an OpenRouter API key to regenerate micro summaries, titles, and tags. Add your key "
      "in "
      "Settings \xE2\x86\x92 AI, then retry.";
  static constexpr std::string_view kMissingModelsTitle = "Local models required";
  static constexpr std::string_view kMissingModelsText =
      "Mixed mode needs local AI models to regenerate micro summaries, titles, and tags. Install models in "
      "Settings \xE2\x86\x92 AI (Local Models), then retry.";
  static constexpr std::string_view kMissingSetLine = "Language reprocess aborted: missing current Set id";
  static constexpr std::string_view kResetFailedLine = "Language reprocess aborted: reset transaction failed";

  struct Options : LibraryRebuildServices {
    // Where the OpenRouter key is read; the key store's keychain when null.
    const OpenRouterAPIKeyKeychainStore* keychain = nullptr;
    // The installed local chat model; LocalModelConfig::selectedChatURL when empty.
    std::function<std::optional<std::filesystem::path>()> selectedChatURL;
    // Stops the local AI helper for a reprocess; the shared supervisor's kill when empty.
    std::function<asio::awaitable<void>()> killHelper;
    // Wakes the pipeline; PipelineKick::kick when empty.
    std::function<asio::awaitable<void>()> kick;
  };

  // The program's service, made on first use with the presenter of AIRebuildWiring.
  static AILanguageReprocessService& shared();

  explicit AILanguageReprocessService(Options options);
  ~AILanguageReprocessService();
  AILanguageReprocessService(const AILanguageReprocessService&) = delete;
  AILanguageReprocessService& operator=(const AILanguageReprocessService&) = delete;

  // From any executor; never throws. Returns once the reset is written and the pipeline kicked,
  // or earlier when a run is under way or a precondition fails (told by an alert or a log line).
  asio::awaitable<void> reprocessAllItems();

 private:
  asio::awaitable<void> runOnQueue();
  asio::awaitable<void> reprocess();

  LibraryRebuildServices services_;
  const OpenRouterAPIKeyKeychainStore* keychain_;
  std::function<std::optional<std::filesystem::path>()> selectedChatURL_;
  std::function<asio::awaitable<void>()> killHelper_;
  std::function<asio::awaitable<void>()> kick_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  bool isRunning_ = false;
};

}  // namespace quorvel
