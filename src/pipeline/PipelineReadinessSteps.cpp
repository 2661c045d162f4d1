// The content readiness of ProductionPipelineStageWork before the embeddings: items without text
// go to no-content finalisation, videos wait for transcripts with a counted back-off, images are
// recognised and saved pages extracted within the shared file-read slots; and the OCR counts the
// status bar shows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ai/OCRLane.h"
#include "ai/ProcessingQueueManager.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/WholeFile.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using State = PipelineOrchestratorState;
using Family = NoContentDisposition::Family;

// Counted waits for a transcript, and counted recognitions of an image, before giving up.
constexpr std::int64_t kTranscriptWaitLimit = 10;
constexpr std::int64_t kRecognitionAttemptLimit = 10;

// Uncounted waits, in seconds.
constexpr double kNoRowIdDelay = 10;
constexpr double kNotAllowedDelay = 10;
constexpr double kOtherPlaceholderDelay = 120;
constexpr double kNoFreeSlotDelay = 2;
constexpr double kGenerationChangedDelay = 1;
constexpr double kNoFilePathDelay = 30;
constexpr double kFinalizationDeferredDelay = 30;
// A page waits this long while no HTML parser can be started, then tries again; a scanned PDF as
// long while no PDF reader can be.
constexpr double kParserUnavailableDelay = 30;

EmbeddingReadiness blockedFor(double seconds) {
  return EmbeddingReadiness::blocked(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// 5, 10, ... seconds, at most 30.
double transcriptWaitDelay(std::int64_t count) {
  return std::min(std::max(5.0 * static_cast<double>(count), 5.0), 30.0);
}

// 2, 4, 8, ... seconds, at most 300.
double fileReadRetryDelay(std::int64_t count) {
  const std::int64_t exponent = std::clamp<std::int64_t>(count - 1, 0, 16);
  return std::min(2.0 * std::ldexp(1.0, static_cast<int>(exponent)), 300.0);
}

// The loop and Set-switch generations a file read began under.
struct ReadGenerations {
  std::uint64_t processing = 0;
  std::uint64_t setSwitch = 0;

  bool operator==(const ReadGenerations&) const = default;
};

ReadGenerations currentGenerations(const State& s) { return {s.processingGeneration, s.setSwitchGeneration}; }

// One of the file-read slots: taken at construction, given back exactly once when it is destroyed,
// whichever way the readiness call ends (a result, an error, or its coroutine destroyed).
class FileReadSlot {
 public:
  explicit FileReadSlot(State& s) : s_(s) { ++s_.fileIOInFlight; }
  ~FileReadSlot() {
    if (s_.fileIOInFlight > 0) --s_.fileIOInFlight;
  }
  FileReadSlot(const FileReadSlot&) = delete;
  FileReadSlot& operator=(const FileReadSlot&) = delete;

 private:
  State& s_;
};

// One readiness call: the item and what the call was given.
struct ReadinessRun {
  StrictPipelineOrchestrator& self;
  State& s;
  Item item;
  std::int64_t itemId = 0;
  LaneLimits limits;
  PipelineStageAIContext context;
  asio::cancellation_state cancellation;
};

// A write of the call through the stage context: the body's value, or the result the call ends
// with (stale, or persistenceFailed after the error is logged).
template <class T>
struct ContextWrite {
  std::optional<T> value;
  EmbeddingReadiness otherwise = EmbeddingReadiness::persistenceFailed();
};

template <class T, class F>
asio::awaitable<ContextWrite<T>> writeForReadiness(ReadinessRun& run, std::string_view operation, F body) {
  std::optional<SourceMutationResult<T>> result;
  std::exception_ptr error;
  try {
    auto writing = run.context.performMutation(run.itemId, run.s.db, operation, std::move(body));
    result.emplace(co_await std::move(writing));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    LogError("Embeddable-content persistence failed sourceId=" + std::to_string(run.item.sourceId) +
                 " operation=" + std::string(operation) + ": " + describeException(error),
             LogCategory::scheduler);
    co_return ContextWrite<T>{std::nullopt, EmbeddingReadiness::persistenceFailed()};
  }
  if (result->isStale()) co_return ContextWrite<T>{std::nullopt, EmbeddingReadiness::stale()};
  co_return ContextWrite<T>{result->value(), EmbeddingReadiness::ready()};
}

// Raises the item's embedding retry count: the new count.
asio::awaitable<ContextWrite<std::int64_t>> countAttempt(ReadinessRun& run, std::string_view operation) {
  auto counting =
      writeForReadiness<std::int64_t>(run, operation, [itemId = run.itemId, operation](SourcesDatabase& db) {
        return db.processing().recordEmbeddableContentRetryThrowing(itemId, operation);
      });
  co_return co_await std::move(counting);
}

asio::awaitable<std::optional<Item>> reread(ReadinessRun& run) {
  auto reading = CoreSteps::read(
      run.self, [itemId = run.itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
  co_return co_await std::move(reading);
}

// The one-request finalisation of the item as the family.
asio::awaitable<EmbeddingReadiness> finishWithoutContent(ReadinessRun& run, Family family) {
  std::vector<NoContentFinalizationRequest> requests{{run.itemId, family, run.context.sourceRunToken}};
  auto finalizing = run.s.stageWork.finalizeNoContentBatch(run.self, std::move(requests));
  NoContentFinalizationBatchOutcome batch = co_await std::move(finalizing);
  const NoContentFinalizationOutcome outcome = NoContentFinalizationOutcome::of(std::move(batch));
  switch (outcome.kind) {
    case NoContentFinalizationOutcome::Kind::applied:
      co_return EmbeddingReadiness::completed();
    case NoContentFinalizationOutcome::Kind::persistenceFailed:
      co_return EmbeddingReadiness::persistenceFailed();
    case NoContentFinalizationOutcome::Kind::staleOrNoop:
      break;
  }
  // The item is tried again later.
  co_return blockedFor(kFinalizationDeferredDelay);
}

// The item as re-read after new text was stored: handed on to the embeddings, or finished as the
// family when that text holds no letter or digit.
asio::awaitable<EmbeddingReadiness> handOn(ReadinessRun& run, Item updated, Family family) {
  if (PredicateSteps::isGenuinelyContentlessValue(updated.content)) {
    auto finishing = finishWithoutContent(run, family);
    co_return co_await std::move(finishing);
  }
  co_return EmbeddingReadiness::retrieved(std::move(updated));
}

asio::awaitable<EmbeddingReadiness> waitForTranscript(ReadinessRun& run, std::string_view operation) {
  auto counting = countAttempt(run, operation);
  const ContextWrite<std::int64_t> counted = co_await std::move(counting);
  if (!counted.value) co_return counted.otherwise;
  if (*counted.value >= kTranscriptWaitLimit) {
    auto finishing = finishWithoutContent(run, Family::transcript);
    co_return co_await std::move(finishing);
  }
  co_return blockedFor(transcriptWaitDelay(*counted.value));
}

// Takes a slot into slot and the generations into at; otherwise the result the call ends with.
asio::awaitable<std::optional<EmbeddingReadiness>> takeFileReadSlot(ReadinessRun& run,
                                                                    std::optional<FileReadSlot>& slot,
                                                                    ReadGenerations& at) {
  const std::int64_t cap = std::max<std::int64_t>(run.limits.ocr, 1);
  if (run.s.fileIOInFlight >= cap) co_return blockedFor(kNoFreeSlotDelay);
  slot.emplace(run.s);
  at = currentGenerations(run.s);
  auto guarding = run.context.persistAllowed(run.itemId, run.s.db);
  if (!co_await std::move(guarding)) co_return blockedFor(kNotAllowedDelay);
  co_return std::nullopt;
}

asio::awaitable<bool> recogniseImage(ReadinessRun& run) {
  if (run.s.ocrOperationOverrideForTesting) {
    auto recognising = run.s.ocrOperationOverrideForTesting(run.item);
    co_return co_await std::move(recognising);
  }
  OCRLane lane(run.s.db,
               [](std::filesystem::path file) { return TextExtractor::processOCRAsync(std::move(file)); });
  auto recognising = lane.perform(run.item);
  co_return co_await std::move(recognising);
}

asio::awaitable<EmbeddingReadiness> recogniseText(ReadinessRun& run) {
  std::optional<FileReadSlot> slot;
  ReadGenerations at;
  auto taking = takeFileReadSlot(run, slot, at);
  const std::optional<EmbeddingReadiness> refused = co_await std::move(taking);
  if (refused) co_return *refused;

  // Nor is a scanned PDF no PDF reader could be started for a failed one: it waits, uncounted,
  // until one can.
  bool produced = false;
  bool readerUnavailable = false;
  try {
    auto recognising = recogniseImage(run);
    produced = co_await std::move(recognising);
  } catch (const PdfTextUnavailable&) {
    readerUnavailable = true;
  } catch (...) {
    // A recognition that failed in any way produced nothing.
  }
  // A cancelled recognition is no failed attempt: it is not counted.
  if (run.cancellation.cancelled() != asio::cancellation_type::none) co_return blockedFor(kNotAllowedDelay);
  // The lane has stored what it found; a newer loop or Set takes it from there.
  if (currentGenerations(run.s) != at) co_return blockedFor(kGenerationChangedDelay);
  if (readerUnavailable) co_return blockedFor(kParserUnavailableDelay);

  if (produced) {
    auto rereading = reread(run);
    std::optional<Item> updated = co_await std::move(rereading);
    if (updated) {
      run.s.mainQueue.post([manager = run.s.processingQueueManagerOption] {
        State::processingQueueManagerOf(manager).recordOCRCompletion();
      });
      // The next refresh publishes the counts whatever the time.
      run.s.lastOCRMetricsUpdate = State::kDistantPast;
      auto handing = handOn(run, std::move(*updated), Family::image);
      co_return co_await std::move(handing);
    }
  }

  auto counting = countAttempt(run, writeunit::kPipelineOcrRetry);
  const ContextWrite<std::int64_t> counted = co_await std::move(counting);
  if (!counted.value) co_return counted.otherwise;
  const std::int64_t count = *counted.value;
  if (count >= kRecognitionAttemptLimit) {
    auto finishing = finishWithoutContent(run, Family::image);
    co_return co_await std::move(finishing);
  }
  LogWarning(
      "OCR failed for item #" + std::to_string(run.itemId) + " (attempt " + std::to_string(count) + ")",
      LogCategory::scheduler);
  co_return blockedFor(fileReadRetryDelay(count));
}

asio::awaitable<std::optional<HTMLExtractionOutput>> extractPage(ReadinessRun& run,
                                                                 std::filesystem::path file) {
  if (run.s.htmlExtractionOverrideForTesting) {
    auto extracting = run.s.htmlExtractionOverrideForTesting(std::move(file));
    const std::optional<std::string> text = co_await std::move(extracting);
    if (!text) co_return std::nullopt;
    co_return HTMLExtractionOutput{*text, {}, *text, {}};
  }
  auto extracting = TextExtractor::extractHTMLOutput(std::move(file));
  co_return co_await std::move(extracting);
}

// The error of a read the system refused for the page's file, none when it read. A page that is
// gone, or is a folder now, is the extraction's to judge.
asio::awaitable<std::error_code> refusedPageRead(ReadinessRun& run, std::filesystem::path file) {
  auto readThrough = [file = std::move(file), read = run.s.pageReadForTesting] {
    const std::error_code error = platform::readThroughFile(file, read);
    if (error == std::errc::no_such_file_or_directory || error == std::errc::is_a_directory) {
      return std::error_code();
    }
    return error;
  };
  auto reading = platform::runOn(platform::GlobalQueue::shared().executor(), std::move(readThrough));
  co_return co_await std::move(reading);
}

asio::awaitable<EmbeddingReadiness> extractHTMLText(ReadinessRun& run) {
  const std::optional<std::string> filepath = run.item.metadataString("filepath");
  if (!filepath) co_return blockedFor(kNoFilePathDelay);
  nlohmann::json metadata = *run.item.metadata;

  std::optional<FileReadSlot> slot;
  ReadGenerations at;
  auto taking = takeFileReadSlot(run, slot, at);
  const std::optional<EmbeddingReadiness> refused = co_await std::move(taking);
  if (refused) co_return *refused;

  // A page the system would not read is no page without text: it is read again until it reads.
  // Nor is one no parser could be started for: it waits, uncounted, until one can.
  std::error_code readError;
  bool parserUnavailable = false;
  std::optional<HTMLExtractionOutput> output;
  try {
    auto checking = refusedPageRead(run, std::filesystem::path(*filepath));
    readError = co_await std::move(checking);
    if (!readError) {
      auto extracting = extractPage(run, std::filesystem::path(*filepath));
      output = co_await std::move(extracting);
    }
  } catch (const HtmlParserUnavailable&) {
    parserUnavailable = true;
  } catch (...) {
    // An extraction that failed in any way gave no text.
    output.reset();
  }
  if (run.cancellation.cancelled() != asio::cancellation_type::none) co_return blockedFor(kNotAllowedDelay);
  if (currentGenerations(run.s) != at) co_return blockedFor(kGenerationChangedDelay);
  if (parserUnavailable) co_return blockedFor(kParserUnavailableDelay);
  if (readError) {
    const double delay = fileReadRetryDelay(++run.s.refusedPageReads[run.itemId]);
    LogWarning("Could not read the page of item #" + std::to_string(run.itemId) + " (" + readError.message() +
                   "); reading it again in " + std::to_string(static_cast<std::int64_t>(delay)) + " s",
               LogCategory::scheduler);
    co_return blockedFor(delay);
  }
  run.s.refusedPageReads.erase(run.itemId);

  if (output && !output->canonicalText.empty()) {
    const std::int64_t words = wordCount(output->canonicalText);
    nlohmann::json extracted = metadata;
    TextExtractor::applyFullHTMLExtractionMetadata(extracted, output);
    auto storing = writeForReadiness<bool>(
        run, writeunit::kPipelineHtmlExtraction,
        [itemId = run.itemId, text = output->canonicalText, words, extracted](SourcesDatabase& db) {
          db.processing().storeExtractedHTMLContentThrowing(itemId, text, words, extracted);
          return true;
        });
    const ContextWrite<bool> stored = co_await std::move(storing);
    if (!stored.value) co_return stored.otherwise;
    auto rereading = reread(run);
    std::optional<Item> updated = co_await std::move(rereading);
    if (updated) {
      auto handing = handOn(run, std::move(*updated), Family::html);
      co_return co_await std::move(handing);
    }
  }

  auto counting = countAttempt(run, writeunit::kPipelineHtmlRetry);
  const ContextWrite<std::int64_t> counted = co_await std::move(counting);
  if (!counted.value) co_return counted.otherwise;
  const std::int64_t count = *counted.value;
  if (count < PredicateSteps::kHTMLExtractionRetryLimit) co_return blockedFor(fileReadRetryDelay(count));

  // Giving up: the page keeps no text, and the metadata says how the last attempt went.
  TextExtractor::applyFullHTMLExtractionMetadata(metadata, output);
  auto emptying = writeForReadiness<bool>(
      run, writeunit::kPipelineHtmlEmpty, [itemId = run.itemId, metadata](SourcesDatabase& db) {
        db.processing().storeEmptyHTMLExtractionThrowing(itemId, metadata);
        return true;
      });
  const ContextWrite<bool> emptied = co_await std::move(emptying);
  if (!emptied.value) co_return emptied.otherwise;
  auto rereading = reread(run);
  const std::optional<Item> remaining = co_await std::move(rereading);
  if (!remaining) co_return blockedFor(kFinalizationDeferredDelay);
  auto finishing = finishWithoutContent(run, Family::html);
  co_return co_await std::move(finishing);
}

asio::awaitable<EmbeddingReadiness> decideReadiness(ReadinessRun& run) {
  auto guarding = run.context.persistAllowed(run.itemId, run.s.db);
  if (!co_await std::move(guarding)) co_return blockedFor(kNotAllowedDelay);

  const std::string& content = run.item.content;
  const bool placeholder = PredicateSteps::isPlaceholderContentValue(content);
  if (placeholder || PredicateSteps::isGenuinelyContentlessValue(content)) {
    auto classifying = run.s.stageWork.noContentDispositionForBookkeeping(run.self, run.item);
    const std::optional<NoContentDisposition> disposition = co_await std::move(classifying);
    if (disposition) {
      auto finishing = finishWithoutContent(run, disposition->family());
      co_return co_await std::move(finishing);
    }
  }

  const bool awaiting = PredicateSteps::isYouTubeAwaitingTranscript(run.item);
  if (!placeholder) {
    if (!awaiting) co_return EmbeddingReadiness::ready();
    auto waiting = waitForTranscript(run, writeunit::kPipelineTranscriptRetry);
    co_return co_await std::move(waiting);
  }
  if (awaiting) {
    auto waiting = waitForTranscript(run, writeunit::kPipelineTranscriptPlaceholderRetry);
    co_return co_await std::move(waiting);
  }
  if (PredicateSteps::isYouTubeTranscriptUnavailable(run.item)) {
    auto finishing = finishWithoutContent(run, Family::transcript);
    co_return co_await std::move(finishing);
  }
  if (content == OCRLane::kPlaceholder) {
    auto recognising = recogniseText(run);
    co_return co_await std::move(recognising);
  }
  if (PredicateSteps::isHTMLPlaceholder(content)) {
    auto extracting = extractHTMLText(run);
    co_return co_await std::move(extracting);
  }
  co_return blockedFor(kOtherPlaceholderDelay);
}

}  // namespace

asio::awaitable<EmbeddingReadiness> ProductionPipelineStageWork::ensureEmbeddableContent(
    StrictPipelineOrchestrator& self, Item item, LaneLimits limits, PipelineStageAIContext stageContext) {
  CoreSteps::assertOnQueue(self, "ensureEmbeddableContent(for:limits:stageContext:)");
  if (!item.id) co_return blockedFor(kNoRowIdDelay);
  // A cancellation is read at the step's checkpoints, never thrown out of a wait; the caller's
  // setting is restored for its own next wait.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const std::int64_t itemId = *item.id;
  ReadinessRun run{self,        self.state(), std::move(item), itemId, limits, std::move(stageContext),
                   cancellation};
  auto deciding = decideReadiness(run);
  EmbeddingReadiness readiness = co_await std::move(deciding);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return readiness;
}

asio::awaitable<void> ProductionPipelineStageWork::refreshOCRMetrics(StrictPipelineOrchestrator& self,
                                                                     Date now) {
  CoreSteps::assertOnQueue(self, "refreshOCRMetrics(now:)");
  State& s = self.state();
  // A clock set back does not hold the counts until it catches up again.
  const auto sinceLast = now - s.lastOCRMetricsUpdate;
  if (sinceLast >= Date::duration::zero() && sinceLast < State::ocrMetricsUpdateInterval) co_return;
  s.lastOCRMetricsUpdate = now;
  auto reading =
      CoreSteps::read(self, [](SourcesDatabase& db) { return db.processing().ocrWorkloadMetrics(); });
  const OCRWorkloadMetrics metrics = co_await std::move(reading);
  s.mainQueue.post([manager = s.processingQueueManagerOption, metrics] {
    State::processingQueueManagerOf(manager).updateOCRMetrics(metrics.pending, metrics.inProgress);
  });
}

}  // namespace quorvel
