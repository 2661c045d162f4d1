// The preview's requests on virtual time: placeholders by selection, the debounce that loads only
// the last of quick moves, late results dropped with their folder access given back once, the
// stale overlay after 200 ms for another item only, and the deleted item's placeholder. The
// descriptor step waits a scripted virtual delay; the content step hands out counted accesses.
#include "ui/preview/OriginalPreviewModel.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "sources/SourceChangeNotices.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = OriginalPreviewModel;
using Policy = OriginalPreviewModel::LoadPolicy;

// The model runs on a manual main queue and clock, so time passes just where a test advances it.
// The maps below script the two loading steps per item, and the counters record what those steps
// did.
class OriginalPreviewModelTest : public ::testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // The model is created on the main queue, where all later calls to it are made too. Its services
  // refer to the members declared further down, which the coroutines read when they run.
  OriginalPreviewModelTest() {
    onMain([&] {
      model = std::make_unique<Model>(Model::Services{
          main, clock,
          [this](std::int64_t itemId) -> asio::awaitable<std::optional<OriginalItemDescriptor>> {
            descriptorReads.push_back(itemId);
            // Items without an entry in `delays` take 10 ms. `count` is asked first because
            // `operator[]` would add a zero delay for them.
            co_await clock.sleep(delays.count(itemId) ? delays[itemId] : 10ms);
            // Checked after the wait, so the answer reflects the item's state when the read
            // finishes, not when it starts.
            if (deleted.count(itemId)) co_return std::nullopt;
            OriginalItemDescriptor d;
            d.itemId = itemId;
            d.content = "item " + std::to_string(itemId);
            co_return d;
          },
          [this](OriginalItemDescriptor d) -> asio::awaitable<OriginalLoadedContent> {
            ++opened[d.itemId];
            // The stop callback travels with the access and can run long after this coroutine has
            // ended, so it captures a copy of the id and not the descriptor.
            const std::int64_t id = d.itemId;
            // Opened first, as the secured-URL lookup does before the file is read.
            FolderAccess access(std::filesystem::path("/folder"),
                                [this, id](const std::filesystem::path&) { ++stopped[id]; });
            // The access is already held during this wait. If the result is no longer wanted, its
            // destructor must still reach the stop callback.
            if (resolveDelays.count(id)) co_await clock.sleep(resolveDelays[id]);
            co_return OriginalMarkdownContent{d.content, std::nullopt, std::move(access)};
          },
          center,
          [this](std::int64_t itemId) -> asio::awaitable<std::string> {
            co_await clock.sleep(1ms);
            co_return namespaces.count(itemId) ? namespaces[itemId] : std::string();
          }});
    });
  }
  // The model goes first, on its own queue, and pending coroutines are then run out while the maps
  // and counters they use still exist. Members are destroyed after this body.
  ~OriginalPreviewModelTest() override {
    onMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  void select(std::optional<TimelineSelection> selection) {
    onMain([&] { model->update(selection); });
  }
  const OriginalPreviewPresentation& shown() const { return model->presentation(); }

  std::unique_ptr<Model> model;
  std::map<std::int64_t, std::chrono::milliseconds> delays;
  std::map<std::int64_t, std::chrono::milliseconds> resolveDelays;
  std::set<std::int64_t> deleted;
  // Just item 1 has a namespace; for others the lookup answers with an empty string.
  std::map<std::int64_t, std::string> namespaces{{1, "/notes"}};
  platform::NotificationCenter center;
  std::vector<std::int64_t> descriptorReads;
  std::map<std::int64_t, int> opened;
  std::map<std::int64_t, int> stopped;
};

TEST_F(OriginalPreviewModelTest, PlaceholdersBySelection) {
  // The prompt is there before anything has been selected.
  EXPECT_EQ(shown().placeholderText, Model::kSelectPrompt);
  const auto day = std::chrono::system_clock::time_point{};
  struct Case {
    std::optional<TimelineSelection> selection;
    std::string_view text;
  };
  const Case cases[] = {
      {TimelineSelection::day(day), "Original preview is only available for individual notes."},
      {TimelineSelection::daypart(day, 6, 11), "Original preview is only available for individual notes."},
      {TimelineSelection::tag("x"), "Original preview is only available for individual notes."},
      {TimelineSelection::items({1, 2}), "Multiple items selected."},
      {std::nullopt, "Select an item to see the original content."},
  };
  for (const Case& c : cases) {
    select(c.selection);
    EXPECT_EQ(shown().placeholderText, c.text);
    EXPECT_TRUE(shown().placeholderVisible);
    EXPECT_FALSE(shown().contentVisible);
  }
}

TEST_F(OriginalPreviewModelTest, ItemDeletedBeforeItsLoad) {
  deleted.insert(5);
  select(TimelineSelection::item(5));
  // 10 ms is the default descriptor delay, after which the read answers that the item is gone.
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_EQ(shown().placeholderText, "Unable to load original content.");
  // A missing item must also end the load, or the model would stay busy for good.
  EXPECT_FALSE(model->isItemLoadInFlight());
}

TEST_F(OriginalPreviewModelTest, QuickMovesLoadOnlyTheLastAndDropLateResults) {
  // Time line: 1 is requested at 0 ms, 2 and 3 at 20 ms. 1's descriptor is due at 50 ms, 3's read
  // starts at 95 ms and is done 10 ms later.
  delays[1] = 50ms;
  select(TimelineSelection::item(1));
  // The first selection is read at once: with no load running there is nothing to debounce.
  EXPECT_EQ(descriptorReads, (std::vector<std::int64_t>{1}));
  // While 1 loads, 2 and 3 wait out the debounce, and 3 replaces 2.
  clock.advance(20ms);
  select(TimelineSelection::item(2));
  select(TimelineSelection::item(3));
  EXPECT_TRUE(model->isLoadDebouncing());
  clock.advance(40ms);  // 1's descriptor arrives: dropped, its content never resolved.
  manual.runUntilIdle();
  // `count` rather than `operator[]`, which would insert the entry whose absence is being checked.
  EXPECT_EQ(opened.count(1), 0u);
  clock.advance(35ms);  // 75 ms after 3's request.
  manual.runUntilIdle();
  // 2 never reached the database, because 3 took its place before the debounce ran out.
  EXPECT_EQ(descriptorReads, (std::vector<std::int64_t>{1, 3}));
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_EQ(model->currentItemId(), 3);
  EXPECT_FALSE(model->isItemLoadInFlight());
  EXPECT_TRUE(shown().contentVisible);
}

TEST_F(OriginalPreviewModelTest, SupersededContentGivesBackItsAccessOnce) {
  // The content step of 1 finishes after 2 was requested; its access is stopped, not shown.
  select(TimelineSelection::item(1));
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_EQ(opened[1], 1);
  // The content is on display, so its folder must stay accessible.
  EXPECT_EQ(stopped[1], 0);

  delays[2] = 10ms;
  // The immediate policy skips the debounce, so the reads for 2 and 4 both start at the same
  // virtual time and finish together. Just the newer request may be shown.
  onMain([&] { model->show(2, Policy::immediate); });
  onMain([&] { model->show(4, Policy::immediate); });
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_EQ(model->currentItemId(), 4);
  // 1's access ended when 4 replaced it; 2's descriptor was dropped before any content.
  EXPECT_EQ(stopped[1], 1);
  EXPECT_EQ(opened.count(2), 0u);

  // No time is advanced after this: clearing the selection has to drop the content and its access
  // right away.
  select(std::nullopt);
  EXPECT_EQ(stopped[4], 1);
  EXPECT_FALSE(model->shownContent());
}

TEST_F(OriginalPreviewModelTest, ContentResolvedAfterANewerRequestIsDroppedWithItsAccess) {
  resolveDelays[1] = 50ms;
  select(TimelineSelection::item(1));
  clock.advance(20ms);
  manual.runUntilIdle();
  // The content step of 1 has opened its access and is now waiting, which is the state the next
  // selection has to interrupt.
  ASSERT_EQ(opened[1], 1);
  select(TimelineSelection::item(2));
  // 40 ms is less than the 75 ms debounce, so 2 has not been read yet. The access of 1 must be
  // given back without waiting for its successor.
  clock.advance(40ms);
  manual.runUntilIdle();
  EXPECT_EQ(stopped[1], 1);
  EXPECT_NE(model->currentItemId(), 1);
  clock.advance(100ms);
  manual.runUntilIdle();
  EXPECT_EQ(model->currentItemId(), 2);
  // Checked again after 2 is shown, since replacing the content must not stop the dropped access a
  // second time.
  EXPECT_EQ(stopped[1], 1);
  EXPECT_EQ(descriptorReads, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(OriginalPreviewModelTest, StaleOverlayForASlowLoadOfAnotherItemOnly) {
  select(TimelineSelection::item(1));
  clock.advance(10ms);
  manual.runUntilIdle();
  ASSERT_EQ(model->currentItemId(), 1);

  // Nothing is loading when 2 is selected, so its read starts at once. The steps below add up to
  // this delay: 199 + 1 + 100 = 300 ms.
  delays[2] = 300ms;
  select(TimelineSelection::item(2));
  // One millisecond short of the threshold, so quick loads replace the old content without any
  // dimming.
  clock.advance(199ms);
  manual.runUntilIdle();
  EXPECT_FALSE(shown().staleOverlayVisible);
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_TRUE(shown().staleOverlayVisible);
  EXPECT_EQ(shown().contentOpacity, 0.45);
  // The old item is still visible while another was asked for; enabled buttons would act on the
  // wrong one.
  EXPECT_FALSE(shown().actionControlsEnabled);
  clock.advance(100ms);
  manual.runUntilIdle();
  EXPECT_EQ(model->currentItemId(), 2);
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_TRUE(shown().actionControlsEnabled);

  // The shown item again, slowly: reloaded in place, never dimmed.
  delays[2] = 300ms;
  select(TimelineSelection::item(2));
  clock.advance(300ms);
  manual.runUntilIdle();
  EXPECT_FALSE(shown().staleOverlayVisible);
  // Two accesses were opened for item 2 and one was stopped: the reload released the earlier
  // content's access and holds its own.
  EXPECT_EQ(opened[2], 2);
  EXPECT_EQ(stopped[2], 1);
}

TEST_F(OriginalPreviewModelTest, RefreshAfterMutationOnlyForTheItemStillAskedFor) {
  select(TimelineSelection::item(1));
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_TRUE(model->shouldRefreshDisplayedItemAfterMutation(1));
  EXPECT_FALSE(model->shouldRefreshDisplayedItemAfterMutation(2));
  delays[2] = 50ms;
  select(TimelineSelection::item(2));
  // Item 1 is still on display, but 2 has been asked for. Reloading 1 now would displace the newer
  // request, so the answer follows the request and not the display.
  EXPECT_FALSE(model->shouldRefreshDisplayedItemAfterMutation(1));
}

TEST_F(OriginalPreviewModelTest, MutationNoticesReloadTheShownItemOfTheirSource) {
  select(TimelineSelection::item(1));
  clock.advance(10ms);
  manual.runUntilIdle();
  ASSERT_EQ(descriptorReads.size(), 1u);

  // Builds the notice's payload; the three parameters are the fields that decide whether a reload
  // follows.
  const auto event = [](std::string ns, bool reload, std::int64_t changed) {
    ItemsMutatedEvent e;
    e.sourceNamespace = std::move(ns);
    e.setId = "default";
    e.requiresSnapshotReload = reload;
    e.changedCount = changed;
    return e.userInfo();
  };
  // With nullopt the notice carries an empty `std::any`. The 20 ms cover the namespace lookup (1
  // ms) and the descriptor read (10 ms), so a reload would have been recorded by then.
  const auto post = [&](std::optional<nlohmann::json> userInfo) {
    onMain([&] { center.post(quorvelItemsMutated, userInfo ? std::any(*userInfo) : std::any()); });
    clock.advance(20ms);
    manual.runUntilIdle();
  };
  // Each of these three fails one condition: a foreign namespace, no reload required, nothing
  // changed. None may cause a read.
  post(event("/other", true, 3));
  post(event("/notes", false, 3));
  post(event("/notes", true, 0));
  EXPECT_EQ(descriptorReads.size(), 1u);
  post(event("/notes", true, 2));
  EXPECT_EQ(descriptorReads.size(), 2u);
  EXPECT_FALSE(shown().staleOverlayVisible);
  // A payload that can't be understood reloads to be on the careful side, as it might concern the
  // shown item.
  post(nlohmann::json{{"unexpected", 1}});
  EXPECT_EQ(descriptorReads.size(), 3u);
  EXPECT_EQ(model->currentItemId(), 1);

  // Another item asked for meanwhile: the old one is not reloaded.
  delays[2] = 500ms;
  select(TimelineSelection::item(2));
  // Neither a matching notice nor one without a payload adds a read while 2 is loading: the list
  // ends with the read for 2 itself.
  post(event("/notes", true, 2));
  post(std::nullopt);
  EXPECT_EQ(descriptorReads, (std::vector<std::int64_t>{1, 1, 1, 2}));
}

TEST_F(OriginalPreviewModelTest, ItemsOfInternalSourcesAreNotReloadedByEvents) {
  // The namespace lookup only sees non-internal sources: an internal one answers empty.
  select(TimelineSelection::item(9));
  clock.advance(10ms);
  manual.runUntilIdle();
  // The event names "helpdocs:", while the lookup for item 9 gave an empty string. The two don't
  // match, so the single read is the one from the selection.
  onMain([&] {
    ItemsMutatedEvent e;
    e.sourceNamespace = "helpdocs:";
    e.requiresSnapshotReload = true;
    e.changedCount = 1;
    center.post(quorvelItemsMutated, std::any(e.userInfo()));
  });
  clock.advance(20ms);
  manual.runUntilIdle();
  EXPECT_EQ(descriptorReads, (std::vector<std::int64_t>{9}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
