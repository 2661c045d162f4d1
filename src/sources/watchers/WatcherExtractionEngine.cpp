#include "sources/watchers/WatcherExtractionEngine.h"

#include <system_error>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/sources/SourceAdapter.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/WholeFile.h"
#include "sources/extraction/SourceExtractionFailurePolicy.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

constexpr std::string_view kFolder = "folder";
constexpr std::string_view kUnsupportedExtension = "unsupported_extension";

// The whole file as strictly valid UTF-8, or nothing: a file that is not text must not be stored as
// text with replacement characters.
std::optional<std::string> readUtf8(const std::filesystem::path& url) {
  std::optional<std::string> bytes = platform::readWholeFileIfPresent(url);
  if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

// Blocks the calling thread.
std::optional<std::string> readContent(const std::string& sourceType, const std::filesystem::path& url) {
  const std::string extension = asciiLowercased(pathExtension(url.string()));
  if (sourceType == kFolder && !FolderSourceAdapter::sharedSupportedExtensions().contains(extension)) {
    return std::nullopt;
  }
  const auto policy = SourceExtractionFailurePolicy::resolve(sourceType, extension);
  if (!policy) return std::nullopt;
  switch (policy->value()) {
    case SourceExtractionFailurePolicy::Case::obsidianMarkdown:
    case SourceExtractionFailurePolicy::Case::folderText:
      // An RTF file is stored as its raw text.
      return readUtf8(url);
    case SourceExtractionFailurePolicy::Case::folderPDF:
      return TextExtractor::extractPDF(url);
    case SourceExtractionFailurePolicy::Case::folderHTML:
    case SourceExtractionFailurePolicy::Case::folderImage:
      return std::nullopt;
  }
  return std::nullopt;
}

bool fileExists(const std::filesystem::path& url) {
  std::error_code error;
  return std::filesystem::exists(url, error);
}

// One reading attempt on executor: the text, even an empty one, or nothing.
asio::awaitable<std::optional<std::string>> extractContentOffMain(std::string sourceType,
                                                                  std::filesystem::path url,
                                                                  asio::any_io_executor executor) {
  auto read = [sourceType = std::move(sourceType), url = std::move(url)] {
    return readContent(sourceType, url);
  };
  auto job = platform::runOn(std::move(executor), std::move(read));
  co_return co_await std::move(job);
}

asio::awaitable<ExtractionOutcome> extractWithRetries(ExtractionRequest request,
                                                      SourceExtractionFailurePolicy policy,
                                                      platform::Clock& clock, asio::any_io_executor reading) {
  const int attempts = policy.maxAttempts();
  for (int number = 1; number <= attempts; ++number) {
    auto read = extractContentOffMain(request.sourceType, request.url, reading);
    std::optional<std::string> text = co_await std::move(read);
    if (text) co_return ExtractionOutcome::content(std::move(*text));
    if (number == attempts) break;
    // A cancelled caller is not kept waiting, but still gets the remaining attempts.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) continue;
    try {
      co_await clock.sleep(policy.retryDelayNanoseconds());
    } catch (const std::system_error&) {
    }
  }
  const bool exists = request.fileExistsAtPath || fileExists(request.url);
  co_return policy.failureOutcome(exists, request.hasSourceScopedExistingItem);
}

}  // namespace

asio::awaitable<ExtractionOutcome> WatcherExtractionEngine::extract(ExtractionRequest request) {
  return extract(std::move(request), Options{});
}

asio::awaitable<ExtractionOutcome> WatcherExtractionEngine::extract(ExtractionRequest request,
                                                                    Options options) {
  const auto policy = SourceExtractionFailurePolicy::resolve(request.sourceType, request.fileExtension);
  if (!policy) co_return ExtractionOutcome::skip(std::string(kUnsupportedExtension));
  if (const auto placeholder = policy->immediatePlaceholder()) {
    co_return ExtractionOutcome::placeholder(
        std::string(*placeholder), std::string(SourceExtractionFailurePolicy::kImmediatePlaceholderReason));
  }
  platform::Clock& clock = options.clock ? *options.clock : platform::Clock::system();
  asio::any_io_executor reading =
      options.readingExecutor ? *options.readingExecutor : platform::GlobalQueue::shared().executor();
  // Without this, asio would end the attempts with operation_aborted at the first wait after a
  // cancellation; the caller's own next wait still sees it.
  auto attempts = extractWithRetries(std::move(request), *policy, clock, std::move(reading));
  auto guarded = platform::ignoringCancellation(std::move(attempts));
  co_return co_await std::move(guarded);
}

}  // namespace quorvel
