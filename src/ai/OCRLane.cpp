#include "ai/OCRLane.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"

namespace quorvel {

OCRLane::OCRLane(SourcesDatabase& db, Recognise recognise) : db_(db), recognise_(std::move(recognise)) {}

std::int64_t OCRLane::wordCount(std::string_view text) {
  // The single-line form keeps exactly one space between the words and none elsewhere.
  const std::string line = quorvelSingleLineNormalized(text);
  if (line.empty()) return 0;
  return static_cast<std::int64_t>(std::count(line.begin(), line.end(), ' ')) + 1;
}

asio::awaitable<bool> OCRLane::perform(Item item) {
  // A cancellation is read at the lane's own checkpoints, never thrown out of a wait; the caller's
  // setting is restored for its next wait.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto run = performSteps(std::move(item));
  const bool answer = co_await std::move(run);
  co_await asio::this_coro::throw_if_cancelled(previous);
  co_return answer;
}

asio::awaitable<bool> OCRLane::performSteps(Item item) {
  if (!item.id) co_return false;
  const std::int64_t itemId = *item.id;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto isCancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  if (isCancelled()) co_return false;
  if (item.content != kPlaceholder) co_return true;
  const std::optional<std::string> path = item.metadataString(kFilepathKey);
  if (!path) co_return false;
  const std::filesystem::path file(*path);
  if (isCancelled()) co_return false;

  std::optional<std::string> text;
  try {
    auto recognition = recognise_(file);
    std::optional<std::string> recognised = co_await std::move(recognition);
    text = std::move(recognised);
  } catch (const std::system_error& failure) {
    // A reader that cannot be started now is no fault of the image, which is recognised once it
    // can be: nothing is marked.
    if (failure.code() == std::errc::resource_unavailable_try_again) throw;
    text.reset();
  } catch (...) {
    // A recognition that ends in an error has produced nothing.
    text.reset();
  }
  if (isCancelled()) co_return false;

  if (!text) {
    auto mark = db_.performWrite(
        [this, itemId] { db_.processing().markOCRFailure(itemId, kFailureReason, FailureKind::failed); });
    co_await std::move(mark);
    co_return false;
  }
  std::string content;
  std::int64_t words = 0;
  if (!isBlank(*text)) {
    content = std::move(*text);
    words = wordCount(content);
  }
  if (isCancelled()) co_return false;
  auto store = db_.performWrite([this, itemId, content = std::move(content), words] {
    db_.items().updateItemContent(itemId, content, words);
    db_.processing().setItemProcessingState(itemId, PipelineProcessingState::pending);
    db_.processing().clearOCRFailure(itemId);
  });
  co_await std::move(store);
  co_return true;
}

}  // namespace quorvel
