// The coordinator's Markdown export members: each hands the call to an export service made over
// the coordinator's database, main queue and utility executor. The service refers to nothing of
// the coordinator, so an export in progress does not depend on the coordinator living on.
#include <utility>

#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/export/MarkdownExportService.h"

namespace quorvel {

// Exports stored items as Markdown, suggests file names and counts or lists what can be exported.
// The coordinator members are coroutines that keep their service in their own frame, so it lives
// until the awaited work ends. An asio awaitable starts only when awaited, so the coordinator must
// still be alive at that moment, since the body first reads its members. The two rules functions
// at the end need no coordinator and forward straight to the combined drag export.
asio::awaitable<MarkdownExportCounts> SourcesCoordinator::markdownExportCounts() {
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  auto counting = service.markdownExportCounts();
  // An awaitable is move-only and co_await takes it over, so the named local has to be moved in.
  co_return co_await std::move(counting);
}

asio::awaitable<MarkdownExportResult> SourcesCoordinator::exportAllItemsAsMarkdown(
    std::filesystem::path folder, MarkdownExportProgressHandler progress) {
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  // Both arguments arrived by value and are not used again here, so they are moved on rather than
  // copied.
  auto exporting = service.exportAllItemsAsMarkdown(std::move(folder), std::move(progress));
  co_return co_await std::move(exporting);
}

asio::awaitable<MarkdownExportResult> SourcesCoordinator::exportItemAsMarkdown(
    std::int64_t itemId, std::filesystem::path to, MarkdownExportFilenameContext filenameContext) {
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  auto exporting = service.exportItemAsMarkdown(itemId, std::move(to), std::move(filenameContext));
  co_return co_await std::move(exporting);
}

asio::awaitable<MarkdownExportResult> SourcesCoordinator::exportItemsAsMarkdown(
    std::vector<std::int64_t> itemIds, std::filesystem::path to,
    MarkdownExportFilenameContext filenameContext, MarkdownExportProgressHandler progress) {
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  auto exporting = service.exportItemsAsMarkdown(std::move(itemIds), std::move(to),
                                                 std::move(filenameContext), std::move(progress));
  co_return co_await std::move(exporting);
}

asio::awaitable<std::optional<std::string>> SourcesCoordinator::suggestedMarkdownExportFileName(
    std::int64_t itemId, MarkdownExportFilenameContext filenameContext) {
  // An empty optional from the service reaches the caller unchanged, so callers must handle having
  // no suggestion.
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  auto naming = service.suggestedMarkdownExportFileName(itemId, std::move(filenameContext));
  co_return co_await std::move(naming);
}

asio::awaitable<std::vector<std::int64_t>> SourcesCoordinator::listAllItemIdsForMarkdownExport() {
  const MarkdownExportService service(database_, *mainQueue_, utilityExecutor());
  auto listing = service.listAllItemIdsForMarkdownExport();
  co_return co_await std::move(listing);
}

asio::awaitable<std::optional<DragCombinedExportDocument>>
SourcesCoordinatorRules::buildDragCombinedExportDocumentDetached(
    SourcesDatabase& database, std::vector<std::int64_t> itemIds, std::string preferredLang,
    std::chrono::system_clock::time_point timestamp) {
  // Not a coroutine: the awaitable is returned unstarted and no frame here holds anything. The
  // caller has to keep the database alive until the awaitable has finished.
  return DragCombinedExport::buildDragCombinedExportDocumentDetached(database, std::move(itemIds),
                                                                     std::move(preferredLang), timestamp);
}

std::string SourcesCoordinatorRules::dragCombinedExportFileName(
    std::string_view firstTitle, std::int64_t itemCount, std::chrono::system_clock::time_point timestamp,
    std::int64_t maxBytes) {
  // Runs synchronously, so the view of the title need only stay valid for this call.
  return DragCombinedExport::dragCombinedExportFileName(firstTitle, itemCount, timestamp, maxBytes);
}

}  // namespace quorvel
