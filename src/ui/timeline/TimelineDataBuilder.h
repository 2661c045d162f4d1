// Builds the timeline's snapshots from the item store: the library timeline (the selected sources'
// items by day and daypart) and the help-documents timeline (the documentation by section). Each
// build reads headers (or takes the ones it is given) and the items' display facts in one batch, and
// returns complete rows with a sections hash that tells the caller whether anything shown changed.
// Builds are coroutines that run on any executor; several may run at once. A cancelled build ends
// with std::system_error(asio::error::operation_aborted) at its next checkpoint and returns nothing;
// failed reads are not errors (no headers, or items without facts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"
#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/TimelineQuery.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"

namespace quorvel {

class DateStringCache;
class SourcesDatabase;
class UIAutomationEventLog;
namespace platform {
class UserDefaults;
}

class TimelineDataBuilder final : public TimelineSnapshotBuilder {
 public:
  // On the program's database, standard settings, shared date cache and automation log.
  TimelineDataBuilder();
  // Everything passed must outlive the builds; the builder itself may go once a build has started.
  // Days, hours and day keys are those of the date cache's time zone.
  TimelineDataBuilder(SourcesDatabase& database, const platform::UserDefaults& defaults,
                      const DateStringCache& dateCache, UIAutomationEventLog& automationLog);

  asio::awaitable<BuildResult> buildSnapshot(
      TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override;

  asio::awaitable<BuildResult> buildHelpDocsSnapshot(
      std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override;

  // Appended to a title that still waits for its model title.
  static constexpr std::string_view kAITitlePendingSuffix = " (AI title pending)";

 private:
  SourcesDatabase* database_;
  const platform::UserDefaults* defaults_;
  const DateStringCache* dateCache_;
  UIAutomationEventLog* automationLog_;

  // The builds run on copies, so that the builder may go while they run.
  static asio::awaitable<BuildResult> runLibraryBuild(TimelineDataBuilder self, TimelineQuery query,
                                                      std::optional<std::int64_t> previousSectionsHash,
                                                      std::optional<std::vector<ItemHeader>> overrideHeaders);
  static asio::awaitable<BuildResult> runHelpDocsBuild(
      TimelineDataBuilder self, std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders);
};

}  // namespace quorvel
