// The run of a Markdown export under its progress sheet, shared by the timeline's folder exports and
// the export of every item: the sheet shows the export's reports and is ended when it ends, and the
// run hands back the result or the failure. Main queue.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "sources/export/MarkdownExportRecords.h"

namespace quorvel {

class ExportProgressSheet;

// A result, or the failure that ended the export without one.
struct MarkdownExportOutcome {
  std::optional<MarkdownExportResult> result;
  std::exception_ptr failure;
};

using MarkdownExportProgressReporter = std::function<void(const MarkdownExportProgress&)>;

// Shows each report on the sheet while it lives.
MarkdownExportProgressReporter exportProgressSheetReporter(std::weak_ptr<ExportProgressSheet> sheet);

// Starts the export with the sheet's reporter (one that shows nothing without a sheet), awaits it,
// then ends the sheet. A cancellation that came before the export began ends the run as one it
// reported.
asio::awaitable<MarkdownExportOutcome> runMarkdownExportUnderSheet(
    std::shared_ptr<ExportProgressSheet> sheet,
    std::function<asio::awaitable<MarkdownExportResult>(MarkdownExportProgressReporter)> start);

}  // namespace quorvel
