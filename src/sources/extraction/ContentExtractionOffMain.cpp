#include "sources/extraction/ContentExtractionOffMain.h"

#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/sources/SourceAdapter.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "sources/extraction/SourceExtractionFailurePolicy.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/extraction/TextFileReading.h"

#include <exception>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kObsidian = "obsidian";
constexpr std::string_view kFolder = "folder";

// Strict UTF-8 up to the text bound, or nothing on any failure.
std::optional<std::string> readUtf8(const std::filesystem::path& url) {
  try {
    return readUtf8TextFile(url);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Blocks the calling thread.
std::optional<std::string> extractContent(const std::string& sourceType, const std::filesystem::path& url) {
  const std::string extension = asciiLowercased(pathExtension(url.string()));
  if (sourceType == kObsidian) {
    if (extension != "md") return std::nullopt;
    return readUtf8(url);
  }
  if (sourceType != kFolder || !FolderSourceAdapter::sharedSupportedExtensions().contains(extension)) {
    return std::nullopt;
  }
  if (extension == "pdf") return TextExtractor::extractPDF(url);
  if (extension == "html" || extension == "htm") {
    return std::string(SourceExtractionFailurePolicy::kHTMLPendingPlaceholder);
  }
  if (SourceExtractionFailurePolicy::folderImageExtensions().contains(extension)) {
    return std::string(TextExtractor::kOCRPendingPlaceholder);
  }
  return readUtf8(url);
}

}  // namespace

asio::awaitable<std::optional<std::string>> extractContentOffMain(std::string sourceType,
                                                                  std::filesystem::path url,
                                                                  asio::any_io_executor executor) {
  if (!executor) executor = platform::GlobalQueue::shared().executor();
  auto read = [sourceType = std::move(sourceType), url = std::move(url)]() -> std::optional<std::string> {
    try {
      return extractContent(sourceType, url);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto reading = platform::ignoringCancellation(platform::runOn(executor, std::move(read)));
  co_return co_await std::move(reading);
}

}  // namespace quorvel
