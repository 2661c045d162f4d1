// The long summary of one item, made on demand for the sidebar and the manual regeneration: the
// stored row while its inputs still match, else one online request, else the model-free excerpt.
// Every outcome of an item with id is stored, the excerpt too, but for a cancelled request's.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ai/LLMRouter.h"
#include "ai/Prompts.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelRole.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

asio::awaitable<void> SummaryService::bumpManualEpoch() {
  auto bump = platform::runOn(*queue_, [this] { ++manualEpoch_; });
  co_await std::move(bump);
}

asio::awaitable<SummaryService::ItemSummaryResult> SummaryService::itemSummaryResult(
    Item item, bool force, bool suppressWorkSignals) {
  auto onQueue =
      platform::awaitOn(queue_->executor(), itemSummaryOnQueue(std::move(item), force, suppressWorkSignals));
  co_return co_await std::move(onQueue);
}

asio::awaitable<std::string> SummaryService::itemSummary(Item item, bool force, bool suppressWorkSignals) {
  auto summarising = itemSummaryResult(std::move(item), force, suppressWorkSignals);
  ItemSummaryResult result = co_await std::move(summarising);
  co_return std::move(result.text);
}

asio::awaitable<SummaryService::ItemSummaryResult> SummaryService::itemSummaryOnQueue(
    Item item, bool force, bool suppressWorkSignals) {
  const AILanguage lang = LanguageSettings::current(defaults_);
  const std::string langCode(rawValue(lang));
  std::optional<VideoMetadata> transcript = youtubeMetadata(item);
  if (transcript && transcript->contentSource != YouTubeMetadata::ContentSource::transcript)
    transcript.reset();
  const std::string hash = fullSummaryInputsHash(item);

  std::optional<KnowledgeStore::StoredSummary> stored;
  if (item.id) {
    auto read = [db = &db_, itemId = *item.id, langCode] {
      return db->knowledge().getItemFullSummary(itemId, langCode);
    };
    try {
      auto reading = db_.performRead(std::move(read));
      stored = co_await std::move(reading);
    } catch (const std::exception&) {
      // A failed read counts as no row.
    }
  }
  if (!force && stored && stored->inputsHash == hash) {
    std::string text = std::move(stored->summary);
    if (transcript) text = YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(text);
    co_return ItemSummaryResult{std::move(text), false, AIActionResultOrigin::cache};
  }

  std::string text;
  bool generated = false;
  if (!llm().isSummariesRemote()) {
    logger_.warning(std::string(kFullSummaryNoKeyWarning), LogCategory::summaries);
    text = heuristicItemSummary(item);
  } else {
    postWorkSignal(quorvelSummaryWorkBegan, suppressWorkSignals);
    std::exception_ptr failure;
    try {
      // Sent whole: the model's own limits decide what a very long text costs.
      std::string prepared = prepareContentForSummary(item.content, transcript.has_value());
      std::string prompt = transcript ? Prompts::fullSummaryYouTube(lang, transcript->transcriptLanguage)
                                      : Prompts::fullSummary(lang);
      auto chatting = llm().chat(std::move(prompt), std::move(prepared), false, std::nullopt, std::nullopt,
                                 {}, false, RemoteModelRole::longSummary, std::nullopt, std::nullopt);
      const std::string answer = co_await std::move(chatting);
      text = trimWhitespaceAndNewlines(answer);
      generated = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (isCancellationError(failure)) {
      // A load the user left is no failure: its excerpt is neither logged nor kept as the summary.
      postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
      co_return ItemSummaryResult{heuristicItemSummary(item), true, AIActionResultOrigin::error};
    }
    if (failure) {
      logger_.error("fullSummary LLM error: " + describeException(failure), LogCategory::summaries);
      text = heuristicItemSummary(item);
    }
    postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
  }
  if (transcript) text = YouTubeTimestampLinker::linkifyTimestamps(text, transcript->videoId, false);

  if (item.id) {
    // The lenient upsert logs its own failure and reports none.
    auto write = [db = &db_, itemId = *item.id, langCode, hash, text] {
      db->knowledge().upsertItemFullSummary(itemId, langCode, hash, text, kFullSummaryConfidence);
    };
    try {
      auto writing = db_.performWrite(std::move(write));
      co_await std::move(writing);
    } catch (const std::exception&) {
      // Not reported to the caller, who still gets the text.
    }
  }
  co_return ItemSummaryResult{std::move(text), !generated,
                              generated ? AIActionResultOrigin::generated : AIActionResultOrigin::error};
}

}  // namespace quorvel
