#include "sources/clips/BrowserClipsSafetyBackfill.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/AtomicFile.h"
#include "platform/UserDefaults.h"
#include "sources/clips/BrowserClipMarkdown.h"
#include "sources/clips/BrowserClipsExport.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBrowserClipsSourceType = "chrome";
constexpr std::string_view kCompleteMessage = "Browser Clips safety backfill complete";
constexpr std::string_view kNoSourcesMessage =
    "Browser Clips safety backfill: no Sets with Browser Clips sources found; will retry";
constexpr std::string_view kIncompleteMessage =
    "Browser Clips safety backfill incomplete; will retry on next launch";
constexpr std::string_view kWriteFailurePrefix = "Browser Clips safety backfill: failed writing ";

bool isHidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

// What one run found; only the files and the flag outlive it.
struct BackfillMarks {
  bool wrote = false;
  bool foundSource = false;
  bool failure = false;
  bool neededWork = false;
};

enum class CopyOutcome { written, skipped, failed };

// The copy of one stored clip, unless it has no stable id or a copy (any entry at its name).
CopyOutcome writeCopy(const Item& item, const std::string& setId) {
  BrowserClipMarkdownFields fields = BrowserClipsExport::storedClipFields(item);
  fields.stableId = trimWhitespaceAndNewlines(fields.stableId);
  if (fields.stableId.empty()) return CopyOutcome::skipped;
  const std::optional<fs::path> folder = BrowserClipsSafety::safetyFolderURL(setId, true);
  if (!folder) return CopyOutcome::skipped;
  const std::string fileName = BrowserClipsSafety::safetyFileName(fields.stableId);
  const fs::path file = *folder / fileName;
  std::error_code statusError;
  if (fs::exists(fs::symlink_status(file, statusError))) return CopyOutcome::skipped;
  try {
    // Never over a copy: one the clip intake writes meanwhile is the newer.
    platform::writeFileAtomically(file, browserClipMarkdown(fields), 0600,
                                  platform::AtomicFilePlacement::noReplace);
    return CopyOutcome::written;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_exists) return CopyOutcome::skipped;
    LogError(
        std::string(kWriteFailurePrefix) + fileName + ": " + describeFailureCause(std::current_exception()),
        LogCategory::indexing);
  } catch (...) {
    LogError(
        std::string(kWriteFailurePrefix) + fileName + ": " + describeFailureCause(std::current_exception()),
        LogCategory::indexing);
  }
  return CopyOutcome::failed;
}

// The namespace of the Set's Browser Clips source: its first "chrome" source, inactive ones too.
std::optional<std::string> browserClipsNamespace(const std::vector<SourceStore::SourceInfo>& sources) {
  for (const SourceStore::SourceInfo& source : sources) {
    if (source.type == kBrowserClipsSourceType) return source.sourceNamespace;
  }
  return std::nullopt;
}

asio::awaitable<void> backfillSet(SourcesDatabase& database, const std::string& setId, BackfillMarks& marks) {
  const std::optional<fs::path> folder = BrowserClipsSafety::safetyFolderURL(setId, true);
  if (!folder) {
    marks.failure = true;
    co_return;
  }
  auto listingSources =
      database.performRead([setId](SourcesDatabase& db) { return db.sources().listSources(false, setId); });
  const std::optional<std::string> sourceNamespace =
      browserClipsNamespace(co_await std::move(listingSources));
  if (!sourceNamespace) co_return;
  marks.foundSource = true;

  auto listingRows = database.performRead(
      [ns = *sourceNamespace](SourcesDatabase& db) { return db.items().listItemRowIds(ns); });
  const std::vector<std::int64_t> rowIds = co_await std::move(listingRows);
  if (rowIds.empty()) co_return;
  // Numbers only: a folder with as many copies as live clips is complete, whichever they are.
  if (BrowserClipsSafetyBackfill::countMarkdownFiles(*folder) >= static_cast<std::int64_t>(rowIds.size())) {
    co_return;
  }
  marks.neededWork = true;

  for (const std::int64_t rowId : rowIds) {
    auto reading =
        database.performRead([rowId](SourcesDatabase& db) { return db.items().getItemById(rowId); });
    const std::optional<Item> item = co_await std::move(reading);
    if (!item) continue;
    switch (writeCopy(*item, setId)) {
      case CopyOutcome::written:
        marks.wrote = true;
        break;
      case CopyOutcome::failed:
        marks.failure = true;
        break;
      case CopyOutcome::skipped:
        break;
    }
  }
}

}  // namespace

std::int64_t BrowserClipsSafetyBackfill::countMarkdownFiles(const fs::path& folder) {
  std::int64_t count = 0;
  std::error_code error;
  fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    if (isHidden(entry.path())) {
      if (entry.is_directory(error)) entries.disable_recursion_pending();
      error.clear();
      continue;
    }
    std::error_code typeError;
    if (entry.is_regular_file(typeError) && asciiLowercased(entry.path().extension().string()) == ".md") {
      ++count;
    }
  }
  return count;
}

asio::awaitable<void> BrowserClipsSafetyBackfill::backfillBrowserClipsSafetyFilesIfNeeded(
    SourcesDatabase& database) {
  platform::UserDefaults& defaults = database.defaults();
  const bool flagWasSet = defaults.boolean(kDidBackfillKey);
  auto listingSets = database.performRead([](SourcesDatabase& db) { return db.sources().listDataSets(); });
  const std::vector<SourceStore::DataSetInfo> sets = co_await std::move(listingSets);

  BackfillMarks marks;
  for (const SourceStore::DataSetInfo& set : sets) {
    auto backfilling = backfillSet(database, set.id, marks);
    co_await std::move(backfilling);
  }

  if (marks.wrote) LogInfo(kCompleteMessage, LogCategory::indexing);
  if (!marks.foundSource) {
    LogError(kNoSourcesMessage, LogCategory::indexing);
    co_return;
  }
  if (marks.failure || marks.neededWork) {
    // The flag waits for a launch that finds every folder complete; the line says only what is
    // true: a run that wrote every copy it could make said so above, and only a folder or a copy
    // that could not be written leaves work for the next launch.
    if (flagWasSet) defaults.setBool(kDidBackfillKey, false);
    if (marks.failure) LogError(kIncompleteMessage, LogCategory::indexing);
    co_return;
  }
  defaults.setBool(kDidBackfillKey, true);
}

}  // namespace quorvel
