/*
 * Connects an export to its progress sheet: reports flow to the sheet through a callback, and
 * whatever the export throws is caught, so that the sheet is ended before the outcome goes back to
 * the caller.
 */
#include "sources/export/MarkdownExportSheetRun.h"

#include <utility>

#include "core/shell/ExportProgressSheet.h"
#include "platform/TaskCancellation.h"

namespace quorvel {

MarkdownExportProgressReporter exportProgressSheetReporter(std::weak_ptr<ExportProgressSheet> sheet) {
  // Holding the sheet weakly keeps a stored reporter from prolonging its life; reports that come
  // later are dropped.
  return [weakSheet = std::move(sheet)](const MarkdownExportProgress& report) {
    if (const std::shared_ptr<ExportProgressSheet> shown = weakSheet.lock())
      shown->update(std::nullopt, report.completed, report.total, report.currentFileName);
  };
}

asio::awaitable<MarkdownExportOutcome> runMarkdownExportUnderSheet(
    std::shared_ptr<ExportProgressSheet> sheet,
    std::function<asio::awaitable<MarkdownExportResult>(MarkdownExportProgressReporter)> start) {
  MarkdownExportOutcome outcome;
  try {
    auto exporting = start(exportProgressSheetReporter(sheet));
    outcome.result = co_await std::move(exporting);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  // A thrown cancellation becomes a result with zero counts, so callers need not treat it as a
  // failure.
  if (outcome.failure && platform::isTaskCancellation(outcome.failure)) {
    outcome.result = MarkdownExportResult{};
    outcome.result->canceled = true;
    outcome.failure = nullptr;
  }
  // Each run ends its own sheet only.
  if (sheet) sheet->endSheet();
  co_return outcome;
}

}  // namespace quorvel
