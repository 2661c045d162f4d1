/*
 * Turns an item id into something to show, in two stages. A database read gathers the item's facts
 * into one descriptor, then resolveOriginalContent picks a content kind from it without going back
 * to the database: HTML-derived text first, then a Feedbin page, then the file by its extension.
 * File reads and sanitising run on the file executor. Folder access started by the lookup sits in
 * a FolderAccess, which either moves into a Markdown or HTML result or is released before the
 * result is returned. When a file or page cannot be used, the item's stored text is shown instead.
 */
#include "ui/preview/OriginalPreviewContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/net/Url.h"
#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Bookmark.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "ui/preview/HtmlSanitizer.h"
#include "ui/preview/OriginalPreviewText.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

namespace fs = std::filesystem;

FolderAccess::FolderAccess(fs::path folder, Stop stop) : folder_(std::move(folder)), stop_(std::move(stop)) {}

FolderAccess::~FolderAccess() { release(); }

// A plain move of the optional would leave the source engaged with a moved-from path, and its
// destructor would then stop an access it no longer owns. The exchange empties it.
FolderAccess::FolderAccess(FolderAccess&& other) noexcept
    : folder_(std::exchange(other.folder_, std::nullopt)), stop_(std::move(other.stop_)) {}

FolderAccess& FolderAccess::operator=(FolderAccess&& other) noexcept {
  // The self-check keeps a handle assigned to itself from ending its own access. For any other
  // source, the access held so far is ended first, since overwriting folder_ would lose the only
  // record of it.
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, std::nullopt);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void FolderAccess::release() {
  // The member is emptied before the stop callback runs, so a second release, even one made from
  // inside the callback, finds nothing to end.
  std::optional<fs::path> folder = std::exchange(folder_, std::nullopt);
  if (!folder) return;
  if (stop_)
    stop_(*folder);
  else
    platform::Bookmark::stopAccessing(*folder);
}

std::optional<std::string> readBoundedRegularFile(const fs::path& path, std::size_t maxBytes) {
  // Opening a FIFO for reading would normally wait for a writer; O_NONBLOCK makes it return, and
  // the regular-file check below then refuses it. O_NOCTTY keeps a terminal device from becoming
  // the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  // A negative size is ruled out before the unsigned cast. The bound is inclusive: with maxBytes
  // 100, a file of 100 bytes passes and one of 101 is refused.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  // The size is only a hint for the allocation. The loop reads to the end of the file, so one that
  // shrank meanwhile yields its shorter content.
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::array<char, 64 * 1024> chunk{};
  bool failed = false;
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (count == 0) break;
    // A file that grew past the bound while it was read is refused too.
    if (bytes.size() + static_cast<std::size_t>(count) > maxBytes) {
      failed = true;
      break;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  // Bytes read before a failure are discarded, so callers get the whole file or nothing.
  if (failed) return std::nullopt;
  return bytes;
}

namespace {

asio::any_io_executor originalPreviewFileExecutor(const asio::any_io_executor& given) {
  return given ? given : platform::GlobalQueue::shared().executor();
}

// Expects a lower-case extension without its dot: "png" matches, "PNG" and ".png" do not.
bool isOriginalPreviewImageExtension(std::string_view ext) {
  for (std::string_view image : {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "tif", "heic", "heif", "webp"}) {
    if (ext == image) return true;
  }
  return false;
}

OriginalLoadedContent defaultOriginalContent(const OriginalItemDescriptor& descriptor) {
  return OriginalMarkdownContent{descriptor.content, std::nullopt, FolderAccess{}};
}

void logOriginalPreviewPdf(const std::string& message) { LogManager::shared().logPDF(message); }

// The page rebuilt; nothing while no HTML parser can be started: the stored text is shown then.
std::optional<std::string> sanitizedOrNothing(std::string page, const HtmlSanitizer::Options& options) {
  // Only the missing parser is turned into nothing; other exceptions pass through. A page that
  // sanitises to an empty string is still a value, so it counts as a page and does not bring back
  // the stored text.
  try {
    return HtmlSanitizer::sanitize(std::move(page), options);
  } catch (const HtmlParserUnavailable&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<OriginalItemDescriptor> readOriginalItemDescriptor(SourcesDatabase& db, std::int64_t itemId,
                                                                 std::string_view lang) {
  std::optional<Item> item = db.items().getItemById(itemId);
  if (!item) return std::nullopt;
  OriginalItemDescriptor d;
  d.itemId = item->id.value_or(itemId);
  d.content = item->content;
  const SourceAdapter* adapter = db.sources().adapter(*item);
  if (adapter) {
    d.sourceType = std::string(adapter->sourceType());
    d.filePath = adapter->extractIdentifier(item->metadata);
  }
  if (item->metadata) d.metadata = *item->metadata;
  // A path such as " /a/b.md\n" is kept as "/a/b.md". A blank one leaves the field unset.
  if (std::optional<std::string> path = item->metadataString("filepath")) {
    std::string trimmed = trimWhitespaceAndNewlines(*path);
    if (!trimmed.empty()) d.finderRevealFilePath = std::move(trimmed);
  }
  if (std::optional<std::string> video = YouTubeMetadata::videoId(d.metadata); video && !video->empty())
    d.youTubeVideoId = std::move(video);
  d.subtitle = SummaryLabelBuilder::subtitleSync(db, *item);
  d.contentHash = db.items().getItemContentHash(itemId);
  // Needs sourceType and filePath from the adapter step above, and the display text below needs
  // contentHash, so these fields must be filled first.
  d.isHTMLDerived = HTMLCleanViewService::isHTMLDerived(d.sourceType, d.filePath, item->metadata);
  if (d.isHTMLDerived) {
    HTMLCleanViewService::DisplayContent shown =
        HTMLCleanViewService::preferredDisplayContent(d.content, item->metadata, d.contentHash);
    d.htmlDisplayText = std::move(shown.text);
    d.htmlDisplayMode = shown.mode;
    d.hasValidHTMLCleanCache = shown.hasValidCleanCache;
  }
  if (const auto stored = db.knowledge().getItemSummary(itemId, lang))
    d.summaryText = normalizedSummaryText(stored->summary);
  // Tests the normalised text, not whether a stored summary was found, before falling back to a
  // summary in another language.
  if (!d.summaryText) {
    if (const auto any = db.knowledge().getAnyValidItemSummary(itemId, SummaryService::kFailurePlaceholder))
      d.summaryText = normalizedSummaryText(any->summary);
  }
  const bool isDemo = db.items().isBundledDemoItem(itemId);
  if (isDemo) d.openDisabledReason = std::string(kOriginalOpeningDisabledForDemo);
  // The order of the tests matters: a demo item never asks its adapter, and a missing adapter is
  // caught before it is dereferenced. An item that is no demo but has no open address ends with
  // canOpen false and no reason text.
  d.canOpen = !isDemo && adapter && adapter->openURL(*item).has_value();
  return d;
}

asio::awaitable<std::optional<OriginalItemDescriptor>> loadOriginalItemDescriptor(SourcesDatabase& database,
                                                                                  std::int64_t itemId) {
  // The language is taken from the defaults before the read is queued and kept as a string of the
  // lambda's own, which the view passed on points into.
  auto read = [itemId, lang = std::string(rawValue(LanguageSettings::current(database.defaults())))](
                  SourcesDatabase& db) { return readOriginalItemDescriptor(db, itemId, lang); };
  auto reading = database.performRead(std::move(read));
  co_return co_await std::move(reading);
}

std::string readOriginalItemSourceNamespace(SourcesDatabase& db, std::int64_t itemId) {
  std::optional<Item> item = db.items().getItemById(itemId);
  if (!item) return {};
  for (const SourceStore::SourceInfo& source : db.sources().listSources(false, std::nullopt)) {
    if (source.id == item->sourceId) return source.sourceNamespace;
  }
  return {};
}

asio::awaitable<std::string> loadOriginalItemSourceNamespace(SourcesDatabase& database, std::int64_t itemId) {
  auto read = [itemId](SourcesDatabase& db) { return readOriginalItemSourceNamespace(db, itemId); };
  auto reading = database.performRead(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<std::optional<std::string>> loadOriginalMarkdownFile(asio::any_io_executor fileExecutor,
                                                                     fs::path file) {
  auto read = [file = std::move(file)]() -> std::optional<std::string> {
    std::optional<std::string> text = readBoundedRegularFile(file, kOriginalPreviewMaxTextFileBytes);
    // Invalid UTF-8 refuses the whole file; nothing is repaired or shown in part. The check comes
    // before the front matter is cut.
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    return stripYAMLFrontmatter(*text);
  };
  co_return co_await platform::runOn(originalPreviewFileExecutor(fileExecutor), std::move(read));
}

asio::awaitable<std::optional<std::string>> loadOriginalData(asio::any_io_executor fileExecutor,
                                                             fs::path file, std::size_t maxBytes) {
  auto read = [file = std::move(file), maxBytes] { return readBoundedRegularFile(file, maxBytes); };
  co_return co_await platform::runOn(originalPreviewFileExecutor(fileExecutor), std::move(read));
}

asio::awaitable<std::optional<std::string>> loadOriginalHtmlFile(asio::any_io_executor fileExecutor,
                                                                 fs::path file) {
  auto read = [file = std::move(file)]() -> std::optional<std::string> {
    std::optional<std::string> page = readBoundedRegularFile(file, kOriginalPreviewMaxTextFileBytes);
    if (!page) return std::nullopt;
    HtmlSanitizer::Options options;
    // Without an address the base stays unset: the page is still built, but its relative links and
    // images are dropped.
    if (std::optional<std::string> address = fileURLText(file.string()))
      options.baseURL = Url::parse(*address);
    // The preview's viewer loads remote images itself; nothing else fetches them.
    options.keepsRemoteImages = true;
    return sanitizedOrNothing(std::move(*page), options);
  };
  co_return co_await platform::runOn(originalPreviewFileExecutor(fileExecutor), std::move(read));
}

asio::awaitable<std::optional<std::string>> loadOriginalFeedbinPage(asio::any_io_executor fileExecutor,
                                                                    std::string storedText) {
  auto build = [text = std::move(storedText)]() -> std::optional<std::string> {
    // Parsing runs inside the lambda too, so it happens on the file executor together with the
    // sanitising.
    std::optional<std::string> page = parseFeedbinHTML(text);
    if (!page) return std::nullopt;
    HtmlSanitizer::Options options;
    options.keepsRemoteImages = true;
    return sanitizedOrNothing(std::move(*page), options);
  };
  co_return co_await platform::runOn(originalPreviewFileExecutor(fileExecutor), std::move(build));
}

asio::awaitable<OriginalLoadedContent> resolveOriginalContent(OriginalItemDescriptor descriptor,
                                                              const OriginalContentServices& services) {
  // Comes before the other branches, so an HTML-derived item never has its file secured or opened,
  // even when it has a path.
  if (descriptor.isHTMLDerived) {
    co_return OriginalMarkdownContent{descriptor.htmlDisplayText.value_or(descriptor.content), std::nullopt,
                                      FolderAccess{}};
  }
  if (descriptor.sourceType && *descriptor.sourceType == "feedbin") {
    auto building = loadOriginalFeedbinPage(services.fileExecutor, descriptor.content);
    std::optional<std::string> page = co_await std::move(building);
    if (page) co_return OriginalHtmlContent{std::nullopt, std::move(page), FolderAccess{}};
    co_return OriginalPlainTextContent{descriptor.content};
  }
  if (!descriptor.filePath) co_return defaultOriginalContent(descriptor);

  const std::string filePath = *descriptor.filePath;
  // Taken from the stored path and used only to decide whether a failure is logged. The content
  // kind is chosen further down from the secured file's extension.
  const std::string ext0 = asciiLowercased(pathExtension(filePath));
  std::optional<SecuredFileURL> secured;
  if (services.securedURLForFile) secured = co_await services.securedURLForFile(filePath);
  if (!secured) {
    if (ext0 == "pdf") logOriginalPreviewPdf("Missing security scope for file: " + filePath);
    co_return defaultOriginalContent(descriptor);
  }
  const fs::path fileURL = secured->url;
  FolderAccess access;
  // From here each return either releases the access or moves it into the result. Should a read
  // throw, the handle's destructor ends it.
  if (secured->accessURL) access = FolderAccess(*secured->accessURL, services.stopAccessing);

  std::error_code error;
  // This overload reports a lookup error through its argument instead of throwing.
  if (!fs::exists(fileURL, error)) {
    access.release();
    if (ext0 == "pdf") logOriginalPreviewPdf("File does not exist or is inaccessible: " + fileURL.string());
    co_return defaultOriginalContent(descriptor);
  }

  // Lower-casing lets "Scan.PDF" take the same branch as "scan.pdf".
  const std::string ext = asciiLowercased(pathExtension(fileURL.string()));
  const std::string fileName = std::string(lastPathComponent(fileURL.string()));
  if (isOriginalPreviewImageExtension(ext)) {
    std::optional<std::string> data =
        co_await loadOriginalData(services.fileExecutor, fileURL, kOriginalPreviewMaxImageFileBytes);
    // The bytes are in memory by now, so the folder is no longer needed, whether or not the read
    // succeeded.
    access.release();
    if (data) co_return OriginalImageContent{std::move(*data), fileURL};
    co_return OriginalPlainTextContent{descriptor.content};
  }
  if (ext == "md") {
    std::optional<std::string> text = co_await loadOriginalMarkdownFile(services.fileExecutor, fileURL);
    // Relative links resolve against the folder: "/notes/a.md" gives "/notes". The access moves
    // along with the text because those targets are read later, while the content is shown.
    if (text) co_return OriginalMarkdownContent{std::move(*text), fileURL.parent_path(), std::move(access)};
    access.release();
    co_return OriginalPlainTextContent{descriptor.content};
  }
  if (ext == "pdf") {
    std::optional<std::string> data =
        co_await loadOriginalData(services.fileExecutor, fileURL, kOriginalPreviewMaxPdfFileBytes);
    access.release();
    if (data) {
      // The size is logged before the bytes are moved into the result, since a moved-from string
      // no longer has a dependable size.
      logOriginalPreviewPdf("Loaded PDF data for " + fileName + " (" + std::to_string(data->size()) +
                            " bytes)");
      co_return OriginalPdfContent{std::move(*data), fileURL};
    }
    logOriginalPreviewPdf("Failed to read PDF data for " + fileName);
    co_return OriginalPlainTextContent{descriptor.content};
  }
  if (ext == "html" || ext == "htm") {
    auto reading = loadOriginalHtmlFile(services.fileExecutor, fileURL);
    std::optional<std::string> page = co_await std::move(reading);
    // Unlike Markdown, the page carries the file's own path as its address, not the parent folder.
    if (page) co_return OriginalHtmlContent{fileURL, std::move(*page), std::move(access)};
    access.release();
    co_return OriginalPlainTextContent{descriptor.content};
  }
  // Any other extension, such as "txt", ends here without the file being read: the stored text is
  // shown as Markdown.
  access.release();
  co_return defaultOriginalContent(descriptor);
}

}  // namespace quorvel
