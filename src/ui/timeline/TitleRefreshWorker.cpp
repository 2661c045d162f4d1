/*
 * Works out the title a timeline row shows and loads a changed one from the database together with
 * the item's processing state. loadTitle puts the coroutine read on the worker's queue, and read
 * passes performRead a closure that chooses between the original title and a chain of candidates.
 * The closure owns its inputs, but the coroutines reach the database and the queue through the
 * worker, which must outlive a load under way.
 */
#include "ui/timeline/TitleRefreshWorker.h"

#include <array>
#include <utility>

#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

constexpr std::string_view kUntitled = "Untitled";

}  // namespace

std::string resolveTimelineTitleForDisplay(const std::optional<std::string>& model,
                                           const std::optional<std::string>& metadata,
                                           const std::optional<std::string>& item,
                                           const std::optional<std::string>& titleHint) {
  // The array holds pointers, so no candidate is copied. With no model title, metadata that
  // normalizes to nothing and the item title "Notes", the result is "Notes" and the hint is never
  // looked at.
  for (const std::optional<std::string>* candidate : std::array{&model, &metadata, &item, &titleHint}) {
    if (!*candidate) continue;
    std::string line = quorvelSingleLineNormalized(**candidate);
    if (!line.empty()) return line;
  }
  return std::string(kUntitled);
}

std::string originalTimelineTitle(std::string_view title, const std::optional<std::string>& filepath) {
  std::string line = quorvelSingleLineNormalized(title);
  // "/a/Report.pdf" gives "Report". There is no "Untitled" here: without a usable title or path
  // the result is empty.
  if (line.empty() && filepath) line = std::string(lastPathComponentWithoutExtension(*filepath));
  return line;
}

TitleRefreshWorker::TitleRefreshWorker(SourcesDatabase& database, asio::any_io_executor executor)
    : database_(database),
      queue_(std::make_unique<platform::SerialQueue>("timeline.title-refresh", std::move(executor))) {}

TitleRefreshWorker::~TitleRefreshWorker() = default;

asio::awaitable<TitleRefreshWorker::TitleResult> TitleRefreshWorker::loadTitle(
    std::int64_t noteId, std::optional<std::string> titleHint, bool useAiTitles) {
  // Creating the awaitable runs nothing of read yet; it starts once awaitOn is awaited below.
  auto load = read(noteId, std::move(titleHint), useAiTitles);
  auto onWorker = platform::awaitOn(queue_->executor(), std::move(load));
  co_return co_await std::move(onWorker);
}

asio::awaitable<TitleRefreshWorker::TitleResult> TitleRefreshWorker::read(
    std::int64_t noteId, std::optional<std::string> titleHint, bool useAiTitles) {
  auto lookup = database_.performRead([noteId, hint = std::move(titleHint),
                                       useAiTitles](SourcesDatabase& db) {
    TitleResult result;
    // The item stays in scope in the branches that follow, so the last one is reached only when
    // there is none.
    if (const std::optional<Item> item = db.items().getItemById(noteId); item && !useAiTitles) {
      result.title = originalTimelineTitle(item->title, item->displayName);
    } else if (item) {
      result.title = resolveTimelineTitleForDisplay(db.knowledge().getModelTitle(noteId),
                                                    item->metadataString("title"), item->title, hint);
    } else {
      result.title = resolveTimelineTitleForDisplay(std::nullopt, std::nullopt, std::nullopt, hint);
    }
    result.processingState = db.processing().getProcessingState(noteId).value_or(0);
    return result;
  });
  co_return co_await std::move(lookup);
}

}  // namespace quorvel
