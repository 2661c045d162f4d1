// What the original preview loads for one item: the descriptor it reads from the database, the
// content kind the item yields (Markdown, plain text, image, PDF or an HTML page) and the rule
// that picks it, with the file reads it needs. Files are read off the main queue, only when they
// are regular files below a size bound, so a named pipe or a huge file cannot stall a load. Access
// to a source folder opened for a file is held by a FolderAccess, which gives it back exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {

class SourcesDatabase;

// An open access to a folder, ended when the handle is destroyed or released, and never twice:
// copies are impossible and a moved-from handle holds nothing.
class FolderAccess {
 public:
  using Stop = std::function<void(const std::filesystem::path&)>;

  FolderAccess() = default;
  // Stops with platform::Bookmark::stopAccessing when stop is empty.
  explicit FolderAccess(std::filesystem::path folder, Stop stop = {});
  ~FolderAccess();
  FolderAccess(FolderAccess&& other) noexcept;
  FolderAccess& operator=(FolderAccess&& other) noexcept;
  FolderAccess(const FolderAccess&) = delete;
  FolderAccess& operator=(const FolderAccess&) = delete;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  explicit operator bool() const { return folder_.has_value(); }
  // Ends the access now; nothing when none is held.
  void release();

 private:
  std::optional<std::filesystem::path> folder_;
  Stop stop_;
};

// All the preview knows of an item, read in one database read.
struct OriginalItemDescriptor {
  std::int64_t itemId = 0;
  std::string content;
  // The adapter's identifier of the item (a folder item's "filepath"); nothing without an adapter.
  std::optional<std::string> filePath;
  // The metadata's "filepath", trimmed; nothing when missing or blank.
  std::optional<std::string> finderRevealFilePath;
  std::optional<std::string> sourceType;
  nlohmann::json metadata = nlohmann::json::object();
  std::optional<std::string> contentHash;
  bool isHTMLDerived = false;
  std::optional<std::string> htmlDisplayText;
  HTMLOriginalViewMode htmlDisplayMode = HTMLOriginalViewMode::full;
  bool hasValidHTMLCleanCache = false;
  std::optional<std::string> youTubeVideoId;
  std::optional<std::string> summaryText;
  std::string subtitle;
  bool canOpen = false;
  std::optional<std::string> openDisabledReason;

  bool operator==(const OriginalItemDescriptor&) const = default;
};

inline constexpr std::string_view kOriginalOpeningDisabledForDemo =
    "Original opening is disabled for bundled demo content.";

// Inside a read: the descriptor of the item, its summary in the language (else one in any language
// that is not the failure placeholder); nothing for a missing item.
std::optional<OriginalItemDescriptor> readOriginalItemDescriptor(SourcesDatabase& db, std::int64_t itemId,
                                                                 std::string_view lang);
// The descriptor from one read on the database's read queue, in the current output language.
asio::awaitable<std::optional<OriginalItemDescriptor>> loadOriginalItemDescriptor(SourcesDatabase& database,
                                                                                  std::int64_t itemId);

// Inside a read: the namespace of the item's source among the non-internal sources of every Set;
// empty when the item or such a source is not found.
std::string readOriginalItemSourceNamespace(SourcesDatabase& db, std::int64_t itemId);
asio::awaitable<std::string> loadOriginalItemSourceNamespace(SourcesDatabase& database, std::int64_t itemId);

// The content kinds. Markdown and HTML content may hold the access to the file's folder; the
// consumer keeps it for as long as the content is shown. Images and PDFs never do: their bytes are
// read and the access given back first.
struct OriginalMarkdownContent {
  std::string text;
  // Where relative links and images resolve.
  std::optional<std::filesystem::path> baseURL;
  FolderAccess access;
};
struct OriginalPlainTextContent {
  std::string text;
};
struct OriginalImageContent {
  std::string data;
  std::optional<std::filesystem::path> fileURL;
};
struct OriginalPdfContent {
  std::string data;
  std::optional<std::filesystem::path> fileURL;
};
// A page to show (htmlString), already passed through the HTML sanitiser: a Feedbin item's page, or
// a local HTML file's, whose address (url) is the page's base and whose folder's access is held.
struct OriginalHtmlContent {
  std::optional<std::filesystem::path> url;
  std::optional<std::string> htmlString;
  FolderAccess access;
};
using OriginalLoadedContent = std::variant<OriginalMarkdownContent, OriginalPlainTextContent,
                                           OriginalImageContent, OriginalPdfContent, OriginalHtmlContent>;

// The largest files the preview reads; larger ones are handled as unreadable.
inline constexpr std::size_t kOriginalPreviewMaxTextFileBytes = std::size_t{8} << 20;
inline constexpr std::size_t kOriginalPreviewMaxImageFileBytes = std::size_t{50} << 20;
inline constexpr std::size_t kOriginalPreviewMaxPdfFileBytes = std::size_t{200} << 20;

// The whole file when it is a regular file of at most maxBytes (opened without blocking, so a FIFO
// is refused rather than waited on); nothing otherwise or when a read fails.
std::optional<std::string> readBoundedRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// What content resolution needs outside the descriptor.
struct OriginalContentServices {
  // The file below its source's folder with the folder's access started; nothing when it cannot
  // be secured.
  std::function<asio::awaitable<std::optional<SecuredFileURL>>(std::string filepath)> securedURLForFile;
  // Ends an access the lookup started: platform::Bookmark::stopAccessing when empty.
  FolderAccess::Stop stopAccessing;
  // Where files are read: the global queue when empty.
  asio::any_io_executor fileExecutor;
};

// The file's text as UTF-8 without front matter, read on the file executor; nothing for a file
// that cannot be read, is too large or is no UTF-8 text.
asio::awaitable<std::optional<std::string>> loadOriginalMarkdownFile(asio::any_io_executor fileExecutor,
                                                                     std::filesystem::path file);
// The file's bytes, read on the file executor; nothing when it cannot be read or exceeds maxBytes.
asio::awaitable<std::optional<std::string>> loadOriginalData(asio::any_io_executor fileExecutor,
                                                             std::filesystem::path file,
                                                             std::size_t maxBytes);

// A local HTML file's page, sanitised with the file's address as its base, read and sanitised on
// the file executor; nothing when it cannot be read or is too large.
asio::awaitable<std::optional<std::string>> loadOriginalHtmlFile(asio::any_io_executor fileExecutor,
                                                                 std::filesystem::path file);
// A Feedbin item's page from its stored text (parseFeedbinHTML), sanitised on the file executor.
asio::awaitable<std::optional<std::string>> loadOriginalFeedbinPage(asio::any_io_executor fileExecutor,
                                                                    std::string storedText);

// The content the item yields; never fails. Log lines go to the "pdf" category.
asio::awaitable<OriginalLoadedContent> resolveOriginalContent(OriginalItemDescriptor descriptor,
                                                              const OriginalContentServices& services);

}  // namespace quorvel
