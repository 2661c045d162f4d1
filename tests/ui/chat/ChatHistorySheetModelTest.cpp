// The history sheet's state over a real adapter: showing reloads the list then the Set name, the
// Set notices, the pills and content for an empty list and a search without matches, the pill
// toggle, opening a session after the short wait, renaming and deleting everything.
#include "ui/chat/ChatHistorySheetModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/sources/SetNotifications.h"
#include "ui/chat/ChatHistoryWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ChatHistoryWorld;
using Pill = ChatHistorySheetModel::ScopePill;
using namespace std::chrono_literals;

// Joins the shared chat history world with a sheet that each test creates when it is ready. The
// sheet is built and used inside runOnMain, and settle() lets the work it queued finish before a
// test looks at the outcome.
class ChatHistorySheetModelTest : public testing::Test, public ChatHistoryWorld {
 protected:
  // The sheet holds on to the world's adapter, so it has to go first. As a plain member it would
  // also be destroyed before the base classes, but on the test's own thread and without draining
  // the work still queued.
  ~ChatHistorySheetModelTest() override {
    runOnMain([&] { sheet.reset(); });
    settle();
  }
  // Callbacks are installed before appeared(), so nothing reported by the first load is missed.
  // Fill the engine's sessions and the sets before calling this, because the initial reload reads
  // them.
  void openSheet() {
    runOnMain([&] {
      sheet = std::make_unique<ChatHistorySheetModel>(*adapter, sheetServices());
      sheet->setOnChange([this] { ++changes; });
      sheet->setOnDismiss([this] { ++dismissals; });
      sheet->appeared();
    });
    settle();
  }
  // Null until a test opens the sheet, and null again after a test resets it.
  std::unique_ptr<ChatHistorySheetModel> sheet;
  int changes = 0;
  // Counts the sheet's requests to be closed; the sheet object itself stays alive.
  int dismissals = 0;
};

TEST(ChatHistorySheetModelNames, SetNameAndConfirmation) {
  // Two sets share the id "A" and the first one wins, giving "Alpha". Set "B" has a blank name, so
  // its id is shown instead.
  const std::vector<SetManager::DataSet> sets = {{"A", "Alpha", {}}, {"B", "  ", {}}, {"A", "Second", {}}};
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName("", sets), "Current Set");
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName(" \n", {}), "Current Set");
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName(" A ", sets), "Alpha");
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName("B", sets), "B");
  // An id without a matching set is shown itself, trimmed. Ids are compared with their case, so
  // "a" does not find "A". Only a blank id gives the "Current Set" text.
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName(" gone ", sets), "gone");
  EXPECT_EQ(ChatHistorySheetModel::resolveCurrentSetName("a", sets), "a");
  EXPECT_EQ(ChatHistorySheetModel::deleteAllAlertMessage("Current Set"),
            "This permanently deletes saved chat sessions in every Set, not only Current Set.");
  EXPECT_EQ(ChatHistorySheetModel::kDeleteAllAlertTitle, "Delete all chat history across all Sets?");
}

TEST_F(ChatHistorySheetModelTest, AnEmptyHistoryOffersOnlyAllAndNoDeleteAll) {
  openSheet();
  runOnMain([&] {
    EXPECT_EQ(sheet->content(), ChatHistorySheetModel::Content::noHistory);
    // The All pill remains with a count of zero and is selected, since no scope is chosen.
    EXPECT_EQ(sheet->scopePills(), (std::vector<Pill>{{std::nullopt, "All", 0, true}}));
    EXPECT_FALSE(sheet->canDeleteAll());
    // With nothing to delete the request is ignored, so the confirmation does not open.
    sheet->requestDeleteAll();
    EXPECT_FALSE(sheet->showingDeleteAllConfirmation());
  });
}

TEST_F(ChatHistorySheetModelTest, ShowingReloadsThenNamesTheSetAndTheNoticesRepeatTheirParts) {
  sets = {{"A", "Alpha", {}}};
  engine->sessions = {record(1, "One")};
  runOnMain([&] {
    sheet = std::make_unique<ChatHistorySheetModel>(*adapter, sheetServices());
    // Until appeared() has loaded the sets, the line shows the fallback name.
    EXPECT_EQ(sheet->setLine(), "Set \u00b7 Current Set");
    sheet->appeared();
  });
  settle();
  EXPECT_EQ(countCalls("listSessions"), 1u);
  EXPECT_EQ(setListings, 1);
  runOnMain([&] {
    EXPECT_EQ(sheet->setLine(), "Set \u00b7 Alpha");
    EXPECT_EQ(sheet->historySessions().size(), 1u);
    EXPECT_EQ(sheet->deleteAllAlertMessage(),
              "This permanently deletes saved chat sessions in every Set, not only Alpha.");
  });

  sets = {{"A", "Renamed", {}}};
  // A change to the sets only refreshes the name: the sets are listed a second time while the
  // session listing stays at one.
  runOnMain([&] { center.post(quorvelDataSetsChanged); });
  settle();
  EXPECT_EQ(countCalls("listSessions"), 1u);
  EXPECT_EQ(setListings, 2);
  runOnMain([&] { EXPECT_EQ(sheet->currentSetName(), "Renamed"); });

  // The id is stored before the notice is posted, because the sheet reads it while handling the
  // notice. No set is called "Z", so the name falls back to the id.
  db.defaults().setString("dataSets.currentSetId", "Z");
  runOnMain([&] { center.post(quorvelCurrentSetChanged); });
  settle();
  // Switching the current set reloads both the sessions and the name, as other sessions may now be
  // the ones to show.
  EXPECT_EQ(countCalls("listSessions"), 2u);
  EXPECT_EQ(setListings, 3);
  runOnMain([&] { EXPECT_EQ(sheet->currentSetName(), "Z"); });

  // Gone with the sheet: no more reloads.
  runOnMain([&] { sheet.reset(); });
  runOnMain([&] { center.post(quorvelCurrentSetChanged); });
  settle();
  EXPECT_EQ(countCalls("listSessions"), 2u);
}

TEST_F(ChatHistorySheetModelTest, PillsCountMatchesAndASearchWithoutMatchesOffersShowAll) {
  // Session 4 has an empty type and therefore belongs to context. For "budget" it counts towards
  // All, giving 3, but gets no pill of its own, so the scope pills add up to only 2.
  engine->sessions = {record(1, "Budget", "all"), record(2, "Budget day", "daypart"),
                      record(3, "Plans", "items"), record(4, "Budget odd", "")};
  openSheet();
  runOnMain([&] {
    sheet->setSearchText("budget");
    EXPECT_EQ(sheet->scopePills(),
              (std::vector<Pill>{{std::nullopt, "All", 3, true},
                                 {ChatHistoryScopeCategory::library, "Library", 1, false},
                                 {ChatHistoryScopeCategory::day, "Day", 1, false}}));
    sheet->selectPill(ChatHistoryScopeCategory::day);
    EXPECT_EQ(sheet->filteredEntries().size(), 1u);
    // Selecting a scope narrows the entries but not the counts; All still shows every match of the
    // search.
    EXPECT_EQ(sheet->scopePills().front().count, 3);
    // Choosing the selected pill again clears the scope, while choosing All with nothing selected
    // changes nothing.
    sheet->selectPill(ChatHistoryScopeCategory::day);
    EXPECT_FALSE(sheet->selectedScope().has_value());
    sheet->selectPill(std::nullopt);
    EXPECT_FALSE(sheet->selectedScope().has_value());

    sheet->selectPill(ChatHistoryScopeCategory::library);
    sheet->setSearchText("nothing like it");
    // The library scope is still selected although its pill has vanished with its last match, so
    // All is shown unselected.
    EXPECT_EQ(sheet->scopePills(), (std::vector<Pill>{{std::nullopt, "All", 0, false}}));
    EXPECT_EQ(sheet->content(), ChatHistorySheetModel::Content::noMatches);
    // Clears the search and the scope together, so neither can keep the list narrowed.
    sheet->showAll();
    EXPECT_EQ(sheet->searchText(), "");
    EXPECT_FALSE(sheet->selectedScope().has_value());
    EXPECT_EQ(sheet->content(), ChatHistorySheetModel::Content::list);

    // Blanks filter nothing, yet the clear button depends on the untrimmed text and is offered.
    sheet->setSearchText("  ");
    EXPECT_TRUE(sheet->showsClearSearch());
  });
}

TEST_F(ChatHistorySheetModelTest, OpeningWaitsOnTheClockAndAllowsOneLoadAtATime) {
  engine->sessions = {record(storedSessionId, "Stored"), record(987654, "Gone")};
  engine->loadedSession = {{}, record(storedSessionId, "Stored")};
  openSheet();
  std::vector<ChatViewAdapter::HistoryEntry> entries;
  runOnMain([&] { entries = sheet->historySessions(); });
  ASSERT_EQ(entries.size(), 2u);
  // The two sessions are told apart by id, so the test does not rely on the order of the list.
  const auto& stored = entries[0].id == storedSessionId ? entries[0] : entries[1];
  const auto& gone = entries[0].id == storedSessionId ? entries[1] : entries[0];

  // A session no longer in the database: the sheet stays open and rows are usable again.
  runOnMain([&] {
    sheet->activate(gone);
    EXPECT_EQ(sheet->loadingEntryId(), gone.id);
    // Ignored while another entry is loading; the first choice stays in place.
    sheet->activate(stored);
    EXPECT_EQ(sheet->loadingEntryId(), gone.id);
  });
  settle();
  // The wait lasts 80 ms on the test clock: after 79 ms the entry is still loading, and the last
  // millisecond lets the load go ahead.
  clock.advance(79ms);
  runOnMain([&] { EXPECT_EQ(sheet->loadingEntryId(), gone.id); });
  clock.advance(1ms);
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !sheet->loadingEntryId().has_value(); }));
  EXPECT_EQ(dismissals, 0);
  // The activation refused earlier was dropped and not queued, so the stored session was never
  // loaded.
  EXPECT_EQ(countCalls("loadSession " + std::to_string(stored.id)), 0u);

  // The same steps with a session that exists end in one dismissal.
  runOnMain([&] { sheet->activate(stored); });
  settle();
  clock.advance(80ms);
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !sheet->loadingEntryId().has_value(); }));
  EXPECT_EQ(dismissals, 1);
}

TEST_F(ChatHistorySheetModelTest, RenameClosesAfterTheRenameAndReloadAndCancelAtOnce) {
  engine->sessions = {record(7, "Old")};
  openSheet();
  testing_support::Gate gate;
  // Holds the engine's rename until the gate opens, which makes the state in between observable.
  engine->renameGate = &gate;
  runOnMain([&] {
    const auto entry = sheet->historySessions().front();
    EXPECT_EQ(ChatHistoryRowPresentation::initialRenameTitle(entry), "Old");
    sheet->beginRename(entry);
    ASSERT_TRUE(sheet->sessionBeingRenamed().has_value());
    sheet->saveRename(" New ");
  });
  settle();
  // The rename stays open while the engine is still busy.
  runOnMain([&] { EXPECT_TRUE(sheet->sessionBeingRenamed().has_value()); });
  // Taken while the rename is held back, so the one further listing can only come from the reload
  // that follows it.
  const std::size_t listingsBefore = countCalls("listSessions");
  gate.open();
  settle();
  // The engine receives the title trimmed, "New" and not " New ".
  EXPECT_EQ(countCalls("renameSession 7 New"), 1u);
  EXPECT_EQ(countCalls("listSessions"), listingsBefore + 1);
  runOnMain([&] {
    EXPECT_FALSE(sheet->sessionBeingRenamed().has_value());
    sheet->beginRename(sheet->historySessions().front());
    sheet->cancelRename();
    EXPECT_FALSE(sheet->sessionBeingRenamed().has_value());
  });
}

TEST_F(ChatHistorySheetModelTest, PinDeleteAndDeleteAllGoThroughTheAdapter) {
  // Session 3 starts out pinned and session 4 does not, so toggling sends false for the first and
  // true for the second.
  engine->sessions = {record(3, "Three", "all", 1'700'000'000, 1'700'000'100), record(4, "Four")};
  openSheet();
  runOnMain([&] {
    // A copy of the list, so the loop does not depend on what the toggles do to the sheet's own
    // entries.
    const auto entries = sheet->historySessions();
    for (const auto& entry : entries) sheet->togglePin(entry);
    sheet->deleteEntry(entries.back());
    sheet->requestDeleteAll();
    EXPECT_TRUE(sheet->showingDeleteAllConfirmation());
    // Emptied before confirming, so that the reload after the deletion finds no sessions.
    engine->sessions.clear();
    sheet->confirmDeleteAll();
    // The confirmation closes at once, without waiting for the deletion.
    EXPECT_FALSE(sheet->showingDeleteAllConfirmation());
  });
  settle();
  EXPECT_EQ(countCalls("setSessionPinned 3 false"), 1u);
  EXPECT_EQ(countCalls("setSessionPinned 4 true"), 1u);
  EXPECT_EQ(countCalls("deleteAllSessions"), 1u);
  runOnMain([&] { EXPECT_EQ(sheet->content(), ChatHistorySheetModel::Content::noHistory); });
  EXPECT_EQ(dismissals, 0);
}

TEST_F(ChatHistorySheetModelTest, DeleteAllInOneSetRemovesTheSessionsOfEverySet) {
  db.onWriteQueue([&] {
    db->executeSQLThrowing("INSERT INTO sets (id, name, created_at) VALUES ('B', 'Beta', 20)", "t");
  });
  // Counts the sessions of one set by making it the current set, and leaves it current afterwards.
  // The order of the calls therefore matters.
  auto countIn = [&](const std::string& setId) {
    db.defaults().setString("dataSets.currentSetId", setId);
    auto counting = db->knowledge().chat().countChatSessionsAsync();
    return testing_support::awaitResult(std::move(counting));
  };
  // Must come before the creation, because a new session belongs to the set that is current at
  // that moment.
  db.defaults().setString("dataSets.currentSetId", "B");
  auto creating = db->knowledge().chat().createChatSession({}, "model-1", {}, {}, {}, "all", "{}");
  const std::optional<std::int64_t> inB = testing_support::awaitResult(std::move(creating));
  ASSERT_TRUE(inB.has_value());
  // Listed sessions have a message.
  for (const std::int64_t id : {*inB, storedSessionId}) {
    auto appending = db->knowledge().chat().appendChatMessage(id, "user", "hello", "", "[]");
    ASSERT_TRUE(testing_support::awaitResult(std::move(appending)));
  }
  ASSERT_EQ(countIn("B"), 1);
  // Counting A last also leaves A current, so the sheet opens there and lists one of the two
  // sessions.
  ASSERT_EQ(countIn("A"), 1);
  // From here the engine works on the real chat store, so the deletion reaches the database rows.
  engine->store = &db->knowledge().chat();
  openSheet();
  // The store's reads run on the database's own queue.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !sheet->historySessions().empty(); }));
  runOnMain([&] {
    ASSERT_EQ(sheet->historySessions().size(), 1u);
    sheet->requestDeleteAll();
    sheet->confirmDeleteAll();
  });
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return sheet->historySessions().empty(); }));
  // The empty sheet only proves that A is cleared; counting each set shows that B, which was not
  // on display, lost its session too.
  EXPECT_EQ(countIn("A"), 0);
  EXPECT_EQ(countIn("B"), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
