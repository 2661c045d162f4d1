// What one row of the Sources pane shows, worked out without a toolkit: the plain row of any source,
// the Feedbin row with its refresh interval, last sync and Refresh, and the Mail row with its date
// range and last sync. A row is described once when the pane builds it and never updated; the
// widgets only draw the description and pass the user's clicks on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

struct SourceRowPopupDescription {
  // "Refresh:" or "Date range:".
  std::string caption;
  // Item titles in value order, each with the raw value its item carries.
  std::vector<std::string> titles;
  std::vector<std::string> rawValues;
  int selectedIndex = -1;
  bool enabled = true;
};

struct SourceRowDescription {
  enum class Kind { plain, feedbin, mail };
  Kind kind = Kind::plain;

  bool checked = false;
  bool checkboxEnabled = true;
  std::string name;
  std::string sourceNamespace;

  bool showsReauthorize = false;
  bool reauthorizeEnabled = true;
  // A line under the folder's path when its folder is not there, or is not the one added; under
  // the Feedbin row's controls, how its last sync failed.
  std::optional<std::string> notice;
  // The Browser Clips source has no Remove at all.
  bool showsRemove = true;
  std::string removeTitle = "Remove";
  bool removeEnabled = true;

  // The Feedbin and Mail rows only.
  std::optional<SourceRowPopupDescription> popup;
  std::optional<std::string> lastSyncText;
  // What lastSyncText is told from: the row tells it again as time goes on.
  std::optional<std::chrono::system_clock::time_point> lastSyncAt;
  bool showsRefresh = false;
  bool refreshEnabled = false;
};

// The moment and the locale the last-sync texts are told against.
struct SourceRowTimeContext {
  std::chrono::system_clock::time_point now;
  // An ICU locale id; the process's own when empty.
  std::string localeId;
};

SourceRowDescription describeSourceRow(const SourceStore::SourceInfo& source, bool isActive, bool isRemoving,
                                       bool showReauthorize,
                                       std::optional<std::string> notice = std::nullopt);
SourceRowDescription describeFeedbinSourceRow(const SourceStore::SourceInfo& source,
                                              const FeedbinSourceConfig& config, bool isActive,
                                              bool isRemoving, const SourceRowTimeContext& time);
SourceRowDescription describeMailSourceRow(const SourceStore::SourceInfo& source,
                                           const MailSourceConfig& config, bool isActive, bool isRemoving,
                                           const SourceRowTimeContext& time);

// "Last sync: never", or "Last sync: " and the short relative time.
std::string lastSyncText(std::optional<std::chrono::system_clock::time_point> lastSyncAt,
                         const SourceRowTimeContext& time);
// How long from now the text reads as it does: until the relative time's unit (seconds under a
// minute, then minutes, hours, days) next turns. Nothing for a source never synced, whose text
// stays.
std::optional<std::chrono::milliseconds> lastSyncTextLifetime(
    std::optional<std::chrono::system_clock::time_point> lastSyncAt,
    std::chrono::system_clock::time_point now);

// The two fixed option lists (the rows' and the set-up sheets'), in value order, the given value
// selected, enabled, without a caption.
SourceRowPopupDescription refreshIntervalOptions(FeedbinRefreshInterval selected);
SourceRowPopupDescription dateRangeOptions(MailDateRange selected);

// What a popup's selected item reads back as; nothing selected, or an item without a known raw
// value, reads as hourly and all.
FeedbinRefreshInterval selectedInterval(const std::optional<std::string>& selectedRawValue);
MailDateRange selectedRange(const std::optional<std::string>& selectedRawValue);

}  // namespace quorvel
