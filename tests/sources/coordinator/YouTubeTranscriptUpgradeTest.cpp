// The mark a selected Browser Clips item of a YouTube video gets when its transcript is unknown: one
// guarded metadata write, at most one upgrade per item at a time, nothing for any other item.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/items/ItemStore.h"
#include "database/sources/SourceRecords.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::CoordinatorWorld;
using testing_support::WriteStatementTrace;
using Mode = SourcesCoordinator::StartupMode;

// Items are stored under a clips or a folder source, the coordinator is made, and the upgrade is
// then requested on the main queue, the way a selection would. Work it starts is held by the
// manual executor, so a test can look at the in-flight set before running that executor until
// idle. Results are judged by the stored metadata and by counting the traced UPDATE statements.
// The trace is opened after the items are added, so its count covers upgrades alone.
constexpr std::string_view kWatchURL = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

class YouTubeTranscriptUpgradeTest : public CoordinatorWorld {
 protected:
  // The current Set is "S", the id addRow registers under and the suffix of the clips namespace.
  // The folder source is registered as active too, so an item in it is passed over for being no
  // clip, not for an inactive source.
  YouTubeTranscriptUpgradeTest() {
    db.defaults().setString("dataSets.currentSetId", "S");
    clips = addRow("chrome", "browser-clips:S", true);
    folder = addRow("folder", "/docs", true);
  }

  // Registers on the write queue and then looks the row id up by namespace on the read queue. The
  // lookup result is dereferenced directly, so the registration has to succeed, and two sources
  // with one namespace could not be told apart here.
  std::int64_t addRow(const std::string& type, const std::string& ns, bool active) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = ns;
    request.setId = "S";
    request.displayName = "Source";
    request.isActive = active;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    return db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); })->sourceId;
  }

  // The counter gives clip-1, clip-2 and so on, so two adds do not meet in one itemId and the
  // upsert makes separate rows. The returned number is the row id that the upgrade and metadataOf
  // take, not the itemId text.
  std::int64_t addItem(std::int64_t sourceId, const json& metadata, const std::string& displayName = "Clip") {
    Item item;
    item.sourceId = sourceId;
    item.itemId = "clip-" + std::to_string(++itemCount);
    item.displayName = displayName;
    item.title = "Title";
    item.content = "Content";
    item.metadata = metadata;
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.add"); });
  }

  // A missing item or one without metadata gives a null json. On null, contains answers false and
  // a key reads as null, so a check for a value fails cleanly, while a check that a key is absent
  // also holds when there is no item.
  json metadataOf(std::int64_t itemId) {
    const std::optional<Item> item = db.onReadQueue([&] { return db->items().getItemById(itemId); });
    return item && item->metadata ? *item->metadata : json();
  }

  // Selects the item and runs the upgrade to its end.
  void select(std::int64_t itemId) {
    // The request only starts the upgrade; its remaining steps wait in the manual executor, so
    // metadata read before runUntilIdle could still be the old one.
    onMain([&] { coordinator->upgradeYouTubeTranscriptIfNeeded(itemId); });
    manual.runUntilIdle();
  }

  // Matches on the text of the statement, so the count depends on the store updating metadata in
  // exactly this form. The same trace keeps adding up over several selections.
  std::size_t metadataWrites(const WriteStatementTrace& trace) const {
    return trace.expandedContaining("UPDATE items SET metadata_json").size();
  }

  // Row ids of the two sources, set by the constructor and passed to addItem to choose which kind
  // of item is stored.
  std::int64_t clips = 0;
  std::int64_t folder = 0;
  int itemCount = 0;
};

// Exercises the static check by itself, so no coordinator is made and nothing is stored.
TEST_F(YouTubeTranscriptUpgradeTest, TranscriptSegmentsCountWhenNonEmptyAtEitherLevel) {
  struct Case {
    json metadata;
    json sourceMetadata;
    bool expected;
  };
  // A non-empty list at one level is enough. A string in place of the list, or null or an array in
  // place of the metadata object, has to count as no transcript rather than throw.
  const std::vector<Case> cases = {
      {json::object(), json::object(), false},
      {{{"transcriptSegments", json::array()}}, {{"transcriptSegments", json::array()}}, false},
      {{{"transcriptSegments", json::array({1})}}, json::object(), true},
      {json::object(), {{"transcriptSegments", json::array({{{"text", "hi"}}})}}, true},
      {{{"transcriptSegments", "not a list"}}, json(), false},
      {json(), json::array({1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourcesCoordinator::hasTranscriptSegments(c.metadata, c.sourceMetadata), c.expected)
        << c.metadata.dump() << " / " << c.sourceMetadata.dump();
  }
}

TEST_F(YouTubeTranscriptUpgradeTest, MarksAVideoClipOnceAndLeavesEveryOtherKeyAsItWas) {
  // The keys "other" and "author" mean nothing to the upgrade; they show that it merges into both
  // levels of the metadata instead of replacing them.
  const std::int64_t itemId = addItem(
      clips,
      {{"url", kWatchURL}, {"title", "Video"}, {"other", 1}, {"source_metadata", {{"author", "Someone"}}}});
  make(Mode::manual);
  std::vector<std::string> notices;
  auto observation =
      center.addObserver("", [&](const platform::Notification& n) { notices.push_back(n.name); });
  WriteStatementTrace writes(db);

  // The second selection while the first upgrade is under way starts nothing.
  onMain([&] {
    // Both requests sit in one main-queue block and the executor is not run between them, so the
    // second surely meets an unfinished upgrade. The id must be in the set by the time the first
    // call returns.
    coordinator->upgradeYouTubeTranscriptIfNeeded(itemId);
    EXPECT_TRUE(coordinator->youtubeTranscriptUpgradesInFlight().contains(itemId));
    coordinator->upgradeYouTubeTranscriptIfNeeded(itemId);
  });
  manual.runUntilIdle();
  // The id has to leave the set once the upgrade ends, or later selections of the item would be
  // turned away.
  EXPECT_TRUE(coordinator->youtubeTranscriptUpgradesInFlight().empty());
  EXPECT_EQ(metadataWrites(writes), 1u);
  // Compares the whole object, so a lost or an extra key fails as well. The video flag goes to
  // both levels, while videoId and transcriptMissing go to source_metadata alone.
  EXPECT_EQ(metadataOf(itemId), (json{{"url", kWatchURL},
                                      {"title", "Video"},
                                      {"other", 1},
                                      {"isYouTubeVideo", true},
                                      {"source_metadata",
                                       {{"author", "Someone"},
                                        {"isYouTubeVideo", true},
                                        {"videoId", "dQw4w9WgXcQ"},
                                        {"transcriptMissing", true}}}}));
  // No notice, no pipeline work, and the rest of the item as it was.
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(pipeline.calls.empty());
  const std::optional<Item> item = db.onReadQueue([&] { return db->items().getItemById(itemId); });
  EXPECT_EQ(item->content, "Content");
  EXPECT_EQ(item->title, "Title");

  // Selected again later: the mark is found and nothing is written.
  select(itemId);
  // The trace has run since before the first upgrade, so a total of one means this selection added
  // none.
  EXPECT_EQ(metadataWrites(writes), 1u);
}

TEST_F(YouTubeTranscriptUpgradeTest, TheAddressComesFromUrlThenCanonicalUrlThenTheDisplayName) {
  const std::int64_t canonical = addItem(clips, {{"canonical_url", kWatchURL}});
  const std::int64_t named = addItem(clips, json::object(), std::string(kWatchURL));
  // A url that is present ends the search even when it is no video: the article address wins,
  // canonical_url is not tried, and the item stays unmarked.
  const std::int64_t urlWins =
      addItem(clips, {{"url", "https://example.com/article"}, {"canonical_url", kWatchURL}});
  make(Mode::manual);
  for (const std::int64_t id : {canonical, named, urlWins}) select(id);
  EXPECT_EQ(metadataOf(canonical)["source_metadata"]["videoId"], "dQw4w9WgXcQ");
  EXPECT_EQ(metadataOf(named)["isYouTubeVideo"], true);
  EXPECT_FALSE(metadataOf(urlWins).contains("isYouTubeVideo"));
}

TEST_F(YouTubeTranscriptUpgradeTest, ItemsThatNeedNoMarkOrAreNoClipsAreNotWritten) {
  // The first four already carry the mark or segments, at the top level or in source_metadata. The
  // next two give no video address, the folder item belongs to another kind of source, and the
  // last id has no row.
  const std::vector<std::int64_t> untouched = {
      addItem(clips, {{"url", kWatchURL}, {"transcriptMissing", true}}),
      addItem(clips, {{"url", kWatchURL}, {"source_metadata", {{"transcriptMissing", true}}}}),
      addItem(clips, {{"url", kWatchURL}, {"transcriptSegments", json::array({1})}}),
      addItem(clips, {{"url", kWatchURL}, {"source_metadata", {{"transcriptSegments", json::array({1})}}}}),
      addItem(clips, {{"url", "https://example.com/not-a-video"}}),
      addItem(clips, {{"url", "not a url at all"}}, "also not one"),
      addItem(folder, {{"url", kWatchURL}}),
      987654,  // no such item
  };
  const std::int64_t emptySegments =
      addItem(clips, {{"url", kWatchURL}, {"transcriptSegments", json::array()}});
  make(Mode::manual);
  WriteStatementTrace writes(db);
  for (const std::int64_t id : untouched) select(id);
  EXPECT_EQ(metadataWrites(writes), 0u);
  // An empty list of segments is no transcript.
  select(emptySegments);
  EXPECT_EQ(metadataWrites(writes), 1u);
  EXPECT_EQ(metadataOf(emptySegments)["source_metadata"]["transcriptMissing"], true);
}

TEST_F(YouTubeTranscriptUpgradeTest, AnInactiveClipsSourceHasNoTokenAndIsNotWritten) {
  const std::int64_t itemId = addItem(clips, {{"url", kWatchURL}});
  // The item is stored while its source is active; only then is the source switched off, so the
  // inactive source is the one thing that keeps this video clip from being marked.
  db.onWriteQueue(
      [&] { db->executeSQL("UPDATE sources SET is_active = 0 WHERE namespace = 'browser-clips:S'"); });
  make(Mode::manual);
  WriteStatementTrace writes(db);
  select(itemId);
  EXPECT_EQ(metadataWrites(writes), 0u);
}

TEST_F(YouTubeTranscriptUpgradeTest, AFailedWriteIsLoggedOnceAndTheNextSelectionTriesAgain) {
  const std::int64_t itemId = addItem(clips, {{"url", kWatchURL}});
  db.onWriteQueue([&] {
    // ABORT undoes the statement and reports an error, so the row keeps its old metadata. The
    // trigger is created after addItem and reacts only to updates that set metadata_json.
    db->executeSQL(
        "CREATE TRIGGER refuse_metadata BEFORE UPDATE OF metadata_json ON items "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  });
  make(Mode::manual);
  ::testing::internal::CaptureStdout();
  select(itemId);
  const std::string output = ::testing::internal::GetCapturedStdout();
  // Only the part up to the colon is fixed; what follows is the database's own error text.
  EXPECT_NE(
      output.find("YouTube metadata upgrade persistence failed itemId=" + std::to_string(itemId) + ": "),
      std::string::npos)
      << output;
  EXPECT_NE(output.find(".database - "), std::string::npos) << output;
  EXPECT_FALSE(metadataOf(itemId).contains("isYouTubeVideo"));

  db.onWriteQueue([&] { db->executeSQL("DROP TRIGGER refuse_metadata"); });
  // The same item is selected again, so this also shows that the failed attempt gave up its place
  // in the in-flight set; otherwise nothing would start here.
  select(itemId);
  EXPECT_EQ(metadataOf(itemId)["isYouTubeVideo"], true);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
