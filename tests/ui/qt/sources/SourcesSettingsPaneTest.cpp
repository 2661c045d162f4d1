// The Sources pane as widgets under the offscreen platform, over the same world as the model's
// tests: what it draws, the controls a removal or a deletion locks (rows at any depth), the two Set
// dialogs, and the add flow that waits for the pane to be shown.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/qt/sources/SourceRowViews.h"
#include "ui/qt/sources/SourcesSettingsViewController.h"
#include "ui/sources/SourcesPaneWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Each test builds the real pane over the in-memory world through open(), clicks its widgets, then
// drains the manual loop so that queued work has run before anything is checked. Results are read
// in two places: the widgets themselves, and the records the world keeps, such as
// coordinator.removals, deletedSets, alerts.shown and flowCalls. Gates hold a removal or a
// deletion halfway, so the locked state can be seen before the gate opens. The helpers search the
// section stack anew at each call and keep no widget pointers between steps.
class SourcesSettingsPaneTest : public testing::Test, protected testing_support::SourcesPaneWorld {
 protected:
  // Qt allows no widget before its application object exists, so this must come before open()
  // builds the pane.
  SourcesSettingsPaneTest() { testing_support::qtApplication(); }

  // Tests add their own rows and stored values before this call, since the pane's first content
  // comes from what the world holds now. The pane is loaded but not shown; tests about visibility
  // call show() themselves.
  void open(const std::string& currentSetId = "s1") {
    // Written before the controller is constructed, so the pane starts on this Set instead of
    // having to switch to it.
    db.defaults().setString(SetManager::kCurrentSetIdKey, currentSetId);
    pane = std::make_unique<SourcesSettingsViewController>(services);
    pane->loadViewIfNeeded();
    manual.runUntilIdle();
  }
  // Takes only labels below the section stack, at any depth, and drops empty ones. Labels in the
  // header and launcher stay out, which lets a test compare the whole list exactly.
  QStringList sectionTexts() const {
    QStringList texts;
    for (const QLabel* label : pane->sectionsStack()->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) texts << label->text();
    }
    return texts;
  }
  // Checkboxes and push buttons are both QAbstractButton, but a combo box is not, so it needs a
  // second pass. The search is recursive, so controls nested inside a row are found too.
  std::vector<QWidget*> rowControls() const {
    std::vector<QWidget*> controls;
    for (QAbstractButton* button : pane->sectionsStack()->findChildren<QAbstractButton*>())
      controls.push_back(button);
    for (QComboBox* popup : pane->sectionsStack()->findChildren<QComboBox*>()) controls.push_back(popup);
    return controls;
  }
  // Matches the whole name with its case and returns the first such row, or null when there is
  // none. Call it again after the loop has run instead of keeping the pointer from before.
  SourceRowWidget* row(const QString& name) const {
    // The rows have no meta-object of their own.
    for (QWidget* widget : pane->sectionsStack()->findChildren<QWidget*>()) {
      auto* candidate = dynamic_cast<SourceRowWidget*>(widget);
      if (candidate != nullptr && candidate->nameLabel().text() == name) return candidate;
    }
    return nullptr;
  }
  // The title must match in full, ellipsis included; without a match the result is null.
  static QPushButton* button(QWidget* in, const QString& title) {
    for (QPushButton* candidate : in->findChildren<QPushButton*>()) {
      if (candidate->text() == title) return candidate;
    }
    return nullptr;
  }

  // As a member of the derived class it is destroyed before the world base, so the services it was
  // built on outlive it.
  std::unique_ptr<SourcesSettingsViewController> pane;
};

TEST_F(SourcesSettingsPaneTest, DrawsTheHeaderTheSetCardTheLauncherAndTheSections) {
  open("s1");
  EXPECT_EQ(pane->windowTitle(), "Sources");
  EXPECT_EQ(pane->stackSpacing(), 16);
  EXPECT_EQ(pane->setPopup()->objectName(), "ui.settings.set_popup");
  // Fatal on a mismatch, because the lines below read entries 0 and 1.
  ASSERT_EQ(pane->setPopup()->count(), 2);
  EXPECT_EQ(pane->setPopup()->itemText(0), "Main");
  EXPECT_EQ(pane->setPopup()->itemData(1).toString(), "s2");
  EXPECT_EQ(pane->setPopup()->currentIndex(), 0);
  EXPECT_EQ(pane->createSetButton()->text(), QString::fromUtf8("New Set\u2026"));
  EXPECT_EQ(pane->deleteSetButton()->text(), QString::fromUtf8("Delete\u2026"));
  EXPECT_TRUE(pane->deleteSetButton()->isEnabled());
  EXPECT_TRUE(pane->addDemoSetButton()->isEnabled());
  EXPECT_EQ(pane->demoHintLabel()->text(),
            "Bundled Demo set is not installed. Add it to restore pre-processed demo content.");
  EXPECT_EQ(pane->sourceLauncherView()->titleLabel().text(), "Add Sources");
  EXPECT_EQ(pane->sourceLauncherView()->subtitleLabel().text(),
            "Connect the places tessaro should read from.");
  // All active at first: only "Deselect All".
  EXPECT_TRUE(pane->selectAllButton()->isEnabled());
  EXPECT_FALSE(pane->deselectAllButton()->isEnabled());

  const QStringList texts = sectionTexts();
  for (const char* expected :
       {"Obsidian", "Folders", "Browser", "Mail", "Feedbin", "Safari Extension: Status unavailable"}) {
    EXPECT_TRUE(texts.contains(expected)) << expected;
  }
  // Counts the stack's direct entries, not labels: six texts are looked for above, yet only five
  // entries are expected here.
  EXPECT_EQ(pane->sectionsStack()->arrangedSubviews().size(), 5u);
  ASSERT_NE(row("Vault"), nullptr);
  // Each kind of row has a control of its own: reauthorize for the vault, refresh for Feedbin, a
  // popup for mail. The row is asserted first because row() may return null.
  EXPECT_NE(row("Vault")->reauthorizeButton(), nullptr);
  ASSERT_NE(row("Feedbin"), nullptr);
  EXPECT_NE(row("Feedbin")->refreshButton(), nullptr);
  ASSERT_NE(row("Mail - Work Mail"), nullptr);
  EXPECT_NE(row("Mail - Work Mail")->popup(), nullptr);

  // A row's checkbox reaches the coordinator.
  row("Zeta")->toggle().click();
  ASSERT_EQ(coordinator.activations.size(), 1u);
  // The source is identified by its full path, not by the name "Zeta" shown in the row.
  EXPECT_EQ(coordinator.activations[0].first.sourceNamespace, "/home/u/Zeta");
}

TEST_F(SourcesSettingsPaneTest, AnEmptySetShowsOnlyItsCaption) {
  // Inserted before open(), so the Set already exists when the pane reads its list; no source is
  // attached to it.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('s3', 'Empty', 30)");
  open("s3");
  // An exact comparison: a section heading left standing beside the caption would make the lists
  // differ.
  EXPECT_EQ(sectionTexts(),
            QStringList{"No sources in this Set yet. Add one above to start filling your timeline."});
  // With no sources there is nothing to switch either way, so both buttons are off.
  EXPECT_FALSE(pane->selectAllButton()->isEnabled());
  EXPECT_FALSE(pane->deselectAllButton()->isEnabled());
}

TEST_F(SourcesSettingsPaneTest, ARemovalDisablesEveryRowControlAndTheTilesUntilItEnds) {
  open("s1");
  // Guards the loop below, which would pass without checking anything if no control were found.
  ASSERT_FALSE(rowControls().empty());
  testing_support::Gate removal;
  // The removal waits on the gate, so it is still under way when runUntilIdle() returns and the
  // locked state can be examined.
  coordinator.onRemoveSource = [&](const SourceStore::SourceInfo&) { return removal.wait(); };
  row("Zeta")->removeButton()->click();
  manual.runUntilIdle();
  ASSERT_EQ(coordinator.removals.size(), 1u);
  for (QWidget* control : rowControls()) EXPECT_FALSE(control->isEnabled());
  EXPECT_FALSE(pane->sourceLauncherView()->launchersEnabled());
  EXPECT_FALSE(pane->createSetButton()->isEnabled());
  EXPECT_FALSE(pane->selectAllButton()->isEnabled());
  // A removal leaves choosing and renaming a Set available; a deletion, in the next test, locks
  // both.
  EXPECT_TRUE(pane->setPopup()->isEnabled());
  EXPECT_TRUE(pane->renameSetButton()->isEnabled());
  EXPECT_EQ(row("Zeta")->removeButton()->text(), QString::fromUtf8("Removing\u2026"));

  // Opening the gate only lets the removal go on; the loop must run again before the controls are
  // released.
  removal.open();
  manual.runUntilIdle();
  EXPECT_TRUE(pane->sourceLauncherView()->launchersEnabled());
  // The lookup minds case: no row is called "Alpha", and the one named "alpha" is checked next.
  EXPECT_TRUE(row("Alpha") == nullptr);
  EXPECT_TRUE(row("alpha")->toggle().isEnabled());
  EXPECT_TRUE(row("alpha")->removeButton()->isEnabled());
}

TEST_F(SourcesSettingsPaneTest, ADeletionReadsDeletingAndLocksTheSetCard) {
  open("s1");
  // Makes the deletion stop at deletionGate until the test opens it.
  holdDeletion = true;
  // Entry 1 is s2. Choosing it before the click shows that Delete acts on the Set selected now,
  // not on s1 with which the pane was opened.
  pane->setPopup()->setCurrentIndex(1);
  pane->deleteSetButton()->click();
  manual.runUntilIdle();
  EXPECT_EQ(deletedSets, std::vector<std::string>{"s2"});
  EXPECT_EQ(pane->deleteSetButton()->text(), QString::fromUtf8("Deleting\u2026"));
  EXPECT_FALSE(pane->setPopup()->isEnabled());
  EXPECT_FALSE(pane->renameSetButton()->isEnabled());
  EXPECT_FALSE(pane->addDemoSetButton()->isEnabled());
  // The rows are locked along with the Set card, although the deletion was started from the card.
  for (QWidget* control : rowControls()) EXPECT_FALSE(control->isEnabled());
  deletionGate.open();
  manual.runUntilIdle();
  EXPECT_EQ(pane->deleteSetButton()->text(), QString::fromUtf8("Delete\u2026"));
  EXPECT_TRUE(pane->setPopup()->isEnabled());
}

TEST_F(SourcesSettingsPaneTest, TheCreateDialogShowsTheKeyRowOnlyWithoutAKeyAndComesBackAfterARefusal) {
  open("s1");
  pane->createSetButton()->click();
  manual.runUntilIdle();
  QDialog* dialog = pane->openDialog();
  ASSERT_NE(dialog, nullptr);
  auto* accessory = dialog->findChild<CreateSetAccessoryView*>();
  ASSERT_NE(accessory, nullptr);
  // Equal minimum and maximum sizes pin the form at 460 by 205; without the key row it is 60
  // lower, at 145.
  EXPECT_EQ(accessory->minimumSize(), QSize(460, 205));
  EXPECT_EQ(accessory->maximumSize(), QSize(460, 205));
  ASSERT_NE(accessory->keyField(), nullptr);
  EXPECT_EQ(accessory->keyField()->placeholderText(), QString::fromUtf8("sk-or-v1-\u2026"));
  EXPECT_EQ(accessory->nameField().placeholderText(), "Set name");
  // Fatal on a mismatch, as entries 1 and 2 are used further down.
  ASSERT_EQ(accessory->languagePopup().count(), 11);
  EXPECT_EQ(accessory->languagePopup().itemText(1), "Deutsch");
  EXPECT_EQ(accessory->languagePopup().currentData().toString(), "en");
  const QStringList texts = [&] {
    QStringList found;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) found << label->text();
    return found;
  }();
  for (const char* expected :
       {"Create new Set",
        "Sets let you maintain separate libraries (sources + browser clips) inside one database.", "Name",
        "Output language", "OpenRouter API key",
        "This key is global (shared across all Sets). Online mode requires it."}) {
    EXPECT_TRUE(texts.contains(expected)) << expected;
  }

  // Three spaces are not an empty string, yet they must be refused as a missing name.
  accessory->nameField().setText("   ");
  // Moves away from the default "en", so the check for "fr" below proves that the choice was
  // carried over and not merely reset.
  accessory->languagePopup().setCurrentIndex(2);
  button(dialog, "Create")->click();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Set name required");
  QDialog* again = pane->openDialog();
  ASSERT_NE(again, nullptr);
  // The form returns in a different dialog object, so its accessory has to be looked up again; the
  // earlier pointers belong to the first dialog.
  EXPECT_NE(again, dialog);
  auto* kept = again->findChild<CreateSetAccessoryView*>();
  // The refused name comes back exactly as typed, spaces included.
  EXPECT_EQ(kept->nameField().text(), "   ");
  EXPECT_EQ(kept->languagePopup().currentData().toString(), "fr");
  button(again, "Cancel")->click();
  manual.runUntilIdle();
  EXPECT_EQ(pane->openDialog(), nullptr);
  // Still the two Sets from the start: neither the refused attempt nor the cancelled one created
  // anything.
  EXPECT_EQ(sets().size(), 2u);

  // With a key on record the dialog is lower and has no key row.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-v1-old", openRouterKeychain, nullptr));
  // The same pane is used after the key was saved, so whether a key exists must be found out when
  // the dialog opens, not when the pane loads.
  pane->createSetButton()->click();
  manual.runUntilIdle();
  auto* withKey = pane->openDialog()->findChild<CreateSetAccessoryView*>();
  EXPECT_EQ(withKey->maximumSize(), QSize(460, 145));
  EXPECT_EQ(withKey->keyField(), nullptr);
  withKey->nameField().setText("Research");
  button(pane->openDialog(), "Create")->click();
  manual.runUntilIdle();
  ASSERT_EQ(sets().size(), 3u);
  // Creating a Set also selects it.
  EXPECT_EQ(pane->setPopup()->currentText(), "Research");
}

TEST_F(SourcesSettingsPaneTest, TheRenameDialogHoldsTheCurrentName) {
  open("s2");
  pane->renameSetButton()->click();
  manual.runUntilIdle();
  QDialog* dialog = pane->openDialog();
  ASSERT_NE(dialog, nullptr);
  auto* field = dialog->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "Work");
  EXPECT_EQ(field->maximumSize(), QSize(260, 24));
  field->setText("Office");
  button(dialog, "Rename")->click();
  manual.runUntilIdle();
  // The renamed Set keeps its place at index 1.
  EXPECT_EQ(pane->setPopup()->itemText(1), "Office");
}

// Return in a sheet's name field confirms the sheet, as its button does: the name is kept.
TEST_F(SourcesSettingsPaneTest, ReturnInANameSheetConfirmsTheTypedName) {
  open("s1");
  // With a key stored the form has no key row, so the name is the only text to fill in.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-v1-old", openRouterKeychain, nullptr));
  pane->createSetButton()->click();
  manual.runUntilIdle();
  auto* accessory = pane->openDialog()->findChild<CreateSetAccessoryView*>();
  ASSERT_NE(accessory, nullptr);
  accessory->nameField().setText("Research");
  // The key event goes straight to the field, so the test does not depend on which widget has the
  // focus.
  QTest::keyClick(&accessory->nameField(), Qt::Key_Return);
  manual.runUntilIdle();
  EXPECT_EQ(pane->openDialog(), nullptr);
  ASSERT_EQ(sets().size(), 3u);
  EXPECT_EQ(pane->setPopup()->currentText(), "Research");

  // The Set just created is the selected one, so this renames "Research".
  pane->renameSetButton()->click();
  manual.runUntilIdle();
  auto* field = pane->openDialog()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  field->setText("Field notes");
  QTest::keyClick(field, Qt::Key_Return);
  manual.runUntilIdle();
  EXPECT_EQ(pane->openDialog(), nullptr);
  EXPECT_EQ(pane->setPopup()->currentText(), "Field notes");
}

TEST_F(SourcesSettingsPaneTest, AFlowRequestedBeforeThePaneIsShownRunsWhenItIsShown) {
  open("s1");
  center.post(quorvelSourcesBeginAddFlow, nlohmann::json{{"flow", "safari"}});
  manual.runUntilIdle();
  // The request must be held, not dropped: the pane is loaded but not yet visible.
  EXPECT_TRUE(flowCalls.empty());
  pane->show();
  QCoreApplication::processEvents();
  // The trigger ends in "_pending" for a request that had to wait; the tile click below gives the
  // plain one.
  EXPECT_EQ(flowCalls, std::vector<std::string>{"safari settings_sources_pending"});
  // A tile goes through the pane with its own trigger.
  pane->sourceLauncherView()->tileButtons()[4]->click();
  EXPECT_EQ(flowCalls.back(), "safari settings_sources");
}

// The Feedbin row's "Last sync" follows the time while the pane is shown, not the moment of its
// last reload: a sync just done reads seconds, three minutes later minutes; hidden, the text
// waits and is told afresh when the pane shows again.
TEST_F(SourcesSettingsPaneTest, TheLastSyncTextFollowsTheTimeWhileThePaneIsShown) {
  FeedbinSourceConfig config;
  config.email = "reader@example.com";
  config.keychainAccount = "feedbin:reader@example.com";
  config.refreshInterval = FeedbinRefreshInterval::daily;
  // The sync time is taken from the test clock, so the age starts at exactly zero and grows only
  // through advance().
  config.lastSyncAt = clock.wallNow();
  exec("UPDATE sources SET config = '" + config.toDictionary().dump() +
       "' WHERE namespace = 'feedbin:reader@example.com'");
  open("s1");
  pane->show();
  QCoreApplication::processEvents();
  ASSERT_NE(row("Feedbin"), nullptr);
  // This pointer is read after every step below, so the text has to change in the same label,
  // without the row being rebuilt.
  QLabel* label = row("Feedbin")->lastSyncLabel();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Last sync: 0 sec. ago");
  clock.advance(std::chrono::seconds(12));
  manual.runUntilIdle();
  EXPECT_EQ(label->text(), "Last sync: 12 sec. ago");
  clock.advance(std::chrono::minutes(3));
  manual.runUntilIdle();
  // 12 seconds plus 3 minutes make 192 seconds, told in whole minutes as 3.
  EXPECT_EQ(label->text(), "Last sync: 3 min. ago");

  pane->hide();
  clock.advance(std::chrono::hours(2));
  manual.runUntilIdle();
  // Two hours have passed on the clock, but a hidden pane keeps its old text.
  EXPECT_EQ(label->text(), "Last sync: 3 min. ago");
  pane->show();
  QCoreApplication::processEvents();
  // The total is now 2 hours, 3 minutes and 12 seconds, told as 2 hours; showing the pane is
  // enough, with no new sync or reload.
  EXPECT_EQ(label->text(), "Last sync: 2 hr. ago");
  // A source never synced has no time to follow.
  EXPECT_EQ(row("Mail - Work Mail")->lastSyncLabel()->text(), "Last sync: never");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
