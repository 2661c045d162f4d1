/*
 * Classifies a file by source type and extension, then gives its text, a placeholder or nothing.
 * contentKind makes that choice for both public functions, so the yes or no of
 * isContentTheFileText follows the same branch that extractContent takes. extractContentOffMain
 * moves its arguments into a closure, runs the blocking work on an executor and hands the result
 * back to the awaiting coroutine.
 */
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
    // Only system errors are turned into nothing here; another standard exception is caught in
    // extractContentOffMain.
    return readUtf8TextFile(url);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The two placeholder kinds are answered with fixed text, without opening the file.
enum class ContentKind { none, text, pdf, htmlPlaceholder, ocrPlaceholder };

ContentKind contentKind(std::string_view sourceType, const std::filesystem::path& url) {
  // Lower-casing makes "Note.MD" and "note.md" the same kind.
  const std::string extension = asciiLowercased(pathExtension(url.string()));
  if (sourceType == kObsidian) return extension == "md" ? ContentKind::text : ContentKind::none;
  // This gate comes before the finer tests, so a PDF, HTML or image extension counts only while
  // the shared set contains it, and the final fallback to text is reached only by supported
  // extensions.
  if (sourceType != kFolder || !FolderSourceAdapter::sharedSupportedExtensions().contains(extension)) {
    return ContentKind::none;
  }
  if (extension == "pdf") return ContentKind::pdf;
  if (extension == "html" || extension == "htm") return ContentKind::htmlPlaceholder;
  if (SourceExtractionFailurePolicy::folderImageExtensions().contains(extension)) {
    return ContentKind::ocrPlaceholder;
  }
  return ContentKind::text;
}

// Blocks the calling thread.
std::optional<std::string> extractContent(const std::string& sourceType, const std::filesystem::path& url) {
  switch (contentKind(sourceType, url)) {
    case ContentKind::none:
      return std::nullopt;
    case ContentKind::text:
      return readUtf8(url);
    case ContentKind::pdf:
      return TextExtractor::extractPDF(url);
    case ContentKind::htmlPlaceholder:
      return std::string(SourceExtractionFailurePolicy::kHTMLPendingPlaceholder);
    case ContentKind::ocrPlaceholder:
      return std::string(TextExtractor::kOCRPendingPlaceholder);
  }
  return std::nullopt;
}

}  // namespace

bool isContentTheFileText(std::string_view sourceType, const std::filesystem::path& url) {
  return contentKind(sourceType, url) == ContentKind::text;
}

asio::awaitable<std::optional<std::string>> extractContentOffMain(std::string sourceType,
                                                                  std::filesystem::path url,
                                                                  asio::any_io_executor executor) {
  if (!executor) executor = platform::GlobalQueue::shared().executor();
  // The closure owns the strings it reads, so the work does not depend on the caller's arguments
  // staying alive.
  auto read = [sourceType = std::move(sourceType), url = std::move(url)]() -> std::optional<std::string> {
    try {
      return extractContent(sourceType, url);
    } catch (const std::exception&) {
      // A failed PDF extraction that throws ends here and looks the same to the caller as an
      // unsupported file.
      return std::nullopt;
    }
  };
  auto reading = platform::ignoringCancellation(platform::runOn(executor, std::move(read)));
  co_return co_await std::move(reading);
}

}  // namespace quorvel
