/*
 * Checks the functions that turn a stored source and its configuration into what its row shows,
 * with no window, database or queue involved. The row builders are given a source, flags for
 * active and removing and, for Feedbin and Mail, a configuration and a fixed time and locale; the
 * result is a plain description compared field by field. The later tests cover the "Last sync"
 * text, how long that text stays right before it must be drawn again, and how a popup's raw value
 * is read back into a setting.
 */
#include "ui/sources/SourceRowDescription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Only the type varies between rows, so a difference between two descriptions comes from the type
// or from the arguments given beside the source.
SourceStore::SourceInfo sourceOf(std::string type) {
  SourceStore::SourceInfo source;
  source.id = 7;
  source.type = std::move(type);
  source.displayName = "Notes";
  source.sourceNamespace = "/home/me/Notes";
  return source;
}

// A fixed moment and locale keep the relative texts the same on whatever day and machine the tests
// run.
const SourceRowTimeContext kTime{std::chrono::system_clock::time_point(1'700'000'000s), "en_US"};

TEST(SourceRowDescriptionTest, BrowserClipsShowCheckboxNameAndNamespaceOnly) {
  // The flags after the source are, in order, whether it is active, whether it is being removed,
  // and whether reauthorizing is offered.
  const SourceRowDescription row = describeSourceRow(sourceOf("chrome"), true, false, false);
  EXPECT_TRUE(row.checked);
  EXPECT_EQ(row.name, "Notes");
  EXPECT_EQ(row.sourceNamespace, "/home/me/Notes");
  EXPECT_FALSE(row.showsRemove);
  EXPECT_FALSE(row.showsReauthorize);
  EXPECT_FALSE(row.popup);
  EXPECT_FALSE(row.lastSyncText);
  EXPECT_FALSE(row.showsRefresh);
}

TEST(SourceRowDescriptionTest, AFolderRowCarriesItsFolderNotice) {
  // The notice is an optional last argument; left out, the row has none.
  EXPECT_EQ(describeSourceRow(sourceOf("folder"), true, false, true).notice, std::nullopt);
  EXPECT_EQ(describeSourceRow(sourceOf("folder"), true, false, true, std::string("Folder not found.")).notice,
            "Folder not found.");
}

TEST(SourceRowDescriptionTest, RemovingDisablesEveryControlOfEachKind) {
  FeedbinSourceConfig feedbin;
  MailSourceConfig mail;
  const std::vector<SourceRowDescription> rows = {
      describeSourceRow(sourceOf("folder"), true, true, true),
      describeFeedbinSourceRow(sourceOf("feedbin"), feedbin, true, true, kTime),
      describeMailSourceRow(sourceOf("mail"), mail, true, true, kTime),
  };
  for (const SourceRowDescription& row : rows) {
    EXPECT_EQ(row.removeTitle, "Removing\u2026");
    EXPECT_TRUE(row.showsRemove);
    EXPECT_FALSE(row.removeEnabled);
    EXPECT_FALSE(row.checkboxEnabled);
    // Enabled matters only where the button is shown, so a row that hides it passes whatever its
    // enabled flag says.
    EXPECT_FALSE(row.reauthorizeEnabled && row.showsReauthorize);
    EXPECT_FALSE(row.refreshEnabled);
    // The popup is optional, and a row without one has nothing to disable.
    if (row.popup) {
      EXPECT_FALSE(row.popup->enabled);
    }
  }
  EXPECT_TRUE(rows[0].showsReauthorize);
  const SourceRowDescription normal = describeSourceRow(sourceOf("folder"), false, false, true);
  EXPECT_EQ(normal.removeTitle, "Remove");
  EXPECT_TRUE(normal.removeEnabled && normal.checkboxEnabled && normal.reauthorizeEnabled);
  EXPECT_FALSE(describeSourceRow(sourceOf("folder"), false, false, false).showsReauthorize);
}

TEST(SourceRowDescriptionTest, AnInactiveFeedbinSourceKeepsItsPopupButNotRefresh) {
  FeedbinSourceConfig config;
  config.refreshInterval = FeedbinRefreshInterval::manual;
  const SourceRowDescription inactive =
      describeFeedbinSourceRow(sourceOf("feedbin"), config, false, false, kTime);
  EXPECT_TRUE(inactive.showsRefresh);
  EXPECT_FALSE(inactive.refreshEnabled);
  ASSERT_TRUE(inactive.popup);
  EXPECT_TRUE(inactive.popup->enabled);
  EXPECT_EQ(inactive.popup->caption, "Refresh:");
  EXPECT_EQ(inactive.popup->titles, (std::vector<std::string>{"Every 15 minutes", "Every hour",
                                                              "Every 24 hours", "Manual (no auto refresh)"}));
  EXPECT_EQ(inactive.popup->rawValues, (std::vector<std::string>{"15m", "1h", "24h", "manual"}));
  // The index counts from 0 in rawValues, where "manual" is the fourth entry. Titles and raw
  // values must therefore keep the same order.
  EXPECT_EQ(inactive.popup->selectedIndex, 3);
  EXPECT_EQ(inactive.lastSyncText, "Last sync: never");
  // The same manual interval with an active source: being inactive is what turned the button off,
  // not the choice of no automatic refresh.
  EXPECT_TRUE(describeFeedbinSourceRow(sourceOf("feedbin"), config, true, false, kTime).refreshEnabled);
}

// How the last sync failed, as its configuration keeps it, is the row's notice until a sync goes
// through.
TEST(SourceRowDescriptionTest, TheFeedbinRowTellsHowItsLastSyncFailed) {
  FeedbinSourceConfig config;
  config.lastSyncAt = kTime.now - 3h;
  EXPECT_EQ(describeFeedbinSourceRow(sourceOf("feedbin"), config, true, false, kTime).notice, std::nullopt);
  // Setting an error leaves lastSyncAt as it was, so the row shows the failure and the time of the
  // last sync side by side.
  config.lastSyncError = "Feedbin sync failed: Feedbin returned a server error (503).";
  const SourceRowDescription row = describeFeedbinSourceRow(sourceOf("feedbin"), config, true, false, kTime);
  EXPECT_EQ(row.notice, "Feedbin sync failed: Feedbin returned a server error (503).");
  EXPECT_EQ(row.lastSyncText, "Last sync: 3 hr. ago");
}

TEST(SourceRowDescriptionTest, TheMailRowListsTheSixRangesAndSelectsTheConfigs) {
  MailSourceConfig config;
  config.dateRange = MailDateRange::fromNow;
  config.lastSyncAt = kTime.now - 3h;
  const SourceRowDescription row = describeMailSourceRow(sourceOf("mail"), config, true, false, kTime);
  ASSERT_TRUE(row.popup);
  EXPECT_EQ(row.popup->caption, "Date range:");
  EXPECT_EQ(row.popup->titles, (std::vector<std::string>{"From now on", "Last 30 days", "Last 3 months",
                                                         "Last 6 months", "Last year", "All emails"}));
  EXPECT_EQ(row.popup->rawValues, (std::vector<std::string>{"now", "30d", "3m", "6m", "1y", "all"}));
  // "From now on" is the first range, so its index is 0, a valid selection that must not be
  // mistaken for none.
  EXPECT_EQ(row.popup->selectedIndex, 0);
  EXPECT_FALSE(row.showsRefresh);
  EXPECT_EQ(row.lastSyncText, "Last sync: 3 hr. ago");
}

TEST(SourceRowDescriptionTest, ASyncJustDoneReadsAsPastNeverAsToCome) {
  const auto now = kTime.now;
  using std::chrono::milliseconds;
  // Ages are cut down to whole seconds, so 300 ms reads as 0. A sync stamped 400 ms ahead of now
  // also reads as 0 and not as a time to come.
  for (const auto& [lastSync, text] :
       std::vector<std::pair<std::chrono::system_clock::time_point, std::string>>{
           {now, "Last sync: 0 sec. ago"},
           {now - milliseconds(300), "Last sync: 0 sec. ago"},
           // A clock read a moment before the sync was stamped.
           {now + milliseconds(400), "Last sync: 0 sec. ago"},
           {now - std::chrono::seconds(5), "Last sync: 5 sec. ago"},
       }) {
    EXPECT_EQ(lastSyncText(lastSync, kTime), text);
  }
}

// The text reads as it does until its unit next turns: the next second under a minute, the next
// minute under an hour, then the next hour and day; a source never synced keeps its text.
TEST(SourceRowDescriptionTest, TheLastSyncTextLastsUntilItsUnitNextTurns) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  // The lifetime is the time left until the next whole unit. An age of 190 s is 3 min 10 s, so the
  // text turns at 240 s, in 50 s; 61 min turns at 2 h, in 59 min; 30 h turns at 48 h, in 18 h. A
  // sync 400 ms ahead counts as age 0 and gets a full second, not 1400 ms.
  const std::vector<std::pair<std::chrono::system_clock::time_point, milliseconds>> cases = {
      {now, milliseconds(1000)},
      {now - milliseconds(300), milliseconds(700)},
      {now + milliseconds(400), milliseconds(1000)},
      {now - std::chrono::seconds(59), milliseconds(1000)},
      {now - std::chrono::seconds(60), milliseconds(60000)},
      {now - std::chrono::seconds(190), milliseconds(50000)},
      {now - std::chrono::minutes(61), milliseconds(std::chrono::minutes(59))},
      {now - std::chrono::hours(30), milliseconds(std::chrono::hours(18))},
  };
  for (const auto& [at, lifetime] : cases) {
    EXPECT_EQ(lastSyncTextLifetime(at, now), lifetime) << (now - at).count();
  }
  // "Never" does not age, so there is no moment at which the row would need drawing again.
  EXPECT_EQ(lastSyncTextLifetime(std::nullopt, now), std::nullopt);
}

TEST(SourceRowDescriptionTest, APopupReadsBackItsRawValueOrTheFallback) {
  EXPECT_EQ(selectedInterval(std::nullopt), FeedbinRefreshInterval::hourly);
  EXPECT_EQ(selectedInterval("weekly"), FeedbinRefreshInterval::hourly);
  EXPECT_EQ(selectedInterval("24h"), FeedbinRefreshInterval::daily);
  EXPECT_EQ(selectedRange(std::nullopt), MailDateRange::all);
  // Raw values are matched with their case: "30D" is not "30d" and gives the fallback, just as an
  // unknown word or no value does.
  EXPECT_EQ(selectedRange("30D"), MailDateRange::all);
  EXPECT_EQ(selectedRange("6m"), MailDateRange::last6Months);
}

}  // namespace
}  // namespace quorvel
