// The Feedbin and Mail sheets as Qt dialogs under the offscreen platform: how they open on the
// host's window, what they show and read back, how their ends are reported, and the Mail sheet
// driven by the real presenter with a fake coordinator.
#include "ui/qt/sources/QtSourcePanelSheets.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "app/qt/QtLoopTestSupport.h"
#include "database/DatabaseTestSupport.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "ui/sources/SourcePanelPresenter.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

// Texts in popup order with duplicates kept, so comparing the result checks order and count as
// well as wording. Two accounts both called "Work" give two entries, and an empty popup gives an
// empty list.
Strings itemsOf(const QComboBox& popup) {
  Strings items;
  for (int i = 0; i < popup.count(); ++i) items.push_back(popup.itemText(i).toStdString());
  return items;
}

// Counters rather than flags, so a test can tell one report from two: ending a sheet twice must
// still leave ended at 1. The Feedbin handlers have no use for changed, which counts account
// choices in the Mail sheet.
struct Calls {
  int cancel = 0;
  int submit = 0;
  int changed = 0;
  int ended = 0;
};

// The window starts out null and is handed to the sheets through a callback that reads the member
// when asked. A test therefore decides whether there is a host by setting window before it opens a
// sheet, and can change that between two openings.
class QtSourcePanelSheetsTest : public testing::Test {
 protected:
  QtSourcePanelSheetsTest() {
    testing_support::qtApplication();
    // Made here rather than in a member initializer, because Qt needs its application object
    // before the first QWidget is constructed.
    host = std::make_unique<QWidget>();
    host->resize(900, 700);
    host->show();
  }

  FeedbinSheetHandlers feedbinHandlers() {
    // Matched to the struct's members by position: cancel, submit, ended. All three have the same
    // shape, so a swapped pair would still compile and count the wrong event.
    return {[this] { ++calls.cancel; }, [this] { ++calls.submit; }, [this] { ++calls.ended; }};
  }
  MailSheetHandlers mailHandlers() {
    // The same order as for Feedbin, with changed placed third, before ended.
    return {[this] { ++calls.cancel; }, [this] { ++calls.submit; }, [this] { ++calls.changed; },
            [this] { ++calls.ended; }};
  }

  std::unique_ptr<QWidget> host;
  QWidget* window = nullptr;
  QtSourcePanelSheets sheets{[this] { return window; }};
  Calls calls;
};

TEST_F(QtSourcePanelSheetsTest, TheFeedbinSheetOpensWindowModalOnTheHostAndReadsBack) {
  // The window is still null here, so there is nothing to open on and the caller gets a null
  // handle.
  EXPECT_EQ(sheets.openFeedbinSheet(feedbinHandlers()), nullptr);
  window = host.get();
  std::shared_ptr<FeedbinSetupSheet> sheet = sheets.openFeedbinSheet(feedbinHandlers());
  ASSERT_NE(sheet, nullptr);
  QtSourcePanelDialog* dialog = sheets.lastDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), host.get());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Add Feedbin Source");
  EXPECT_EQ(dialog->focusWidget(), dialog->emailField);
  EXPECT_EQ(dialog->emailField->placeholderText(), "Feedbin Email");
  EXPECT_EQ(dialog->passwordField->placeholderText(), "Password");
  EXPECT_EQ(dialog->passwordField->echoMode(), QLineEdit::Password);
  EXPECT_GE(dialog->emailField->width(), 400);
  EXPECT_EQ(dialog->passwordField->width(), dialog->emailField->width());
  EXPECT_EQ(itemsOf(*dialog->intervalPopup),
            (Strings{"Every 15 minutes", "Every hour", "Every 24 hours", "Manual (no auto refresh)"}));
  // The popup opens on its second entry, not its first, and the handle turns the label into a
  // stored value: "Every hour" reads back as "1h".
  EXPECT_EQ(dialog->intervalPopup->currentText(), "Every hour");
  EXPECT_EQ(sheet->selectedIntervalValue(), std::optional<std::string>("1h"));
  EXPECT_TRUE(dialog->submitButton->isDefault());

  QTest::keyClicks(dialog->emailField, "me@example.com");
  QTest::keyClicks(dialog->passwordField, "pass word");
  // Index 3 is the last of the four entries, "Manual (no auto refresh)", which must read back as
  // "manual" and not as its label.
  dialog->intervalPopup->setCurrentIndex(3);
  EXPECT_EQ(sheet->email(), "me@example.com");
  EXPECT_EQ(sheet->password(), "pass word");
  EXPECT_EQ(sheet->selectedIntervalValue(), std::optional<std::string>("manual"));

  // The buttons merely call their handlers. The dialog does not close itself, which is why the
  // cancel button can still be clicked after submit and ended is still 0; closing is left to
  // whoever holds the handle.
  dialog->submitButton->click();
  dialog->cancelButton->click();
  EXPECT_EQ(calls.submit, 1);
  EXPECT_EQ(calls.cancel, 1);
  EXPECT_EQ(calls.ended, 0);

  // Ending is idempotent: the second call finds the sheet already ended and must not report it
  // again.
  sheet->end();
  sheet->end();
  EXPECT_EQ(calls.ended, 1);
  // This has to come before the loop runs. The dialog is hidden at once but destroyed on a later
  // turn of the loop, and after that the raw pointer dangles, so what follows goes through the
  // handle alone.
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return sheets.lastDialog() == nullptr; }));
  // The handle outlives its dialog harmlessly.
  EXPECT_EQ(sheet->email(), "");
  EXPECT_EQ(sheet->password(), "");
  // An end after the dialog is gone is not reported either, so the count stays at 1.
  sheet->end();
  EXPECT_EQ(calls.ended, 1);
}

TEST_F(QtSourcePanelSheetsTest, TheMailSheetWaitsForItsAccountsAndKeepsEveryEntry) {
  window = host.get();
  std::shared_ptr<MailSetupSheet> sheet = sheets.openMailSheet(mailHandlers());
  ASSERT_NE(sheet, nullptr);
  QtSourcePanelDialog* dialog = sheets.lastDialog();
  EXPECT_EQ(dialog->windowTitle(), "Add Mail Source");
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->focusWidget(), dialog->displayNameField);
  EXPECT_EQ(itemsOf(*dialog->accountPopup), Strings{"Loading accounts..."});
  EXPECT_FALSE(dialog->accountPopup->isEnabled());
  EXPECT_EQ(dialog->accountPathField->placeholderText(), "Account path (e.g., V10/IMAP-name@example.com)");
  EXPECT_EQ(dialog->displayNameField->placeholderText(), "Display name");
  EXPECT_EQ(dialog->displayNameField->width(), dialog->accountPathField->width());
  EXPECT_EQ(itemsOf(*dialog->dateRangePopup), (Strings{"From now on", "Last 30 days", "Last 3 months",
                                                       "Last 6 months", "Last year", "All emails"}));
  // The preselected range is the second entry, "Last 30 days", stored as "30d".
  EXPECT_EQ(sheet->selectedDateRangeValue(), std::optional<std::string>("30d"));
  // No hint about system permissions: Mail's files are simply read.
  for (QLabel* label : dialog->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("Full Disk Access")) << label->text().toStdString();

  // Two accounts of one name both stay choosable.
  sheet->setAccountItems({{"Work", "V10/A"}, {"Work", "V10/B"}}, true);
  EXPECT_EQ(itemsOf(*dialog->accountPopup), (Strings{"Work", "Work"}));
  EXPECT_TRUE(dialog->accountPopup->isEnabled());
  // Filling the popup selects its first entry. The items are told apart by their value, here
  // "V10/A" against "V10/B", since the labels are equal.
  EXPECT_EQ(sheet->selectedAccountItem(), (SourcePanelPopupItem{"Work", "V10/A"}));
  dialog->accountPopup->setCurrentIndex(1);
  // QComboBox emits activated for a user's choice but not for setCurrentIndex, so the test sends
  // it by hand. The count of 1 also shows that neither filling the popup nor moving its index from
  // code was reported as a change.
  Q_EMIT dialog->accountPopup->activated(1);
  EXPECT_EQ(calls.changed, 1);
  EXPECT_EQ(sheet->selectedAccountItem(), (SourcePanelPopupItem{"Work", "V10/B"}));
  // An item without a value stands for a message rather than an account. It can still be read back
  // as the selected item, so a reader has to check for the missing value.
  sheet->setAccountItems({{"No accounts found", std::nullopt}}, false);
  EXPECT_EQ(sheet->selectedAccountItem(), (SourcePanelPopupItem{"No accounts found", std::nullopt}));
  EXPECT_FALSE(dialog->accountPopup->isEnabled());

  sheet->setAccountPath("V10/B");
  sheet->setDisplayName("Work");
  EXPECT_EQ(dialog->accountPathField->text(), "V10/B");
  EXPECT_EQ(sheet->displayName(), "Work");

  // Escape ends it like any other end.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(calls.ended, 1);
  // Escape does not go through the cancel button, so an owner that must learn of each close has to
  // listen to ended, not to cancel.
  EXPECT_EQ(calls.cancel, 0);
}

TEST_F(QtSourcePanelSheetsTest, ASheetGoingWithItsWindowIsReportedEnded) {
  window = host.get();
  std::shared_ptr<FeedbinSetupSheet> sheet = sheets.openFeedbinSheet(feedbinHandlers());
  // The dialog is a child of the host and is destroyed with it, without end() being called. The
  // handle must then read as empty and accept a late end(). The window member still holds the old
  // address, so no sheet may be opened after this line.
  host.reset();
  EXPECT_EQ(calls.ended, 1);
  EXPECT_EQ(sheet->email(), "");
  sheet->end();
}

TEST_F(QtSourcePanelSheetsTest, ThePresenterFillsTheMailSheetAndAddsTheSource) {
  window = host.get();
  testing_support::ManualMainQueueWorld world;
  SourcesDatabase::Options options;
  // Set before the database is built from these options, so that its queue runs on the manual
  // executor and runUntilIdle() carries its work as well as the presenter's.
  options.queueExecutor = &world.manual;
  testing_support::TestDatabase db(options);
  testing_support::FakeSourcesCoordinator coordinator;
  coordinator.mailAccounts = {{"V10/IMAP-me@example.com", "me@example.com"}, {"V10/Local", "On My Mac"}};
  testing_support::HeldAlerts alerts;
  int completions = 0;
  std::shared_ptr<SourcePanelPresenter> presenter = SourcePanelPresenter::make(
      {&coordinator, &db.db(), &sheets, &alerts, &world.main, world.manual.executor()},
      [&] { ++completions; });
  world.onMain([&] { presenter->presentMailPanel(); });
  // The accounts reach the popup as queued work, so the sheet is looked at after the queue has
  // drained.
  world.manual.runUntilIdle();
  QtSourcePanelDialog* dialog = sheets.lastDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(itemsOf(*dialog->accountPopup), (Strings{"me@example.com", "On My Mac"}));
  EXPECT_TRUE(dialog->accountPopup->isEnabled());
  // The first account is selected on arrival and fills both fields: its path goes to the path
  // field and its name to the display name.
  EXPECT_EQ(dialog->accountPathField->text(), "V10/IMAP-me@example.com");
  EXPECT_EQ(dialog->displayNameField->text(), "me@example.com");

  // Index 5 is "All emails", which the request further down must carry as MailDateRange::all.
  dialog->dateRangePopup->setCurrentIndex(5);
  // No account is at the path yet: the sheet says so under the path and stays.
  EXPECT_TRUE(dialog->accountPathError->isHidden());
  world.onMain([&] { dialog->submitButton->click(); });
  world.manual.runUntilIdle();
  // A refused submit adds nothing and leaves the dialog open, with the focus moved to the field to
  // correct.
  EXPECT_TRUE(coordinator.mailSources.empty());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->accountPathError->isHidden());
  const std::filesystem::path account = MailSourceIndexer::mailFolder() / "V10" / "IMAP-me@example.com";
  EXPECT_EQ(dialog->accountPathError->text().toStdString(), "Account path not found: " + account.string());
  EXPECT_EQ(dialog->focusWidget(), dialog->accountPathField);

  // With the folder in place the same submit goes through. Nothing is typed again, so this also
  // shows that the refusal kept the path, the name and the range.
  std::filesystem::create_directories(account);
  world.onMain([&] { dialog->submitButton->click(); });
  world.manual.runUntilIdle();
  EXPECT_EQ(coordinator.mailSources, (std::vector<testing_support::FakeSourcesCoordinator::MailSourceRequest>{
                                         {"V10/IMAP-me@example.com", "me@example.com", MailDateRange::all}}));
  // One completion for two submits: the refused one must not count as finishing.
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(presenter->hasMailSheet());
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
