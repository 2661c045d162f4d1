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
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/SourceExtractionFailurePolicy.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/extraction/TextFileReading.h"

namespace quorvel {

namespace {

constexpr std::string_view kFolder = "folder";
constexpr std::string_view kUnsupportedExtension = "unsupported_extension";

constexpr std::string_view kReadFailedReason = "read_failed";

// One reading attempt: the text (even an empty one), nothing when the bytes were read but hold no
// text (not UTF-8, not a PDF the library can open), or a read the system refused.
struct ReadAttempt {
  std::optional<std::string> text;
  std::error_code readError;
};

// The file as strictly valid UTF-8, up to the text bound: a file that is not text must not be
// stored as text with replacement characters.
ReadAttempt readUtf8Attempt(const std::filesystem::path& url, const platform::FileReadFunction& read) {
  try {
    return {readUtf8TextFile(url, read), {}};
  } catch (const std::system_error& error) {
    return {std::nullopt, error.code()};
  }
}

// The library opens the file itself and does not tell a failed read from a damaged document: the
// file is read through first, so that only a document whose bytes were read can get the placeholder.
ReadAttempt readPDFAttempt(const std::filesystem::path& url, const platform::FileReadFunction& read) {
  if (const std::error_code error = platform::readThroughFile(url, read)) return {std::nullopt, error};
  try {
    return {TextExtractor::extractPDF(url), {}};
  } catch (const PdfTextUnavailable& unavailable) {
    // No reader could be started: the file is read again later, as one the system would not give.
    return {std::nullopt, unavailable.code()};
  }
}

// Blocks the calling thread.
ReadAttempt readContent(const std::string& sourceType, const std::filesystem::path& url,
                        const platform::FileReadFunction& read) {
  const std::string extension = asciiLowercased(pathExtension(url.string()));
  if (sourceType == kFolder && !FolderSourceAdapter::sharedSupportedExtensions().contains(extension)) {
    return {};
  }
  const auto policy = SourceExtractionFailurePolicy::resolve(sourceType, extension);
  if (!policy) return {};
  switch (policy->value()) {
    case SourceExtractionFailurePolicy::Case::obsidianMarkdown:
    case SourceExtractionFailurePolicy::Case::folderText:
      // An RTF file is stored as its raw text.
      return readUtf8Attempt(url, read);
    case SourceExtractionFailurePolicy::Case::folderPDF:
      return readPDFAttempt(url, read);
    case SourceExtractionFailurePolicy::Case::folderHTML:
    case SourceExtractionFailurePolicy::Case::folderImage:
      return {};
  }
  return {};
}

bool fileExists(const std::filesystem::path& url) {
  std::error_code error;
  return std::filesystem::exists(url, error);
}

// One reading attempt on executor.
asio::awaitable<ReadAttempt> extractContentOffMain(std::string sourceType, std::filesystem::path url,
                                                   platform::FileReadFunction read,
                                                   asio::any_io_executor executor) {
  auto attempt = [sourceType = std::move(sourceType), url = std::move(url), read = std::move(read)] {
    return readContent(sourceType, url, read);
  };
  auto job = platform::runOn(std::move(executor), std::move(attempt));
  co_return co_await std::move(job);
}

asio::awaitable<ExtractionOutcome> extractWithRetries(ExtractionRequest request,
                                                      SourceExtractionFailurePolicy policy,
                                                      platform::Clock& clock, asio::any_io_executor reading,
                                                      platform::FileReadFunction read) {
  const int attempts = policy.maxAttempts();
  std::error_code lastReadError;
  for (int number = 1; number <= attempts; ++number) {
    auto attempt = extractContentOffMain(request.sourceType, request.url, read, reading);
    ReadAttempt result = co_await std::move(attempt);
    if (result.text) co_return ExtractionOutcome::content(std::move(*result.text));
    lastReadError = result.readError;
    if (number == attempts) break;
    // A cancelled caller is not kept waiting, but still gets the remaining attempts.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) continue;
    try {
      co_await clock.sleep(policy.retryDelayNanoseconds());
    } catch (const std::system_error&) {
    }
  }
  // The file is there but the system would not give its bytes (an I/O error, a permission, a file
  // replaced while it was read): no placeholder stands in for text that was never read.
  if (lastReadError && fileExists(request.url)) {
    co_return ExtractionOutcome::readFailed(std::string(kReadFailedReason));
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
  auto attempts = extractWithRetries(std::move(request), *policy, clock, std::move(reading), options.read);
  auto guarded = platform::ignoringCancellation(std::move(attempts));
  co_return co_await std::move(guarded);
}

}  // namespace quorvel
