// The Sources pane's model headless, over a real database with two Sets and the real Set manager:
// what a reload draws, which reload wins, the busy rules of a removal and a Set deletion, the
// add-flow requests and their triggers, and the Set card's commands with their alerts.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetNotifications.h"
#include "ui/sources/SourcesPaneModel.h"
#include "ui/sources/SourcesPaneWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Stands in for the pane's view. It keeps the latest state of each part the model draws, and
// answers dialogs at once from what the test has prepared.
struct RecordingSurface : SourcesPaneSurface {
  void showSections(const SourcesPaneSections& shown) override {
    sections = shown;
    ++sectionDraws;
  }
  void showSetCard(const SourcesPaneSetCard& shown) override {
    card = shown;
    // The selection follows the card whenever it is drawn, so a test that wants another Set chosen
    // must write selected after the drawing is done. A negative index means that nothing is
    // selected.
    selected =
        shown.selectedIndex >= 0 ? std::optional(shown.items[shown.selectedIndex].setId) : std::nullopt;
  }
  void showControls(const SourcesPaneControls& shown) override { controls = shown; }
  std::optional<std::string> selectedSetId() const override { return selected; }
  bool isInWindow() const override { return inWindow; }
  void presentCreateSetDialog(const CreateSetDialogRequest& request,
                              std::function<void(std::optional<CreateSetDialogInput>)> onDone) override {
    createRequests.push_back(request);
    std::optional<CreateSetDialogInput> answer;
    if (!createAnswers.empty()) {
      answer = createAnswers.front();
      // Taken off the queue before onDone runs, so that a dialog opened again from there finds the
      // next answer and not the same one.
      createAnswers.pop_front();
    }
    onDone(answer);
  }
  void presentRenameSetDialog(const std::string& setName,
                              std::function<void(std::optional<std::string>)> onDone) override {
    renameRequests.push_back(setName);
    // The answer is not used up: it serves later dialogs too until the test changes it. No value
    // stands for Cancel, which is different from an empty name.
    onDone(renameAnswer);
  }

  // The sections as lines: "# title", the Safari line, then each row's name or the kind's caption.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    if (sections.emptySetCaption) found.push_back(*sections.emptySetCaption);
    for (const SourcesPaneSection& section : sections.sections) {
      found.push_back("# " + section.title);
      if (section.safariStatusLine) found.push_back(*section.safariStatusLine);
      if (section.rows.empty()) found.push_back(section.emptyCaption);
      for (const SourcesPaneRow& row : section.rows) found.push_back(row.source.displayName);
    }
    return found;
  }
  // Finds the first row with that name, or null. The pointer goes into sections and is no longer
  // valid once the next draw replaces them, so tests ask again after draining the queue.
  const SourcesPaneRow* row(const std::string& displayName) const {
    for (const SourcesPaneSection& section : sections.sections)
      for (const SourcesPaneRow& candidate : section.rows)
        if (candidate.source.displayName == displayName) return &candidate;
    return nullptr;
  }

  SourcesPaneSections sections;
  // Counts the reloads that reached the screen, while the model's reloadGeneration() counts those
  // asked for. The gap between the two shows how many were overtaken.
  int sectionDraws = 0;
  SourcesPaneSetCard card;
  SourcesPaneControls controls;
  std::optional<std::string> selected;
  bool inWindow = true;
  std::vector<CreateSetDialogRequest> createRequests;
  // Each dialog takes the next answer; none left: Cancel.
  std::deque<CreateSetDialogInput> createAnswers;
  std::vector<std::string> renameRequests;
  std::optional<std::string> renameAnswer;
};

class SourcesPaneModelTest : public testing::Test, protected testing_support::SourcesPaneWorld {
 protected:
  void open(const std::string& currentSetId = "s1") {
    // Stored before the model is made, since its first reload reads which Set is current. Opening
    // again in the same test replaces the earlier model with a fresh one.
    db.defaults().setString(SetManager::kCurrentSetIdKey, currentSetId);
    model = SourcesPaneModel::create(services, surface);
    model->viewDidLoad();
    manual.runUntilIdle();
  }
  void requestFlow(const std::string& flow) {
    // Goes through the notification centre, as a request from elsewhere in the app would, and not
    // through a direct call on the model.
    center.post(quorvelSourcesBeginAddFlow, nlohmann::json{{"flow", flow}});
    manual.runUntilIdle();
  }
  std::vector<std::pair<std::string, std::string>> shownTexts() const {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const Alert& alert : alerts.shown) texts.emplace_back(alert.title, alert.message);
    return texts;
  }

  // Declared before the model, so it is destroyed after it and outlives the model's use of it.
  RecordingSurface surface;
  std::shared_ptr<SourcesPaneModel> model;
};

TEST_F(SourcesPaneModelTest, AnEmptySetShowsOnlyItsCaptionWithBothBulkButtonsOff) {
  // Adds a third Set without sources beside the two that the world already holds.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('s3', 'Empty', 30)");
  open("s3");
  EXPECT_EQ(
      surface.lines(),
      std::vector<std::string>{"No sources in this Set yet. Add one above to start filling your timeline."});
  // With no source in the Set there is nothing to select or to deselect, so neither button has any
  // use.
  EXPECT_FALSE(surface.controls.selectAllEnabled);
  EXPECT_FALSE(surface.controls.deselectAllEnabled);
}

TEST_F(SourcesPaneModelTest, OnlyFolderSourcesStillShowAllFiveSectionsInOrder) {
  open("s2");
  // One source is enough to bring up all the sections, the empty ones with their captions. A Set
  // without a single source shows just one caption instead.
  EXPECT_EQ(surface.lines(),
            (std::vector<std::string>{"# Obsidian", "No obsidian added.", "# Folders", "Notes", "# Browser",
                                      "Safari Extension: Status unavailable", "No browser added.", "# Mail",
                                      "No mail added.", "# Feedbin", "No feedbin added."}));
}

TEST_F(SourcesPaneModelTest, RowsKeepTheReadOrderAndTakeTheirKindFromTypeAndConfiguration) {
  // A folder whose namespace starts with the demo prefix is still a plain row, but offers no
  // reauthorizing, unlike the ordinary folder Zeta.
  addSource("folder", std::string(PublicDemoManager::kFolderNamespacePrefix) + "s1", "s1", "Demo Folder");
  // Has the type of a Mail source but gets no configuration here, so its row falls back to the
  // plain kind without a range popup.
  addSource("mail", "mail:V10/Broken", "s1", "Mail - Broken");
  open("s1");
  // "Zeta" stands before "alpha" because capitals come first in the order the rows are read.
  // Sorting them again without regard to case would break this.
  EXPECT_EQ(surface.lines(), (std::vector<std::string>{
                                 "# Obsidian", "Vault", "# Folders", "Demo Folder", "Zeta", "alpha",
                                 "# Browser", "Safari Extension: Status unavailable", "Browser Clips",
                                 "# Mail", "Mail - Broken", "Mail - Work Mail", "# Feedbin", "Feedbin"}));
  struct Expected {
    std::string name;
    SourcesPaneRow::Kind kind;
    bool reauthorize;
  };
  for (const Expected& expected : std::vector<Expected>{
           {"Vault", SourcesPaneRow::Kind::plain, true},
           {"Zeta", SourcesPaneRow::Kind::plain, true},
           {"Demo Folder", SourcesPaneRow::Kind::plain, false},
           {"Browser Clips", SourcesPaneRow::Kind::plain, false},
           {"Mail - Broken", SourcesPaneRow::Kind::plain, false},
           {"Mail - Work Mail", SourcesPaneRow::Kind::mail, false},
           {"Feedbin", SourcesPaneRow::Kind::feedbin, false},
       }) {
    const SourcesPaneRow* row = surface.row(expected.name);
    ASSERT_NE(row, nullptr) << expected.name;
    EXPECT_EQ(row->kind, expected.kind) << expected.name;
    EXPECT_EQ(row->showsReauthorize, expected.reauthorize) << expected.name;
  }
  // The configuration is present on rows of the mail and feedbin kinds, which is why it can be
  // read here without a check.
  EXPECT_EQ(surface.row("Mail - Work Mail")->mailConfig->dateRange, MailDateRange::last3Months);
  EXPECT_EQ(surface.row("Feedbin")->feedbinConfig->refreshInterval, FeedbinRefreshInterval::daily);
}

TEST_F(SourcesPaneModelTest, TheStoredCurrentSetIsTrimmedAndAnUnknownOneFallsBackToTheFirstSet) {
  struct Case {
    std::string stored;
    std::string resolved;
    int selectedIndex;
  };
  // " s2 " is trimmed and found as the second Set, index 1. An unknown id and an empty one both
  // end at the first Set, index 0.
  for (const Case& test : std::vector<Case>{{" s2 ", "s2", 1}, {"gone", "s1", 0}, {"", "s1", 0}}) {
    // Clears what the last pass drew, so the checks below cannot pass on old values.
    surface = RecordingSurface{};
    open(test.stored);
    EXPECT_EQ(model->currentSetId(), test.resolved) << test.stored;
    EXPECT_EQ(surface.card.selectedIndex, test.selectedIndex) << test.stored;
    ASSERT_EQ(surface.card.items.size(), 2u);
    EXPECT_EQ(surface.card.items[0].title, "Main");
    EXPECT_EQ(surface.card.items[1].setId, "s2");
    // The pane never writes the stored current Set.
    EXPECT_EQ(db.defaults().string(SetManager::kCurrentSetIdKey), test.stored);
  }
}

TEST_F(SourcesPaneModelTest, BulkButtonsFollowTheCoordinatorsActiveSources) {
  struct Case {
    std::vector<std::string> active;
    bool selectAll;
    bool deselectAll;
  };
  for (const Case& test : std::vector<Case>{{{"/home/u/Notes"}, false, true}, {{}, true, false}}) {
    // Set before the pane opens, because the reload asks the coordinator which namespaces are
    // active. A row counts as active if its namespace is among them.
    coordinator.namespaces = test.active;
    surface = RecordingSurface{};
    open("s2");
    EXPECT_EQ(surface.controls.selectAllEnabled, test.selectAll);
    EXPECT_EQ(surface.controls.deselectAllEnabled, test.deselectAll);
    EXPECT_EQ(surface.row("Notes")->isActive, !test.active.empty());
  }
  // Works on the model of the last pass, which shows s2 with nothing active.
  model->selectAllSources();
  manual.runUntilIdle();
  model->deselectAllSources();
  manual.runUntilIdle();
  ASSERT_EQ(coordinator.replacements.size(), 2u);
  // Both commands replace the whole list of active sources: selecting all passes the namespaces of
  // the Set shown, deselecting all passes an empty list.
  EXPECT_EQ(coordinator.replacements[0], namespacesOf("s2"));
  EXPECT_TRUE(coordinator.replacements[1].empty());
}

TEST_F(SourcesPaneModelTest, OpeningAppliesOnlyTheLastOfItsReloadsAndBackToBackReloadsOnlyTheSecond) {
  open("s1");
  // Two from the coordinator's registration, one of its own.
  EXPECT_EQ(model->reloadGeneration(), 3u);
  // Three reloads were asked for but one was drawn: a result is applied only if no newer reload
  // has been started since.
  EXPECT_EQ(surface.sectionDraws, 1);
  model->reload();
  // The stored Set changes between the two calls. If the first reload were applied as well, there
  // would be three draws in all and not two.
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s2");
  model->reload();
  manual.runUntilIdle();
  EXPECT_EQ(surface.sectionDraws, 2);
  EXPECT_EQ(model->currentSetId(), "s2");
}

TEST_F(SourcesPaneModelTest, TheNoticesAndTheSetUpSheetsReloadThePane) {
  open("s1");
  const std::uint64_t before = model->reloadGeneration();
  center.post(quorvelDataSetsChanged);
  center.post(quorvelCurrentSetChanged);
  center.post(quorvelFeedbinConfigUpdated);
  // A failed sync, whose source's configuration holds what its row says by then.
  center.post(quorvelFeedbinSyncFailed);
  // An index run that recorded the Mail row's sync time.
  center.post(quorvelSourceIndexingEnded, nlohmann::json{{"namespace", "mail:work"}});
  manual.runUntilIdle();
  // Five notices give five reloads, yet they are drained together, so the last of them is the one
  // that draws.
  EXPECT_EQ(model->reloadGeneration(), before + 5);
  model->performSourceLaunchAction(SourceLaunchAction::mail, "settings_sources");
  model->performSourceLaunchAction(SourceLaunchAction::feedbin, "settings_sources");
  manual.runUntilIdle();
  // The set-up flows are made when first needed and then kept, so the Mail and Feedbin actions
  // share one object.
  EXPECT_EQ(launchFlowsMade, 1);
  ASSERT_TRUE(setupFinished);
  // The callback the flows were given for a finished set-up. Calling it by hand stands for a sheet
  // that has added its source.
  setupFinished();
  manual.runUntilIdle();
  EXPECT_EQ(model->reloadGeneration(), before + 6);
  // One draw from opening, one for the five notices together and one after the finished set-up.
  EXPECT_EQ(surface.sectionDraws, 3);
}

// A folder that is not there: its row says so while the coordinator has the notice, and the pane
// draws again when the notices change.
TEST_F(SourcesPaneModelTest, AFolderRowShowsTheCoordinatorsNoticeOfItsFolderAndFollowsIt) {
  // Notices are looked up by the source's namespace, so Zeta, whose folder has no entry, shows
  // none.
  coordinator.folderNotices["/home/u/Vault"] = "Folder not found. Its items are kept until it is back.";
  open("s1");
  EXPECT_EQ(surface.row("Vault")->folderNotice, "Folder not found. Its items are kept until it is back.");
  EXPECT_EQ(surface.row("Zeta")->folderNotice, std::nullopt);

  const std::uint64_t before = model->reloadGeneration();
  coordinator.folderNotices.erase("/home/u/Vault");
  // The coordinator's fake holds its observers weakly, so each has to be locked first and one that
  // has gone is passed over.
  for (const auto& weak : coordinator.observers) {
    if (const auto observer = weak.lock()) observer->sourcesCoordinatorFolderNoticesDidChange();
  }
  manual.runUntilIdle();
  EXPECT_EQ(model->reloadGeneration(), before + 1);
  EXPECT_EQ(surface.row("Vault")->folderNotice, std::nullopt);
}

TEST_F(SourcesPaneModelTest, RemovingASourceLocksThePaneUntilItEnds) {
  open("s2");
  testing_support::Gate removal;
  // The removal stays unfinished until the gate opens. The lambda refers to the local gate, so the
  // gate must be opened and the queue drained before the test ends.
  coordinator.onRemoveSource = [&](const SourceStore::SourceInfo&) { return removal.wait(); };
  // Kept as a copy, because the same source is confirmed for removal a second time further down.
  const SourceStore::SourceInfo notes = *source("/home/u/Notes");
  model->confirmAndRemoveSource(notes);
  manual.runUntilIdle();
  EXPECT_EQ(shownTexts(), (std::vector<std::pair<std::string, std::string>>{
                              {"Remove Source \u201cNotes\u201d?",
                               "This permanently removes this source and deletes its indexed items from this "
                               "Set. This cannot be undone."}}));
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Remove", "Cancel"}));
  EXPECT_TRUE(model->isBusy());
  EXPECT_TRUE(surface.row("Notes")->isRemoving);
  // A reference, not a copy: it shows whatever was drawn last. The checks on it have to stand
  // before the gate opens.
  const SourcesPaneControls& locked = surface.controls;
  EXPECT_FALSE(locked.launchersEnabled);
  EXPECT_FALSE(locked.createSetEnabled);
  EXPECT_FALSE(locked.addDemoSetEnabled);
  EXPECT_FALSE(locked.selectAllEnabled);
  EXPECT_FALSE(locked.deselectAllEnabled);
  EXPECT_FALSE(locked.rowControlsEnabled);
  // The Set rules alone decide these.
  EXPECT_TRUE(locked.setPopupEnabled);
  EXPECT_TRUE(locked.renameSetEnabled);
  EXPECT_TRUE(locked.deleteSetEnabled);

  // Launch actions are ignored meanwhile; a second confirmation of the same source does nothing.
  model->performSourceLaunchAction(SourceLaunchAction::folder, "settings_sources");
  // The question is asked and answered once more, but the removal is not started again because one
  // is already running for this source.
  model->confirmAndRemoveSource(notes);
  manual.runUntilIdle();
  EXPECT_EQ(coordinator.folderPickers, 0);
  EXPECT_EQ(coordinator.removals.size(), 1u);

  removal.open();
  manual.runUntilIdle();
  EXPECT_FALSE(model->isBusy());
  EXPECT_TRUE(surface.controls.launchersEnabled);
  EXPECT_TRUE(surface.controls.rowControlsEnabled);
  // The two alerts are the two confirmations; a removal that succeeds adds none of its own.
  EXPECT_EQ(alerts.shown.size(), 2u);
}

// A Set of two sources whose chats record both in their scope: one about a note of each, one over
// the whole library, and one over the library whose answer drew on a note of the first alone. The
// confirmation of a removal names the one chat that goes with the source.
TEST_F(SourcesPaneModelTest, TheRemovalConfirmationNamesTheChatsThatGoWithTheSource) {
  const std::int64_t notes = source("/home/u/Notes")->id;
  const std::int64_t vault = addSource("obsidian", "/home/u/WorkVault", "s2", "Work Vault");
  // A JSON array of both source ids inside SQL quotes, for example '[3,8]'. All four chats share
  // it, so the scope alone cannot decide which of them goes.
  const std::string scope = "'[" + std::to_string(notes) + "," + std::to_string(vault) + "]'";
  // Chat 91 is about an item of the source being removed, and 92 about an item of the other
  // source. Chat 94 drew on the same item as 91, but its context is the whole library, so it
  // stays, as does 93.
  exec("INSERT INTO items (id, source_id, item_id, display_name) VALUES (9101, " + std::to_string(notes) +
       ", 'a.md', 'a'), (9201, " + std::to_string(vault) +
       ", 'b.md', 'b');"
       "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, title, model_id, "
       "context_item_ids, context_type, context_metadata) VALUES (91, 's2', " +
       scope + ", 'sig', 'Trip notes', 'm', '[9101]', 'item', '{\"itemId\":9101}'), (92, 's2', " + scope +
       ", 'sig', '', 'm', '[9201]', 'item', '{\"itemId\":9201}'), (93, 's2', " + scope +
       ", 'sig', '', 'm', '[]', 'all', '{}'), (94, 's2', " + scope +
       ", 'sig', 'Week', 'm', '[9101]', 'all', '{}')");
  open("s2");
  model->confirmAndRemoveSource(*source("/home/u/Notes"));
  manual.runUntilIdle();
  ASSERT_FALSE(alerts.shown.empty());
  EXPECT_EQ(alerts.shown[0].message,
            "This permanently removes this source and deletes its indexed items from this Set, and the chat "
            "that belongs to it: \u201cTrip notes\u201d. Other chats stay. This cannot be undone.");

  // Many chats: the newest few by their titles or first questions, and how many more.
  std::vector<SourceStore::ChatRemovedWithSource> chats;
  // The second chat has no title and is named by its first question.
  for (int i = 1; i <= 7; ++i)
    chats.push_back({i, i == 2 ? "" : "Chat " + std::to_string(i), "First question"});
  // The spaces around the title are cut off first, then the 70 letters are shortened to 60 and an
  // ellipsis. Counting the spaces would leave fewer letters.
  chats[2].title = "  " + std::string(70, 'x') + " ";
  // With neither a title nor a question, the chat is listed as "(No title)".
  chats[3] = {4, "", ""};
  // Five of the seven chats are named and the other two are counted, so the total in the sentence
  // still agrees with the list.
  EXPECT_EQ(
      SourcesPaneModel::removeSourceInformative(chats),
      "This permanently removes this source and deletes its indexed items from this Set, and the 7 chats "
      "that belong to it: \u201cChat 1\u201d, \u201cFirst question\u201d, \u201c" +
          std::string(60, 'x') +
          "\u2026\u201d, \u201c(No title)\u201d, \u201cChat 5\u201d and 2 more. Other chats stay. This "
          "cannot be undone.");
  // Two chats are joined by "and" alone, without a comma or a count of more.
  chats.resize(2);
  EXPECT_EQ(
      SourcesPaneModel::removeSourceInformative(chats),
      "This permanently removes this source and deletes its indexed items from this Set, and the 2 chats "
      "that belong to it: \u201cChat 1\u201d and \u201cFirst question\u201d. Other chats stay. This "
      "cannot be undone.");
  // With no chats to lose, the text is the plain constant, without the sentence about other chats
  // staying.
  EXPECT_EQ(SourcesPaneModel::removeSourceInformative({}), SourcesPaneModel::kRemoveSourceInformative);
}

TEST_F(SourcesPaneModelTest, AFailedRemovalIsShownThenThePaneUnlocksAndReloads) {
  open("s2");
  // The fake reports this text as the reason for the failure, and the alert passes it on
  // unchanged.
  coordinator.removalFailure = "The source could not be stopped.";
  model->confirmAndRemoveSource(*source("/home/u/Notes"));
  manual.runUntilIdle();
  // The confirmation comes first and the failure second, so the alert to look at is at index 1.
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Could not remove Source");
  EXPECT_EQ(alerts.shown[1].message, "The source could not be stopped.");
  EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(model->isBusy());
  EXPECT_FALSE(surface.row("Notes")->isRemoving);
}

TEST_F(SourcesPaneModelTest, ARequestedFlowWaitsForTheEndOfBusyAndThenForTheNextShow) {
  open("s2");
  testing_support::Gate removal;
  coordinator.onRemoveSource = [&](const SourceStore::SourceInfo&) { return removal.wait(); };
  model->confirmAndRemoveSource(*source("/home/u/Notes"));
  manual.runUntilIdle();
  // Arrives while a source is being removed, so the flow is remembered and not started.
  requestFlow("mail");
  EXPECT_EQ(model->pendingAddFlow(), SourceLaunchAction::mail);
  removal.open();
  manual.runUntilIdle();
  // The end of the removal does not start the flow by itself; it stays pending until the pane is
  // shown again.
  EXPECT_TRUE(flowCalls.empty());
  EXPECT_EQ(model->pendingAddFlow(), SourceLaunchAction::mail);
  model->viewDidAppear();
  EXPECT_EQ(flowCalls, std::vector<std::string>{"mail"});
  // Cleared when the flow starts, or each later showing of the pane would start it again.
  EXPECT_FALSE(model->pendingAddFlow());

  // A name that is no action is ignored; a pane in no window keeps the flow.
  requestFlow("Mail");
  EXPECT_FALSE(model->pendingAddFlow());
  surface.inWindow = false;
  requestFlow("folder");
  EXPECT_EQ(model->pendingAddFlow(), SourceLaunchAction::folder);
  EXPECT_EQ(coordinator.folderPickers, 0);
  surface.inWindow = true;
  // Showing the pane again starts the kept flow, but only now that the surface reports being in a
  // window.
  model->viewDidAppear();
  EXPECT_EQ(coordinator.folderPickers, 1);
}

TEST_F(SourcesPaneModelTest, EachLaunchActionStartsItsFlowWithItsTrigger) {
  open("s2");
  struct Case {
    SourceLaunchAction action;
    bool pending;
    std::string call;
  };
  // The same action carries a different trigger when it was requested from outside: Safari gives
  // "settings_sources" from the tile and "settings_sources_pending" from a request. Chrome adds
  // its own name at the end of either.
  for (const Case& test : std::vector<Case>{
           {SourceLaunchAction::chrome, false, "chrome settings_sources_chrome"},
           {SourceLaunchAction::chrome, true, "chrome settings_sources_pending_chrome"},
           {SourceLaunchAction::safari, false, "safari settings_sources"},
           {SourceLaunchAction::safari, true, "safari settings_sources_pending"},
           {SourceLaunchAction::feedbin, false, "feedbin"},
       }) {
    flowCalls.clear();
    if (test.pending) {
      // The pane is in a window and not busy, so the request starts its flow at once instead of
      // staying pending.
      requestFlow(std::string(rawValue(test.action)));
    } else {
      model->performSourceLaunchAction(test.action, SourcesPaneModel::kTileTrigger);
      manual.runUntilIdle();
    }
    EXPECT_EQ(flowCalls, std::vector<std::string>{test.call});
  }
  // The vault picker belongs to the coordinator, so this action is counted there and leaves no
  // entry in flowCalls.
  model->performSourceLaunchAction(SourceLaunchAction::obsidian, SourcesPaneModel::kTileTrigger);
  EXPECT_EQ(coordinator.vaultPickers, 1);
}

TEST_F(SourcesPaneModelTest, RowCallbacksGoToTheCoordinator) {
  open("s1");
  const SourceStore::SourceInfo vault = *source("/home/u/Vault");
  // The row callbacks down to the date range reach the coordinator within the call, so they are
  // checked without draining the queue.
  model->toggleSource(vault, false);
  ASSERT_EQ(coordinator.activations.size(), 1u);
  EXPECT_EQ(coordinator.activations[0].first, vault.identity());
  EXPECT_FALSE(coordinator.activations[0].second);
  model->updateFeedbinRefreshInterval("feedbin:reader@example.com", FeedbinRefreshInterval::manual);
  model->updateMailDateRange("mail:V10/Account", MailDateRange::lastYear);
  EXPECT_EQ(coordinator.intervalUpdates.size(), 1u);
  EXPECT_EQ(coordinator.dateRangeUpdates.size(), 1u);
  // Read before the two queued commands. Reauthorizing and refreshing each end in one reload,
  // which makes the difference of 2 below.
  const std::uint64_t before = model->reloadGeneration();
  model->reauthorizeSource(vault);
  model->refreshFeedbinSource("feedbin:reader@example.com");
  manual.runUntilIdle();
  EXPECT_EQ(coordinator.reauthorizations, std::vector<SourceStore::SourceInfo>{vault});
  EXPECT_EQ(coordinator.feedbinRefreshes, std::vector<std::string>{"feedbin:reader@example.com"});
  EXPECT_EQ(model->reloadGeneration(), before + 2);
}

TEST_F(SourcesPaneModelTest, TheSetButtonsFollowHowManySetsThereAre) {
  struct Case {
    std::string sql;
    bool popup;
    bool rename;
    bool remove;
  };
  // The statements build on each other, as the database is kept between the passes: two Sets, then
  // one, then none. The last remaining Set can be renamed but not deleted.
  for (const Case& test : std::vector<Case>{{"SELECT 1", true, true, true},
                                            {"DELETE FROM sets WHERE id = 's2'", true, true, false},
                                            {"DELETE FROM sets", false, false, false}}) {
    exec(test.sql);
    surface = RecordingSurface{};
    open("s1");
    EXPECT_EQ(surface.controls.setPopupEnabled, test.popup) << test.sql;
    EXPECT_EQ(surface.controls.renameSetEnabled, test.rename) << test.sql;
    EXPECT_EQ(surface.controls.deleteSetEnabled, test.remove) << test.sql;
  }
}

TEST_F(SourcesPaneModelTest, ChoosingASetSwitchesToItUnlessItIsCurrent) {
  open("s1");
  // The card has s1 selected and s1 is current, so there is nothing to switch.
  model->setSelectionChanged();
  manual.runUntilIdle();
  EXPECT_EQ(db.defaults().string(SetManager::kCurrentSetIdKey), "s1");
  // Written after the drawing is done, since showSetCard() sets the selection back to the card's
  // own.
  surface.selected = "s2";
  model->setSelectionChanged();
  manual.runUntilIdle();
  EXPECT_EQ(db.defaults().string(SetManager::kCurrentSetIdKey), "s2");
  EXPECT_EQ(model->currentSetId(), "s2");
  EXPECT_EQ(surface.card.selectedIndex, 1);
}

TEST_F(SourcesPaneModelTest, CreatingRefusesABlankNameAndAMissingKeyShowingTheDialogAgain) {
  open("s1");
  // Each answer is a name, a language code and a key. The first fails on its blank name before the
  // key is looked at, and the second on a key made of spaces.
  surface.createAnswers = {{"   ", "de", ""}, {"Research", "de", "  "}};
  model->createSet();
  manual.runUntilIdle();
  EXPECT_EQ(shownTexts(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Set name required", "Please enter a name for this Set."},
                {"OpenRouter API key required", "Enter an OpenRouter API key to create an Online Set."}}));
  // The first dialog and one more after each refusal. No answer is left for the third, which
  // counts as Cancel and ends the command.
  ASSERT_EQ(surface.createRequests.size(), 3u);
  // No key is stored yet, so the dialog has to ask for one.
  EXPECT_TRUE(surface.createRequests[0].showsKeyField);
  EXPECT_EQ(surface.createRequests[0].preselectedLanguageCode, "en");
  // Shown again holding what the user typed.
  EXPECT_EQ(surface.createRequests[1].input.name, "   ");
  EXPECT_EQ(surface.createRequests[1].input.languageCode, "de");
  EXPECT_EQ(surface.createRequests[2].input.name, "Research");
  EXPECT_EQ(sets().size(), 2u);
}

TEST_F(SourcesPaneModelTest, AKeyTheKeychainRefusesCreatesNoSet) {
  open("s1");
  // Makes the fake keychain refuse, so storing the key fails although the name and the key
  // themselves are acceptable.
  keychain.setForcedStatus(platform::kKeychainAuthFailed);
  surface.createAnswers = {{"Research", "en", "sk-or-v1-abc"}};
  model->createSet();
  manual.runUntilIdle();
  EXPECT_EQ(shownTexts(), (std::vector<std::pair<std::string, std::string>>{
                              {"Could not save OpenRouter API key",
                               "The key could not be written to the keyring: The keyring refused access to "
                               "the item. Please try again."}}));
  // The key is saved before the Set is made, so a refused key leaves no Online Set behind that has
  // no key to work with.
  EXPECT_EQ(sets().size(), 2u);
}

TEST_F(SourcesPaneModelTest, ACreatedSetIsOnlineInTheChosenLanguageAndBecomesCurrent) {
  struct Case {
    bool keyOnRecord;
    std::string typedKey;
  };
  // With a key on record the field is hidden and an empty one is accepted, leaving the stored key
  // alone. Without one the typed key is stored, trimmed of its spaces.
  for (const Case& test : std::vector<Case>{{true, ""}, {false, "  sk-or-v1-new  "}}) {
    if (test.keyOnRecord) {
      ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-v1-old", openRouterKeychain, nullptr));
    } else {
      ASSERT_TRUE(OpenRouterAPIKeyStore::deleteKey(openRouterKeychain, nullptr));
    }
    surface = RecordingSurface{};
    // Makes s1 current again, as the Set created in the pass before had taken its place.
    open("s1");
    // A different name in each pass, because the Set of the first pass is still in the database
    // during the second.
    const std::string name = test.keyOnRecord ? "Research" : "Travel";
    surface.createAnswers = {{"  " + name + " ", "fr", test.typedKey}};
    model->createSet();
    manual.runUntilIdle();
    EXPECT_TRUE(alerts.shown.empty());
    ASSERT_EQ(surface.createRequests.size(), 1u);
    EXPECT_EQ(surface.createRequests[0].showsKeyField, !test.keyOnRecord);
    const std::vector<SetManager::DataSet> all = sets();
    ASSERT_FALSE(all.empty());
    // The new Set comes last in the list, so the end of it is the one just created.
    const SetManager::DataSet& created = all.back();
    EXPECT_EQ(created.name, name);
    // Creating switches to the new Set, in contrast to adding the demo Set, which leaves the
    // current one as it was.
    EXPECT_EQ(currentSetIdSetting(db.defaults()), created.id);
    EXPECT_EQ(LanguageSettings::language(created.id, db.defaults()), AILanguage::fr);
    EXPECT_EQ(AIOperationalModeSettings::mode(created.id, db.defaults()), AIOperationalMode::online);
    EXPECT_EQ(OpenRouterAPIKeyStore::load(openRouterKeychain),
              test.keyOnRecord ? "sk-or-v1-old" : "sk-or-v1-new");
    EXPECT_EQ(model->currentSetId(), created.id);
  }
}

TEST_F(SourcesPaneModelTest, RenamingToAnEmptyNameShowsTheRenameError) {
  open("s2");
  // An empty name, not a cancelled dialog: it is passed on and refused with an error. The dialog
  // is not shown again by itself, as the single rename request below confirms.
  surface.renameAnswer = "";
  model->renameSet();
  manual.runUntilIdle();
  EXPECT_EQ(surface.renameRequests, std::vector<std::string>{"Work"});
  EXPECT_EQ(shownTexts(), (std::vector<std::pair<std::string, std::string>>{
                              {"Could not rename Set", "Set name cannot be empty."}}));
  surface.renameAnswer = "Office";
  model->renameSet();
  manual.runUntilIdle();
  // Renaming leaves the Set at its place in the list, so s2 is still the second entry.
  EXPECT_EQ(sets()[1].name, "Office");
  EXPECT_EQ(surface.card.items[1].title, "Office");
}

TEST_F(SourcesPaneModelTest, DeletingTheSelectedSetLocksThePaneAndAFailureIsShownBeforeItUnlocks) {
  open("s1");
  // Keeps the deletion waiting at deletionGate, so the locked state can be looked at. The failure
  // set next is reported once the gate opens.
  holdDeletion = true;
  deletionFailure = "No fallback Set is available.";
  // Changes the popup's selection without switching to it. The command deletes the Set selected in
  // the popup, s2, while s1 is still current.
  surface.selected = "s2";
  model->deleteSet();
  manual.runUntilIdle();
  EXPECT_EQ(deletedSets, std::vector<std::string>{"s2"});
  EXPECT_EQ(shownTexts(), (std::vector<std::pair<std::string, std::string>>{
                              {"Delete Set \u201cWork\u201d?",
                               "This permanently deletes all sources and items in this Set. This cannot be "
                               "undone."}}));
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Delete", "Cancel"}));
  // Deleting a Set locks more than removing a source does: the Set popup, renaming and deleting
  // are off as well. Being a reference, it has to be checked before the gate opens.
  const SourcesPaneControls& locked = surface.controls;
  EXPECT_EQ(locked.deleteSetTitle, "Deleting\u2026");
  EXPECT_FALSE(locked.setPopupEnabled);
  EXPECT_FALSE(locked.createSetEnabled);
  EXPECT_FALSE(locked.renameSetEnabled);
  EXPECT_FALSE(locked.deleteSetEnabled);
  EXPECT_FALSE(locked.addDemoSetEnabled);
  EXPECT_FALSE(locked.launchersEnabled);
  EXPECT_FALSE(locked.rowControlsEnabled);
  // A second confirmed deletion meanwhile does nothing.
  model->deleteSet();
  manual.runUntilIdle();
  EXPECT_EQ(deletedSets.size(), 1u);

  // Taken after the second attempt and just before the gate opens, so the one reload counted is
  // the one that follows the failed deletion.
  const std::uint64_t before = model->reloadGeneration();
  deletionGate.open();
  manual.runUntilIdle();
  // Two confirmations, of which the second led to nothing, and then the failure.
  ASSERT_EQ(alerts.shown.size(), 3u);
  EXPECT_EQ(alerts.shown[2].title, "Could not delete Set");
  EXPECT_EQ(alerts.shown[2].message, "No fallback Set is available.");
  EXPECT_FALSE(model->isDeletingSet());
  EXPECT_EQ(model->reloadGeneration(), before + 1);
  EXPECT_EQ(surface.controls.deleteSetTitle, "Delete\u2026");
  EXPECT_TRUE(surface.controls.deleteSetEnabled);
}

TEST_F(SourcesPaneModelTest, TheDemoHintFollowsTheDemoSet) {
  struct Case {
    std::optional<std::string> demo;
    std::string hint;
    bool button;
  };
  // An id made of spaces counts as no demo Set. With s1 current, s2 as the demo Set reads as
  // installed, while s1 itself reads as installed and active.
  for (const Case& test : std::vector<Case>{
           {std::nullopt, "Bundled Demo set is not installed. Add it to restore pre-processed demo content.",
            true},
           {"  ", "Bundled Demo set is not installed. Add it to restore pre-processed demo content.", true},
           {"s2", "Bundled Demo set is installed. Select Demo and choose Delete to remove it.", false},
           {"s1",
            "Bundled Demo set is installed and active. Use Delete to remove it, then Add Demo Set to restore "
            "it "
            "later.",
            false},
       }) {
    // Set before opening, since the hint and the button are worked out from it during the reload.
    demoSetId = test.demo;
    surface = RecordingSurface{};
    open("s1");
    EXPECT_EQ(surface.controls.demoHint, test.hint);
    EXPECT_EQ(surface.controls.addDemoSetEnabled, test.button);
  }
}

TEST_F(SourcesPaneModelTest, AddingTheDemoSetReportsItAndLeavesTheCurrentSet) {
  open("s1");
  // No demo Set has been prepared for the installer at this point, so the first attempt fails.
  model->addDemoSet();
  manual.runUntilIdle();
  EXPECT_EQ(shownTexts(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Could not add Demo set",
                 "Bundled demo content could not be installed. Try again from Sources settings."}}));
  // The button stays on after a failure, so that the user can try again.
  EXPECT_TRUE(surface.controls.addDemoSetEnabled);

  alerts.shown.clear();
  // Two separate answers: this one is what the install gives back, and demoSetId is what the next
  // reload finds. With just the first, the success alert would appear but the hint would still say
  // that nothing is installed.
  installedDemoSetId = "s2";
  demoSetId = "s2";
  model->addDemoSet();
  manual.runUntilIdle();
  EXPECT_EQ(demoInstalls, 2);
  EXPECT_EQ(shownTexts(), (std::vector<std::pair<std::string, std::string>>{
                              {"Demo set added", "Bundled demo content is available now."}}));
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::informational);
  EXPECT_EQ(db.defaults().string(SetManager::kCurrentSetIdKey), "s1");
  EXPECT_EQ(model->publicDemoSetId(), "s2");
  EXPECT_FALSE(surface.controls.addDemoSetEnabled);
  EXPECT_EQ(surface.controls.demoHint,
            "Bundled Demo set is installed. Select Demo and choose Delete to remove it.");
}

TEST_F(SourcesPaneModelTest, TasksOfAGoneModelDoNothing) {
  open("s2");
  // This reload and the removal after it are left waiting on the queue, so their tasks run when
  // the model has gone.
  model->reload();
  model->confirmAndRemoveSource(*source("/home/u/Notes"));
  const int draws = surface.sectionDraws;
  // Drops the test's hold on the model. Waiting tasks must not keep it alive or use it afterwards;
  // one that did would raise the draw count or reach the coordinator.
  model.reset();
  manual.runUntilIdle();
  EXPECT_EQ(surface.sectionDraws, draws);
  EXPECT_TRUE(coordinator.removals.empty());
  // A notice posted after the model has gone must find no handler that still refers to it.
  center.post(quorvelDataSetsChanged);
  manual.runUntilIdle();
  EXPECT_EQ(surface.sectionDraws, draws);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
