/*
 * Turns loosely typed progress notices into one typed Progress value and tells observers about it.
 * A notice's JSON is copied in the callback, posted to the main queue and applied by
 * applyProgress, which reads its keys through small helpers that treat a missing or mistyped value
 * alike. The OCR backlog arrives by direct calls instead and lands in the same Progress, so both
 * paths end in notifyObservers. There is no lock: the main queue keeps readers and writers apart,
 * which assertOnMainQueue checks.
 */
#include "ai/ProcessingQueueManager.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "database/SourcesDatabase.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

// A JSON integer that fits 64 signed bits (a float such as 3.0 is not one).
std::optional<std::int64_t> asInteger(const nlohmann::json& value) {
  // nlohmann's is_number_integer is also true for unsigned values, so these are tested first;
  // 9223372036854775808, one above INT64_MAX, is refused here instead of turning into a negative
  // number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> integerValue(const nlohmann::json& userInfo, std::string_view key) {
  const auto found = userInfo.find(key);
  if (found == userInfo.end()) return std::nullopt;
  return asInteger(*found);
}

std::int64_t integerOr(const nlohmann::json& userInfo, std::string_view key, std::int64_t fallback) {
  return integerValue(userInfo, key).value_or(fallback);
}

double numberOr(const nlohmann::json& userInfo, std::string_view key, double fallback) {
  const auto found = userInfo.find(key);
  if (found == userInfo.end() || !found->is_number()) return fallback;
  return found->get<double>();
}

// The decimal text of an integer key: an optional minus sign and digits, nothing around them.
std::optional<std::int64_t> decimalKey(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  // from_chars skips no leading space and stops at the first character it can't use, so the end is
  // compared too: "-3" gives -3, "12a" stops at the a and is refused, and a number beyond 64 bits
  // sets the error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The integer-keyed dictionary under the key, in key order; nothing when absent or not an object.
// Entries whose key is no decimal integer or whose value is no integer are dropped.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> integerDictionary(
    const nlohmann::json& userInfo, std::string_view key) {
  const auto found = userInfo.find(key);
  if (found == userInfo.end() || !found->is_object()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  for (const auto& [text, value] : found->items()) {
    const std::optional<std::int64_t> number = decimalKey(text);
    if (!number) continue;
    const std::optional<std::int64_t> count = asInteger(value);
    if (!count) continue;
    entries.emplace_back(*number, *count);
  }
  return entries;
}

// Absent and empty differ here: with no stateCounts object the result is nullopt and applyProgress
// keeps its old counts, while an empty object yields an empty map that replaces them.
std::optional<std::map<PipelineProcessingState, std::int64_t>> stateCounts(const nlohmann::json& userInfo) {
  const auto entries = integerDictionary(userInfo, "stateCounts");
  if (!entries) return std::nullopt;
  std::map<PipelineProcessingState, std::int64_t> counts;
  for (const auto& [raw, count] : *entries) counts[pipelineProcessingStateFrom(raw)] = count;
  return counts;
}

// Unlike stateCounts, an absent dictionary gives an empty map, so applyProgress clears the old
// counts. Keys are raw state numbers, turned into stages by readyStateMapping; a number it does
// not list is dropped.
std::map<PipelineStage, std::int64_t> stageCounts(const nlohmann::json& userInfo, std::string_view key) {
  std::map<PipelineStage, std::int64_t> counts;
  const auto entries = integerDictionary(userInfo, key);
  if (!entries) return counts;
  const std::map<std::int64_t, PipelineStage>& stages = readyStateMapping();
  for (const auto& [raw, count] : *entries) {
    const auto stage = stages.find(raw);
    if (stage != stages.end()) counts[stage->second] = count;
  }
  return counts;
}

}  // namespace

std::string_view toString(ProcessingStage stage) {
  switch (stage) {
    case ProcessingStage::discovery:
      return "discovery";
    case ProcessingStage::placeholder:
      return "placeholder";
    case ProcessingStage::embedding:
      return "embedding";
    case ProcessingStage::enabling:
      return "enabling";
    case ProcessingStage::titles:
      return "titles";
    case ProcessingStage::summaries:
      return "summaries";
  }
  return "discovery";
}

ProcessingQueueManager& ProcessingQueueManager::shared() {
  static auto* manager = new ProcessingQueueManager(Options{});
  return *manager;
}

// The observation is registered last, when the members it needs are ready. Its callback holds the
// liveness_ cell weakly and never a bare this, since a posted job can outlive the manager.
ProcessingQueueManager::ProcessingQueueManager(Options options)
    : mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      database_(options.database),
      promoteVisible_(std::move(options.promoteVisible)),
      liveness_(std::make_shared<ProcessingQueueManager*>(this)) {
  // Each notice is applied in a main-queue job of its own, in arrival order, while the manager lives.
  auto deliver = [weak = std::weak_ptr(liveness_),
                  mainQueue = mainQueue_](const platform::Notification& notice) {
    // The payload is copied because the job runs after this callback returns. A missing payload,
    // or one that is no object, becomes an empty object, which applyProgress still applies: the
    // stage pairs go to 0 of 0 and the observers are told.
    const nlohmann::json* payload = notice.payloadAs<nlohmann::json>();
    nlohmann::json userInfo =
        payload != nullptr && payload->is_object() ? *payload : nlohmann::json::object();
    mainQueue->post([weak, userInfo = std::move(userInfo)] {
      // Locking keeps the cell alive, not the manager, so the pointer inside is checked as well;
      // the destructor sets it to null.
      const Liveness alive = weak.lock();
      if (alive && *alive != nullptr) (*alive)->applyProgress(userInfo);
    });
  };
  progressObservation_ = center_->addObserver(std::string(quorvelProcessingProgress), mainQueue_->executor(),
                                              std::move(deliver));
}

ProcessingQueueManager::~ProcessingQueueManager() {
  *liveness_ = nullptr;
  progressObservation_.reset();
}

// The reference shows the live value: a later notice changes what it reads, so copy it to compare
// before and after.
const ProcessingQueueManager::Progress& ProcessingQueueManager::progress() const {
  assertOnMainQueue("progress");
  return progress_;
}

const std::set<std::string>& ProcessingQueueManager::visibleItemPaths() const {
  assertOnMainQueue("visibleItemPaths");
  return visibleItemPaths_;
}

// Looked up on each call rather than in the constructor, so making a manager without a database
// does not reach the shared one.
SourcesDatabase& ProcessingQueueManager::database() const {
  return database_ != nullptr ? *database_ : SourcesDatabase::shared();
}

void ProcessingQueueManager::addObserver(const std::shared_ptr<ProcessingQueueObserver>& observer) {
  assertOnMainQueue("addObserver(_:)");
  observers_.add(observer);
}

void ProcessingQueueManager::removeObserver(const ProcessingQueueObserver* observer) {
  assertOnMainQueue("removeObserver(_:)");
  observers_.remove(observer);
}

void ProcessingQueueManager::setPromoteVisible(PromoteVisible promoteVisible) {
  assertOnMainQueue("setPromoteVisible(_:)");
  promoteVisible_ = std::move(promoteVisible);
}

// The total is rebuilt as finished plus active work. With 3 done, pending 4 and inProgress 1 give
// 3 of 8; after one recordOCRCompletion, pending 3 and inProgress 1 give 4 of 8, so the total
// holds steady. Reaching 0 active resets the pair, and the next batch counts from 0.
void ProcessingQueueManager::updateOCRMetrics(std::int64_t pending, std::int64_t inProgress) {
  assertOnMainQueue("updateOCRMetrics(pending:inProgress:)");
  progress_.ocrInProgress = std::max<std::int64_t>(inProgress, 0);
  progress_.ocrPendingCount = std::max<std::int64_t>(pending, 0);
  const std::int64_t active = progress_.ocrInProgress + progress_.ocrPendingCount;
  if (active == 0) {
    // The end is told below, once, with the rest of this update.
    clearOCR();
  } else {
    progress_.isOCRProcessing = true;
    const std::int64_t done = std::max<std::int64_t>(progress_.ocrProgress.done, 0);
    progress_.ocrProgress = {done, done + active};
  }
  notifyObservers();
}

void ProcessingQueueManager::recordOCRCompletion() {
  assertOnMainQueue("recordOCRCompletion()");
  ProcessingProgressPair& ocr = progress_.ocrProgress;
  ocr.done = std::max<std::int64_t>(ocr.done + 1, 0);
  // A completion with no known backlog raises the total with it: 0 of 0 becomes 1 of 1.
  ocr.total = std::max(ocr.total, ocr.done);
  if (ocr.total > 0) progress_.isOCRProcessing = true;
  notifyObservers();
}

void ProcessingQueueManager::endOCR() {
  assertOnMainQueue("endOCR()");
  clearOCR();
  notifyObservers();
}

// Tells nobody itself; both callers notify afterwards, so one change gives one notification.
void ProcessingQueueManager::clearOCR() {
  progress_.isOCRProcessing = false;
  progress_.ocrProgress = {0, 0};
  progress_.ocrInProgress = 0;
  progress_.ocrPendingCount = 0;
  progress_.ocrFailedCount = 0;
}

void ProcessingQueueManager::updateVisibleItems(std::set<std::string> paths) {
  assertOnMainQueue("updateVisibleItems(_:)");
  visibleItemPaths_ = std::move(paths);
  if (promoteVisible_) {
    // Posted rather than spawned here, so the observers hear of the new paths before the
    // promotion's first step runs.
    mainQueue_->post(
        [executor = mainQueue_->executor(), promote = promoteVisible_, paths = visibleItemPaths_] {
          // The job uses only its own copies, so it neither touches the manager nor follows a
          // later setPromoteVisible or updateVisibleItems; the promotion gets the paths of the
          // call that queued it.
          platform::coSpawn(executor, [promote, paths] { return promote(paths); });
        });
  }
  notifyObservers();
}

void ProcessingQueueManager::applyProgress(const nlohmann::json& userInfo) {
  assertOnMainQueue("applyProgress(_:)");
  Progress& p = progress_;
  // A notice with totalItems measures all four stages against that one total, and missing done
  // counts are derived. For 10 items, embeddingPending 4 gives 6 of 10 and llmOutstanding 3 gives
  // summaries 7 of 10; titles then fall back to 7 and tags to completedItems.
  if (const std::optional<std::int64_t> total = integerValue(userInfo, "totalItems")) {
    const std::int64_t t = *total;
    const std::int64_t completed = integerOr(userInfo, "completedItems", 0);
    const std::int64_t pending = integerOr(userInfo, "embeddingPending", 0);
    const std::int64_t outstanding = integerOr(userInfo, "llmOutstanding", 0);
    const double overall = numberOr(userInfo, "overall", 0);
    const std::int64_t embeddingDone = integerOr(userInfo, "embeddingDone", t - pending);
    const std::int64_t summariesDone =
        integerOr(userInfo, "summariesDone", t - std::max<std::int64_t>(outstanding, 0));
    const std::int64_t titleDone = integerOr(userInfo, "titleDone", summariesDone);
    const std::int64_t tagsDone = integerOr(userInfo, "tagsDone", completed);
    if (auto counts = stateCounts(userInfo)) p.stateCounts = std::move(*counts);
    p.failedCounts = stageCounts(userInfo, "failedCounts");
    p.noContentCounts = stageCounts(userInfo, "noContentCounts");
    p.ocrFailedCount = integerOr(userInfo, "ocrFailed", 0);
    p.ocrNoContentCount = integerOr(userInfo, "ocrNoContent", 0);
    p.totalItems = t;
    p.completedItems = completed;
    p.embeddingPendingCount = pending;
    p.llmOutstandingCount = outstanding;
    p.embeddingProgress = {embeddingDone, t};
    p.summariesProgress = {summariesDone, t};
    p.titleProgress = {titleDone, t};
    p.tagsProgress = {tagsDone, t};
    p.overallProgress = overall;
    p.isProcessing = completed < t;
  } else {
    // Without totalItems each stage brings its own total. A missing pair reads 0 of 0 and so does
    // not count as running, and embeddingPendingCount and llmOutstandingCount keep their earlier
    // values.
    const ProcessingProgressPair embedding{integerOr(userInfo, "embeddingDone", 0),
                                           integerOr(userInfo, "embeddingTotal", 0)};
    const ProcessingProgressPair title{integerOr(userInfo, "titleDone", 0),
                                       integerOr(userInfo, "titleTotal", 0)};
    const ProcessingProgressPair summaries{integerOr(userInfo, "summariesDone", 0),
                                           integerOr(userInfo, "summariesTotal", 0)};
    const ProcessingProgressPair tags{integerOr(userInfo, "tagsDone", 0),
                                      integerOr(userInfo, "tagsTotal", 0)};
    // Item totals come from the state counts in this form: 5 complete and 3 in other states give 8
    // items, 5 completed. Without the dictionary the earlier totals stay.
    if (auto counts = stateCounts(userInfo)) {
      p.stateCounts = std::move(*counts);
      std::int64_t sum = 0;
      for (const auto& [state, count] : p.stateCounts) sum += count;
      p.totalItems = sum;
      const auto complete = p.stateCounts.find(PipelineProcessingState::complete);
      p.completedItems = complete != p.stateCounts.end() ? complete->second : 0;
    }
    p.failedCounts = stageCounts(userInfo, "failedCounts");
    p.noContentCounts = stageCounts(userInfo, "noContentCounts");
    p.ocrFailedCount = integerOr(userInfo, "ocrFailed", 0);
    p.ocrNoContentCount = integerOr(userInfo, "ocrNoContent", 0);
    p.embeddingProgress = embedding;
    p.titleProgress = title;
    p.summariesProgress = summaries;
    p.tagsProgress = tags;
    p.overallProgress = numberOr(userInfo, "overall", 0);
    p.isProcessing = embedding.done < embedding.total || title.done < title.total ||
                     summaries.done < summaries.total || tags.done < tags.total;
  }
  notifyObservers();
}

void ProcessingQueueManager::notifyObservers() {
  // Observers are called directly on this stack, so one that calls a changing method starts a
  // nested round before the rest hear of the first.
  for (const std::shared_ptr<ProcessingQueueObserver>& observer : observers_.snapshot()) {
    observer->processingQueueManagerDidUpdate(*this);
  }
}

void ProcessingQueueManager::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("ProcessingQueueManager." + std::string(operation) + " ran off the main queue");
  }
}

}  // namespace quorvel
