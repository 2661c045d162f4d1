// The title service: makes an item's AI title (its model title, kept beside the item's own title)
// from the item's stored micro summary, never from the raw text. It reuses a stored model title,
// otherwise asks the online model (in a mixed-mode Set the local helper, whose every request this
// program refuses), cleans the answer, stores it and announces it. Without a usable summary or
// answer it returns a fallback made from the item's own title, its file name or a fixed text, which
// it never stores. It also tells which local chat model is installed. No state of its own besides
// its collaborators, so runs for different items may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "database/WriteUnits.h"
#include "knowledge/ItemAIServices.h"

namespace quorvel {

class AISubprocess;

class TitleService {
 public:
  static constexpr std::string_view kSystemPrompt = "You are a concise assistant.";
  static constexpr std::int64_t kMaxTokens = 64;
  static constexpr double kTemperature = 0.0;
  // The stage write, its savepoint and its statements are named by this.
  static constexpr std::string_view kPersistOperation = writeunit::kPipelineTitlePersist;
  static constexpr std::string_view kInvalidSummaryPlaceholder = "Unable to create summary.";
  static constexpr std::string_view kChatModelMissingText = "Chat model missing or invalid";
  static constexpr std::string_view kUntitled = "Untitled note";
  // In user-perceived characters.
  static constexpr std::int64_t kMaximumTitleCharacters = 80;

  // The identifiers of the installed local chat models, in the configuration's order.
  using InstalledChatModels = std::function<std::vector<std::string>()>;

  struct Options : ItemAIServices {
    // The local helper's supervisor the mixed lane asks; the shared one when null.
    AISubprocess* subprocess = nullptr;
    // LocalModelConfig's available chat descriptors when empty.
    InstalledChatModels installedChatModels;

  };

  // The program's service, made on first use and never released.
  static TitleService& shared();

  explicit TitleService(Options options);
  TitleService(const TitleService&) = delete;
  TitleService& operator=(const TitleService&) = delete;

  // The stored model title as stored when it is not blank; else a new title, cleaned, stored and
  // announced with quorvelDidUpdateModelTitle; else a fallback title, neither stored nor announced.
  // Nothing only when, without propagateLocalInfrastructure, the local helper refused or mixed mode
  // has no local chat model. Under a stage context the write is strict and guarded by its run token;
  // a stale token throws a cancellation, with nothing written. With propagateLocalInfrastructure,
  // cancellations and the local helper's infrastructure refusals are thrown; under a stage context
  // so are strict write errors. content is accepted and never read: titles come from the summary.
  asio::awaitable<std::optional<std::string>> generateTitle(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);

  // The identifier of the first installed local chat model, or nothing; the online model choice
  // plays no part.
  asio::awaitable<std::optional<std::string>> availableModel();

  // Never empty: the item's own title, else its stored title, display name or file name without
  // its extension, each cleaned, else "Untitled note".
  asio::awaitable<std::string> fallbackTitleForMissingSummary(std::int64_t itemId, std::string originalTitle);

  // The model's reply as a title: trimmed, its first line, a leading label ("Title:", "Überschrift –")
  // dropped, quotes, bullets, dashes and spaces off both ends, at most 80 characters. May be empty.
  static std::string sanitizeTitle(std::string_view reply);

 private:
  AILanguage runLanguage(const std::optional<PipelineStageAIContext>& stageContext) const;
  // The summary the title is made from, trimmed; nothing when none is stored.
  asio::awaitable<std::optional<std::string>> storedSummary(std::int64_t itemId, AILanguage language);
  // The model's reply; nothing when mixed mode has no local model and refusals are not propagated.
  asio::awaitable<std::optional<std::string>> modelReply(
      std::string user, bool propagateLocalInfrastructure,
      const std::optional<PipelineStageAIContext>& stageContext);
  // The steps from the request to the notice; errors pass to generateTitle's rules.
  asio::awaitable<std::optional<std::string>> requestAndStore(
      std::int64_t itemId, std::string originalTitle, std::string user, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  asio::awaitable<void> store(std::int64_t itemId, std::string title,
                              const std::optional<PipelineStageAIContext>& stageContext);
  asio::awaitable<void> announce(std::int64_t itemId, std::string title);

  ItemAIServices services_;
  AISubprocess& subprocess_;
  InstalledChatModels installedChatModels_;
};

}  // namespace quorvel
