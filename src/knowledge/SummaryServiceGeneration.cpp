// The micro summary of one item: the stored one when it is usable, else the online lane (one
// completion, a second for a transcript answer that degenerated into one repeated word) or the local
// lane of a mixed-mode Set with its sliding windows for long input, each ending in the one write.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <asio/error.hpp>

#include "ai/AIParameters.h"
#include "ai/AISubprocessError.h"
#include "ai/AISubprocessKillReason.h"
#include "ai/GrammarRegistry.h"
#include "ai/Prompts.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelRole.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// Turns token budgets into word counts for the windows, at 1.3 tokens to a word: 1000 tokens come
// to 769.2 words, which the later cast cuts to 769.
constexpr double kWordsPerToken = 1.0 / 1.3;

// An item without an id is logged as -1, so a log line can be built for it too.
std::string summaryLogItemId(const Item& item) { return std::to_string(item.id.value_or(-1)); }

// Carries the code asio gives its own cancelled operations, so a write that reports false leaves
// in the same form as a cancelled wait.
std::system_error summaryTaskCancellation() { return std::system_error(asio::error::operation_aborted); }

// An exception_ptr shows its type only when thrown again, hence the throw and catch. The pointer
// must not be null; both callers pass one taken from current_exception inside a handler.
bool isSummaryWriteError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The pieces of the text between white-space code points, empty ones dropped.
std::vector<std::string_view> summaryWindowWords(std::string_view text) {
  // The pieces are views into the caller's text, so that text must outlive the returned vector.
  std::vector<std::string_view> words;
  std::int32_t offset = 0;
  // -1 means that no word is open; otherwise this is the byte offset where the open word began.
  std::int32_t start = -1;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    const std::int32_t here = offset;
    UChar32 c = 0;
    // U8_NEXT moves offset past one whole code point and sets c negative for malformed bytes. The
    // test below then counts such bytes as part of a word, so they neither split it nor get lost.
    U8_NEXT(text.data(), offset, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // here is the first byte of the white space, so the word ends just before it. In "ab  c" the
      // first space, at offset 2, closes the bytes 0 to 1; the second finds start at -1 and adds
      // nothing.
      if (start >= 0) words.push_back(text.substr(start, here - start));
      start = -1;
    } else if (start < 0) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start >= 0) words.push_back(text.substr(start));
  return words;
}

}  // namespace

asio::awaitable<std::optional<std::string>> SummaryService::generateMicroSummary(
    Item item, bool suppressWorkSignals, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // Calling the coroutine only builds it; its body runs once it is awaited, on the queue's
  // executor. The arguments are taken by value, so the coroutine owns them however long it waits
  // there.
  auto call = generateOnQueue(std::move(item), suppressWorkSignals, propagateLocalInfrastructure,
                              std::move(stageContext));
  // The caller's cancellation reaches the call, so a cancelled stage stops its request and its write.
  auto onQueue = platform::awaitOn(queue_->executor(), std::move(call));
  co_return co_await std::move(onQueue);
}

asio::awaitable<std::optional<std::string>> SummaryService::generateOnQueue(
    Item item, bool suppressWorkSignals, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // The language of the stage context wins over the current setting, so a stage keeps the language
  // it was given. The code derived from it is the key for both the read here and the write at the
  // end.
  const AILanguage lang = stageContext ? stageContext->language : LanguageSettings::current(defaults_);
  std::string langCode(rawValue(lang));
  std::optional<VideoMetadata> video = youtubeMetadata(item);

  // Without an id no stored row can be looked up, so such an item goes straight to generation.
  if (item.id) {
    // The lambda copies the id and the language code instead of referring to this frame. langCode
    // itself must stay intact, as the lanes below still need it.
    auto read = [db = &db_, itemId = *item.id, langCode] {
      return db->knowledge().getItemSummary(itemId, langCode);
    };
    std::optional<KnowledgeStore::StoredSummary> stored;
    try {
      auto reading = db_.performPipelineRead(std::move(read));
      stored = co_await std::move(reading);
    } catch (const std::exception&) {
      // An unreadable row is no row.
    }
    // A stored failure placeholder does not count as a summary, so an item that failed before is
    // generated again. Trimming serves the comparison alone: the text returned is the stored one,
    // unchanged.
    if (stored && !isMicroSummaryFailurePlaceholder(trimWhitespaceAndNewlines(stored->summary))) {
      co_return std::move(stored->summary);
    }
  }

  // The mode is looked at only after the stored row, so a usable summary is returned in either
  // mode without a request.
  if (AIOperationalModeSettings::current(defaults_) == AIOperationalMode::online) {
    // The online lane gets the metadata only for transcript content, so there a present value
    // means "this is a transcript". The local lane gets it for any video and makes that
    // distinction itself.
    std::optional<VideoMetadata> transcript;
    if (video && video->contentSource == YouTubeMetadata::ContentSource::transcript) transcript = video;
    auto online =
        generateMicroSummaryOnline(std::move(item), lang, std::move(langCode), std::move(transcript),
                                   suppressWorkSignals, std::move(stageContext));
    co_return co_await std::move(online);
  }
  auto local =
      generateMicroSummaryLocal(std::move(item), lang, std::move(langCode), std::move(video),
                                suppressWorkSignals, propagateLocalInfrastructure, std::move(stageContext));
  co_return co_await std::move(local);
}

// Stores the failure text with no confidence value and with false where the lanes pass true for
// generated text. The parameters are references, so a caller must await the result while its own
// copies are alive, as the lanes do.
asio::awaitable<std::optional<std::string>> SummaryService::storePlaceholder(
    const Item& item, const std::string& langCode,
    const std::optional<PipelineStageAIContext>& stageContext) {
  auto storing = persistMicroSummaryResult(std::string(kFailurePlaceholder), item, langCode, std::nullopt,
                                           false, stageContext);
  // A write that reports false ends as a cancellation, so no caller is handed a placeholder that
  // was not recorded.
  if (!co_await std::move(storing)) throw summaryTaskCancellation();
  co_return std::string(kFailurePlaceholder);
}

// ---- Online -------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> SummaryService::generateMicroSummaryOnline(
    Item item, AILanguage lang, std::string langCode, std::optional<VideoMetadata> youtubeMeta,
    bool suppressWorkSignals, std::optional<PipelineStageAIContext> stageContext) {
  // From here on each way out posts the ended signal once, whether it returns or throws. A new
  // exit has to do the same, or the work would look as if it were still running.
  postWorkSignal(quorvelSummaryWorkBegan, suppressWorkSignals);
  // The language forbids co_await inside a catch handler, and recording the placeholder has to
  // await. The exception is therefore kept here and dealt with after the handler.
  std::exception_ptr failure;
  try {
    auto answering = generateOnlineAnswer(item, lang, youtubeMeta, stageContext);
    std::string answer = co_await std::move(answering);
    auto persisting =
        persistMicroSummaryResult(answer, item, langCode, kGeneratedConfidence, true, stageContext);
    // This throw lands in the handler just below, so the ended signal is still posted.
    if (!co_await std::move(persisting)) throw summaryTaskCancellation();
    postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }

  // Task cancellation and a failed write go to the caller as exceptions, and no placeholder is
  // recorded. The test stands before the next one so that an error matching both is thrown, not
  // turned into an empty result.
  if (isTaskCancellation(failure) || isSummaryWriteError(failure)) {
    postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
    std::rethrow_exception(failure);
  }
  // This kind of cancellation gives an empty result and stores nothing, so a failure text does not
  // take the place of a summary that was merely interrupted.
  if (isCancellationError(failure)) {
    postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
    co_return std::nullopt;
  }
  logger_.error("generateMicroSummary (online) error: " + describeException(failure), LogCategory::summaries);
  logger_.warning(
      "Micro summary placeholder recorded for item #" + summaryLogItemId(item) + " (remote_llm_error)",
      LogCategory::summaries);
  std::optional<std::string> placeholder;
  // An exception from storing is held back until the ended signal is out, then thrown.
  std::exception_ptr storeFailure;
  try {
    auto storing = storePlaceholder(item, langCode, stageContext);
    placeholder = co_await std::move(storing);
  } catch (...) {
    storeFailure = std::current_exception();
  }
  postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
  if (storeFailure) std::rethrow_exception(storeFailure);
  co_return placeholder;
}

// An ordinary item gets one trimmed completion. A transcript gets its own prompt and budget, a
// check for repetition with one retry, and linked timestamps; the presence of youtubeMeta decides
// between the two.
asio::awaitable<std::string> SummaryService::generateOnlineAnswer(
    const Item& item, AILanguage lang, const std::optional<VideoMetadata>& youtubeMeta,
    const std::optional<PipelineStageAIContext>& stageContext) {
  // Sent whole: the completion's own limits decide what a very long text costs.
  const std::string prepared = prepareContentForSummary(item.content, youtubeMeta.has_value());
  std::string system;
  std::int64_t maxTokens = kMicroSummaryMaxTokens;
  if (youtubeMeta) {
    // The estimate is taken from the prepared text, the one that is sent, not from the raw
    // content. The budget and the prompt both build on it.
    const std::int64_t estimate = estimateTokenCount(prepared);
    const YouTubeMicroSummaryBudgetOnline budget = youtubeMicroSummaryBudgetOnline(estimate);
    system = Prompts::microSummaryYouTubeThematicOnline(lang, youtubeMeta->transcriptLanguage,
                                                        budget.targetMaxTokens, estimate);
    // Of the two budget values, targetMaxTokens goes into the prompt as guidance, while maxTokens
    // is the cap passed with the request.
    maxTokens = budget.maxTokens;
  } else {
    system = Prompts::microSummaryOnline(lang);
  }
  std::optional<std::string> modelId;
  // An empty id in the context means that no model was picked, and it is passed on as an absent
  // value, not as an empty name.
  if (stageContext && !stageContext->automaticModelStorageId.empty()) {
    modelId = stageContext->automaticModelStorageId;
  }
  OnlineRequestContext requestContext;
  if (stageContext && stageContext->requestContext) requestContext = *stageContext->requestContext;

  auto first = pipelineClient_.completeWithCost(system, prepared, RemoteModelRole::microSummary, modelId,
                                                maxTokens, kOnlineTemperature, requestContext);
  const OpenRouterPipelineClient::CompletionResult firstResult = co_await std::move(first);
  std::string answer = trimWhitespaceAndNewlines(firstResult.text);
  // Ordinary answers end here: neither the repetition check nor the timestamp linking applies to
  // them.
  if (!youtubeMeta) co_return answer;

  if (const std::optional<DegenerateRepetition> repetition = detectDegenerateWordRepetition(answer)) {
    logger_.warning("YouTube micro summary appears degenerate (repeating '" + repetition->word +
                        "'); retrying with temperature=" + fixedDecimalText(kOnlineRetryTemperature, 2),
                    LogCategory::summaries);
    // Prompt, text, model and cap stay the same; only the temperature changes. If this request
    // throws, the first answer is not used as a fallback and the exception goes to the caller.
    auto retry = pipelineClient_.completeWithCost(system, prepared, RemoteModelRole::microSummary, modelId,
                                                  maxTokens, kOnlineRetryTemperature, requestContext);
    const OpenRouterPipelineClient::CompletionResult retryResult = co_await std::move(retry);
    answer = trimWhitespaceAndNewlines(retryResult.text);
    if (const std::optional<DegenerateRepetition> again = detectDegenerateWordRepetition(answer)) {
      logger_.warning("YouTube micro summary still degenerate (repeating '" + again->word +
                          "'); truncating output before repetition",
                      LogCategory::summaries);
      // The cut position must come from again, which was measured on the retried answer. The
      // earlier repetition describes the first answer and would not fit this text.
      answer = truncateBeforeDegenerateRepetition(answer, *again);
    }
  }
  // Linking comes last, so the repetition check reads plain text and the cut cannot fall inside a
  // link.
  co_return YouTubeTimestampLinker::linkifyTimestamps(answer, youtubeMeta->videoId, false);
}

// ---- Local --------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> SummaryService::generateMicroSummaryLocal(
    Item item, AILanguage lang, std::string langCode, std::optional<VideoMetadata> video,
    bool suppressWorkSignals, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // Narrower than having metadata: a video whose content is not a transcript gets the ordinary
  // prompt, yet its timestamps are linked further down.
  const bool isTranscript = video && video->contentSource == YouTubeMetadata::ContentSource::transcript;
  // The model is looked for before the began signal, so neither the throw nor the placeholder in
  // this branch owes an ended signal.
  if (!chatModelLocation_()) {
    // With the flag set, the caller learns of the missing model through the exception and nothing
    // is stored for the item.
    if (propagateLocalInfrastructure)
      throw AISubprocessError::helperUnavailable(std::string(kChatModelMissingText));
    logger_.warning("Micro summary placeholder recorded for item #" + summaryLogItemId(item) +
                        " (no local model available)",
                    LogCategory::summaries);
    auto storing = storePlaceholder(item, langCode, stageContext);
    co_return co_await std::move(storing);
  }
  std::string prepared = prepareContentForSummary(item.content, isTranscript);
  std::string prompt = isTranscript ? Prompts::microSummaryYouTube(lang, video->transcriptLanguage)
                                    : Prompts::microSummary(lang);
  postWorkSignal(quorvelSummaryWorkBegan, suppressWorkSignals);
  std::optional<std::string> grammarPath =
      GrammarRegistry::path(GrammarKind::microSummary, resourcesDirectory_());
  // Measured now because the text is moved away below. The number picks the way the request is
  // made and appears again in the error log.
  const std::int64_t estimate = estimateTokenCount(prepared);

  std::exception_ptr failure;
  try {
    // Text estimated above the limit goes to the windows at once, without first trying a single
    // request.
    auto answering = generateLocalAnswer(std::move(prepared), std::move(prompt), std::move(grammarPath),
                                         estimate > kSingleRequestTokenLimit, isTranscript);
    std::string summary = co_await std::move(answering);
    if (video) summary = YouTubeTimestampLinker::linkifyTimestamps(summary, video->videoId, false);
    auto persisting =
        persistMicroSummaryResult(summary, item, langCode, kGeneratedConfidence, true, stageContext);
    if (!co_await std::move(persisting)) throw summaryTaskCancellation();
    postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
    co_return summary;
  } catch (...) {
    failure = std::current_exception();
  }

  // Posted once for all failures, before they are sorted, so the returns and throws below need not
  // post it. Here, unlike online, a placeholder is written after the signal.
  postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
  if (isTaskCancellation(failure) || isSummaryWriteError(failure)) std::rethrow_exception(failure);
  if (isCancellationError(failure)) co_return std::nullopt;
  // Set for failures of the local helper itself, which say nothing about the item. Other
  // subprocess errors leave it false and end with a placeholder, like the remaining failures.
  bool helperGone = false;
  try {
    std::rethrow_exception(failure);
  } catch (const AISubprocessError& error) {
    if (error.isLocalInfrastructureBlocked()) {
      helperGone = true;
      const std::string id = summaryLogItemId(item);
      if (error.kind() == AISubprocessError::Kind::processKilled) {
        logger_.warning("generateMicroSummary processKilled for item #" + id + ", will retry",
                        LogCategory::summaries);
      } else if (error.kind() == AISubprocessError::Kind::processKilledWithReason && error.killReason()) {
        logger_.warning("generateMicroSummary " +
                            std::string(isIntentional(*error.killReason()) ? "intentional" : "unexpected") +
                            " processKilled (" + std::string(rawValue(*error.killReason())) + ") for item #" +
                            id + ", will retry",
                        LogCategory::summaries);
      } else {
        logger_.warning(
            "generateMicroSummary local helper unavailable for item #" + id + ": " + error.errorDescription(),
            LogCategory::summaries);
      }
      // This throw leaves the function: the catch-all beside this handler does not see exceptions
      // that come out of a sibling handler.
      if (propagateLocalInfrastructure) throw;
    }
  } catch (...) {
  }
  // No placeholder is written here, so the next call finds nothing new in the store and generates
  // again.
  if (helperGone) co_return std::nullopt;

  logger_.error("generateMicroSummary LLM error: " + describeException(failure) +
                    " tokens=" + std::to_string(estimate) + " youtube=" + boolText(isTranscript),
                LogCategory::summaries);
  logger_.warning("Micro summary placeholder recorded for item #" + summaryLogItemId(item) + " (llm_error)",
                  LogCategory::summaries);
  auto storing = storePlaceholder(item, langCode, stageContext);
  co_return co_await std::move(storing);
}

// Gets the raw answer by one request or by windows and, for transcripts alone, repairs a
// degenerate one. It writes nothing and leaves linking and storing to its caller.
asio::awaitable<std::string> SummaryService::generateLocalAnswer(std::string prepared, std::string prompt,
                                                                 std::optional<std::string> grammarPath,
                                                                 bool windowed, bool isTranscript) {
  std::string summary;
  if (windowed) {
    auto windows = processSlidingWindowSummaryLocal(prepared, prompt, grammarPath, kMicroSummaryWindowTokens,
                                                    kMicroSummaryOverlapTokens);
    summary = co_await std::move(windows);
  } else {
    std::exception_ptr requestFailure;
    try {
      // prepared, prompt and grammarPath are passed without a move because the windows may need
      // them again, both after a failed request and for the repair.
      auto chatting = localChat_(prompt, prepared, {}, static_cast<int>(kMicroSummaryMaxTokens), grammarPath);
      summary = co_await std::move(chatting);
    } catch (...) {
      requestFailure = std::current_exception();
    }
    if (requestFailure) {
      // Only a failure that smaller pieces may cure leads on to the windows; the others go to the
      // caller as they are.
      if (!shouldSplitForLocalLLM(requestFailure)) std::rethrow_exception(requestFailure);
      auto windows = processSlidingWindowSummaryLocal(prepared, prompt, grammarPath,
                                                      kMicroSummaryWindowTokens, kMicroSummaryOverlapTokens);
      summary = co_await std::move(windows);
    }
  }
  summary = trimWhitespaceAndNewlines(summary);
  if (!isTranscript) co_return summary;

  const std::optional<DegenerateRepetition> repetition = detectDegenerateWordRepetition(summary);
  if (!repetition) co_return summary;
  logger_.warning("YouTube local micro summary appears degenerate (repeating '" + repetition->word +
                      "'); retrying with sliding-window repair",
                  LogCategory::summaries);
  std::string repaired;
  std::exception_ptr repairFailure;
  try {
    // The repair runs through the windows even when the first answer came from them, so long input
    // then passes through all its windows a second time.
    auto windows = processSlidingWindowSummaryLocal(prepared, prompt, grammarPath, kMicroSummaryWindowTokens,
                                                    kMicroSummaryOverlapTokens);
    const std::string answer = co_await std::move(windows);
    repaired = trimWhitespaceAndNewlines(answer);
  } catch (...) {
    repairFailure = std::current_exception();
  }
  if (repairFailure) {
    logger_.warning("YouTube local micro summary repair failed: " + describeException(repairFailure),
                    LogCategory::summaries);
    // A failed repair falls back to the first answer, which is still degenerate. The check that
    // follows finds the repetition and cuts it.
    repaired = std::move(summary);
  }
  // Run on whichever text was kept, so again gives a position that is right for repaired.
  if (const std::optional<DegenerateRepetition> again = detectDegenerateWordRepetition(repaired)) {
    logger_.warning("YouTube local micro summary still degenerate (repeating '" + again->word +
                        "'); truncating output before repetition",
                    LogCategory::summaries);
    repaired = truncateBeforeDegenerateRepetition(repaired, *again);
  }
  co_return repaired;
}

// Asks for a summary of each window in turn, then has the model merge them. The strings are taken
// by value, since the words below are views into content and have to stay valid across the waits.
asio::awaitable<std::string> SummaryService::processSlidingWindowSummaryLocal(
    std::string content, std::string prompt, std::optional<std::string> grammarPath,
    std::optional<std::int64_t> chunkTokens, std::optional<std::int64_t> overlapTokens) {
  if (!chatModelLocation_()) {
    throw Error(std::string(kErrorDomain), kNoLocalModelCode, std::string(kNoLocalModelText));
  }
  const AIParameters parameters(physicalMemoryBytes_);
  // The calls above pass both sizes; the values derived from the machine's memory serve a caller
  // that leaves one out.
  const std::int64_t windowTokens = chunkTokens.value_or(parameters.slidingWindowChunkTokens());
  const std::int64_t overlap = overlapTokens.value_or(parameters.slidingWindowOverlapTokens());
  // With a window of 1000 tokens and an overlap of 100 this gives 769 and 76 words, so each window
  // starts 693 words after the one before.
  const auto windowWords = static_cast<std::int64_t>(static_cast<double>(windowTokens) * kWordsPerToken);
  const auto overlapWords = static_cast<std::int64_t>(static_cast<double>(overlap) * kWordsPerToken);
  // A window no larger than its overlap would never move on: one word of step at least.
  const std::size_t step = static_cast<std::size_t>(std::max<std::int64_t>(windowWords - overlapWords, 1));
  // At least one word, so a window is not empty. The limit is applied before the cast, as a
  // negative number would become a huge unsigned one.
  const std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(windowWords, 1));

  const std::vector<std::string_view> words = summaryWindowWords(content);
  std::vector<std::string> sections;
  // With 10 words, a size of 4 and a step of 3, the windows start at 0, 3, 6 and 9 and hold the
  // words 0 to 3, 3 to 6, 6 to 9 and 9 alone.
  for (std::size_t start = 0; start < words.size(); start += step) {
    std::string window;
    for (std::size_t index = start; index < std::min(start + size, words.size()); ++index) {
      // Words are joined by single spaces, so line breaks and paragraphs of the content do not
      // reach the model.
      if (index > start) window += ' ';
      window += words[index];
    }
    // One window at a time: the next is not built until this answer is in. An exception from any
    // of them ends the whole run and drops the sections gathered so far.
    auto asking = localChat_(prompt, std::move(window), {}, kWindowMaxTokens, grammarPath);
    std::string section = co_await std::move(asking);
    sections.push_back(trimWhitespaceAndNewlines(section));
  }
  // A single window already covers the whole text, so there is nothing to merge and the second
  // kind of request is saved.
  if (sections.size() == 1) co_return std::move(sections.front());

  std::string joined;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    if (index > 0) joined += "\n\n";
    // Numbered from 1, with a blank line between sections, so the model can tell where one partial
    // summary ends.
    joined += "Section " + std::to_string(index + 1) + ":\n" + sections[index];
  }
  // The merge keeps the prompt and grammar of the windows, so its answer has the same form, but
  // has its own token cap. The result is not trimmed here; generateLocalAnswer does that.
  auto combining = localChat_(prompt + std::string(kCombineInstruction), std::move(joined), {},
                              kCombineMaxTokens, grammarPath);
  co_return co_await std::move(combining);
}

}  // namespace quorvel
