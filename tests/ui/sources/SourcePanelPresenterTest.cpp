// The Feedbin and Mail set-up sheets' logic on a manual main queue: the one-Feedbin rule over a real
// database file, the sheets as fakes the test fills and presses, the coordinator as a fake that
// records what it was handed, and the Mail accounts looked for on an executor of their own.
#include "ui/sources/SourcePanelPresenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "database/DatabaseTestSupport.h"
#include "sources/feedbin/FeedbinClientError.h"
#include "sources/feedbin/FeedbinSetupError.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::FakeSourcesCoordinator;

// The presenter reads what was typed through the overrides, while a test writes the public fields
// and calls the stored handlers as if a button had been pressed.
struct FakeFeedbinSheet final : FeedbinSetupSheet {
  std::string email() const override { return typedEmail; }
  std::string password() const override { return typedPassword; }
  std::optional<std::string> selectedIntervalValue() const override { return interval; }
  void end() override {
    // Counts each call, even a repeated one, so a test can tell a sheet ended once from one ended
    // twice. The ended handler is taken out before it runs, so it fires at most once, also if it
    // leads back into end().
    ++ends;
    if (auto ended = std::exchange(handlers.ended, {})) ended();
  }
  FeedbinSheetHandlers handlers;
  std::string typedEmail;
  std::string typedPassword;
  std::optional<std::string> interval = "1h";
  int ends = 0;
};

// Works like the Feedbin fake, and also keeps what the presenter writes back: the popup items, the
// path, the name and the error text.
struct FakeMailSheet final : MailSetupSheet {
  std::string accountPath() const override { return path; }
  void setAccountPath(const std::string& value) override { path = value; }
  std::string displayName() const override { return name; }
  void setDisplayName(const std::string& value) override { name = value; }
  std::optional<std::string> selectedDateRangeValue() const override { return range; }
  void setAccountItems(const std::vector<SourcePanelPopupItem>& values, bool enabled) override {
    items = values;
    // The first entry becomes the selection on a fill, as in a popup. An empty list gives -1,
    // which selectedAccountItem() turns into no item at all.
    selected = values.empty() ? -1 : 0;
    popupEnabled = enabled;
    ++fills;
  }
  std::optional<SourcePanelPopupItem> selectedAccountItem() const override {
    // Has to come before the cast, because -1 as a size_t would index far outside items.
    if (selected < 0) return std::nullopt;
    return items[static_cast<std::size_t>(selected)];
  }
  void showAccountPathError(const std::string& reason) override { error = reason; }
  void end() override {
    ++ends;
    if (auto ended = std::exchange(handlers.ended, {})) ended();
  }
  // The user picks an account in the popup.
  void choose(int index) {
    // Set before the handler runs, so that a handler asking for selectedAccountItem() gets the new
    // choice. The index must lie within items, as nothing here checks it.
    selected = index;
    handlers.accountChanged();
  }
  MailSheetHandlers handlers;
  std::string path;
  std::string name;
  std::optional<std::string> range = "30d";
  // What the popup holds until the first setAccountItems(): a placeholder without a value. With
  // fills still at 0, a test can tell this state from a finished search that found nothing.
  std::vector<SourcePanelPopupItem> items{{"Loading accounts...", std::nullopt}};
  int selected = 0;
  bool popupEnabled = false;
  std::string error;
  int fills = 0;
  int ends = 0;
};

// Keeps the sheets in the order they were opened, so index n is the n-th one opened. The shared
// pointers stay here after a sheet has ended, which lets a test press a button on a sheet the
// presenter has already dropped.
struct FakeSheets final : SourcePanelSheets {
  std::shared_ptr<FeedbinSetupSheet> openFeedbinSheet(FeedbinSheetHandlers handlers) override {
    if (!hasWindow) return nullptr;
    feedbin.push_back(std::make_shared<FakeFeedbinSheet>());
    feedbin.back()->handlers = std::move(handlers);
    return feedbin.back();
  }
  std::shared_ptr<MailSetupSheet> openMailSheet(MailSheetHandlers handlers) override {
    if (!hasWindow) return nullptr;
    mail.push_back(std::make_shared<FakeMailSheet>());
    mail.back()->handlers = std::move(handlers);
    return mail.back();
  }
  bool hasWindow = true;
  std::vector<std::shared_ptr<FakeFeedbinSheet>> feedbin;
  std::vector<std::shared_ptr<FakeMailSheet>> mail;
};

// The base class is constructed before the members, so the manual queue exists by the time
// databaseOptions() takes its address for db.
class SourcePanelPresenterTest : public testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  SourcePanelPresenterTest() : db(databaseOptions()) {}

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    // Database work is queued on the same manual executor as the rest, so a lookup finishes when
    // the test drains that queue and not at some moment of its own.
    options.queueExecutor = &manual;
    return options;
  }

  void registerSource(const std::string& type, const std::string& sourceNamespace, const std::string& setId) {
    db.onWriteQueue([&] {
      // The Set is written before the source that names it. Being an upsert, it can be repeated
      // for a Set that is already there.
      db->sources().upsertDataSet(setId, setId);
      SourceRegistrationRequest request;
      request.type = type;
      request.sourceNamespace = sourceNamespace;
      request.setId = setId;
      request.displayName = "Existing";
      request.isActive = true;
      db->sources().registerSource(request);
    });
  }

  // Both queues until nothing is left on either.
  void settle() {
    // One pass is not enough: what the discovery queue hands back to the main queue arrives after
    // that one was drained. The next round picks it up, and a chain that crosses over more often
    // than the rounds allow would need a higher count.
    for (int round = 0; round < 10; ++round) {
      manual.runUntilIdle();
      discovery.runUntilIdle();
    }
  }

  // Settles, because whether a sheet or the refusal appears depends on the database and is known
  // only after queued work has run.
  void presentFeedbin() {
    onMain([&] { flows.presentFeedbinPanelIfAllowed(); });
    settle();
  }
  // Does not settle, unlike presentFeedbin(). The sheet is there at once, and tests can look at it
  // before the account search has run.
  void presentMail() {
    onMain([&] { flows.presentMailPanel(); });
  }
  void press(const std::function<void()>& handler) {
    onMain(handler);
    settle();
  }

  testing_support::TestDatabase db;
  // Drained only by settle(), so a test that runs manual alone can show that the account search
  // has not happened on the main queue.
  platform::ManualExecutor discovery;
  FakeSourcesCoordinator coordinator;
  FakeSheets sheets;
  testing_support::HeldAlerts alerts;
  int completions = 0;
  // Must stay the last member. It holds the addresses of the members above and a callback that
  // captures this; members are destroyed in reverse order, so it goes before the things it points
  // to.
  SourceSetupFlows flows{SourceSetupFlows::Collaborators{
      &main,
      &alerts,
      {&coordinator, &db.db(), &sheets, nullptr, nullptr, discovery.executor()},
      [this] { ++completions; },
      nullptr}};
};

TEST_F(SourcePanelPresenterTest, AFeedbinSourceInAnySetGivesOnlyTheRefusal) {
  // A source of another type does not count against the one-Feedbin rule, so this first request
  // still opens a sheet.
  registerSource("folder", "folder:/notes", "main");
  presentFeedbin();
  ASSERT_EQ(sheets.feedbin.size(), 1u);
  EXPECT_TRUE(alerts.shown.empty());
  // Closes the first sheet before the second request, so that a sheet still being up cannot be why
  // no further one opens.
  press(sheets.feedbin[0]->handlers.cancel);

  // Another Set's Feedbin source counts as well.
  registerSource("feedbin", "feedbin:me@example.com", "work");
  presentFeedbin();
  EXPECT_EQ(sheets.feedbin.size(), 1u);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Feedbin Already Added");
  EXPECT_EQ(alerts.shown[0].message,
            "Only one Feedbin source is supported. Remove the existing entry before adding it again.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(coordinator.feedbinRequests.empty());
}

TEST_F(SourcePanelPresenterTest, AFailedCreationTellsWhyAndLeavesTheSheetWithWhatWasTyped) {
  struct Case {
    std::exception_ptr error;
    std::string description;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(FeedbinSetupError::missingCredentials()),
       "Enter both email and password to add Feedbin."},
      {std::make_exception_ptr(FeedbinClientError::unauthorized()), "Feedbin authorization failed."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The failure travels as an exception_ptr inside the result with an empty namespace. The fake
    // gives it whatever was typed, so the empty password plays no part in the second case.
    coordinator.feedbinCreation = {"", cases[i].error};
    presentFeedbin();
    // A new sheet is opened in each pass and the earlier one stays in the list: one sheet for i =
    // 0, two for i = 1.
    ASSERT_EQ(sheets.feedbin.size(), i + 1);
    FakeFeedbinSheet& sheet = *sheets.feedbin[i];
    sheet.typedEmail = "me@example.com";
    press(sheet.handlers.submit);
    EXPECT_EQ(sheet.ends, 0);
    EXPECT_EQ(sheet.typedEmail, "me@example.com");
    ASSERT_EQ(alerts.shown.size(), i + 1);
    EXPECT_EQ(alerts.shown[i].style, Alert::Style::warning);
    EXPECT_EQ(alerts.shown[i].title, "Could not add Feedbin");
    EXPECT_EQ(alerts.shown[i].message, cases[i].description);
    EXPECT_TRUE(flows.sourcePanelPresenter()->hasFeedbinSheet());
    // Submitting again asks again; cancelling closes it.
    const std::size_t asked = coordinator.feedbinRequests.size();
    // A press is ignored while a check is running, so this one getting through shows that a
    // failure lifts that block again.
    press(sheet.handlers.submit);
    EXPECT_EQ(coordinator.feedbinRequests.size(), asked + 1);
    press(sheet.handlers.cancel);
    EXPECT_EQ(sheet.ends, 1);
    EXPECT_FALSE(flows.sourcePanelPresenter()->hasFeedbinSheet());
    // The second submit failed as well and added another alert. Cutting back to i + 1 entries
    // keeps one per case: after the first pass one is left, and the next pass expects to find two.
    alerts.shown.erase(alerts.shown.begin() + static_cast<std::ptrdiff_t>(i) + 1, alerts.shown.end());
  }
  EXPECT_EQ(completions, 0);
}

TEST_F(SourcePanelPresenterTest, ASuccessfulSubmitHandsOverTheFieldsAndCompletesOnce) {
  // The check is held open: the sheet stays up meanwhile and a second press is ignored.
  bool answered = false;
  coordinator.onCreateFeedbin =
      [&](const FakeSourcesCoordinator::FeedbinRequest&) -> asio::awaitable<FeedbinSourceCreation> {
    // Waits on the test's clock and looks at the flag again after each second, so the creation
    // stays unanswered through as many settle() calls as the test makes until the clock is
    // advanced.
    while (!answered) {
      auto wait = clock.sleep(main.executor(), std::chrono::seconds(1));
      co_await std::move(wait);
    }
    co_return FeedbinSourceCreation{"feedbin:me@example.com", nullptr};
  };
  presentFeedbin();
  ASSERT_EQ(sheets.feedbin.size(), 1u);
  FakeFeedbinSheet& sheet = *sheets.feedbin[0];
  sheet.typedEmail = " Me@Example.com ";
  sheet.typedPassword = "s3cret pass";
  sheet.interval = "24h";
  press(sheet.handlers.submit);
  press(sheet.handlers.submit);
  ASSERT_EQ(coordinator.feedbinRequests.size(), 1u);
  // The presenter hands the email over as typed, with its spaces and capitals; tidying it is not
  // done on this side of the coordinator.
  EXPECT_EQ(coordinator.feedbinRequests[0].email, " Me@Example.com ");
  EXPECT_EQ(coordinator.feedbinRequests[0].password, "s3cret pass");
  EXPECT_EQ(coordinator.feedbinRequests[0].refreshInterval, FeedbinRefreshInterval::daily);
  EXPECT_EQ(sheet.ends, 0);

  // The flag has to be set before the clock moves. The other way round the coroutine would wake,
  // find it still false and sleep for another second, and the sheet would stay open.
  answered = true;
  clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(sheet.ends, 1);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(alerts.shown.empty());

  // A popup without a usable value reads as every hour.
  coordinator.onCreateFeedbin = nullptr;
  presentFeedbin();
  ASSERT_EQ(sheets.feedbin.size(), 2u);
  sheets.feedbin[1]->interval = std::nullopt;
  press(sheets.feedbin[1]->handlers.submit);
  EXPECT_EQ(coordinator.feedbinRequests.at(1).refreshInterval, FeedbinRefreshInterval::hourly);
  EXPECT_EQ(completions, 2);
}

TEST_F(SourcePanelPresenterTest, CancelOrAnyOtherEndCreatesNothing) {
  // The two kinds of sheet are tracked separately, so both can be up at once and ending one leaves
  // the other.
  presentFeedbin();
  presentMail();
  ASSERT_EQ(sheets.feedbin.size(), 1u);
  ASSERT_EQ(sheets.mail.size(), 1u);
  press(sheets.feedbin[0]->handlers.cancel);
  press(sheets.mail[0]->handlers.cancel);
  EXPECT_EQ(sheets.feedbin[0]->ends, 1);
  EXPECT_EQ(sheets.mail[0]->ends, 1);
  // Presses reaching a sheet that has gone do nothing.
  press(sheets.feedbin[0]->handlers.submit);
  press(sheets.mail[0]->handlers.submit);

  // A sheet the window took away is forgotten too, so the next request opens a fresh one.
  presentMail();
  ASSERT_EQ(sheets.mail.size(), 2u);
  // Plays the window ending the sheet: the handler is called without end(), and is taken out first
  // so that it cannot report a second time.
  onMain([&] { std::exchange(sheets.mail[1]->handlers.ended, {})(); });
  EXPECT_FALSE(flows.sourcePanelPresenter()->hasMailSheet());
  presentMail();
  EXPECT_EQ(sheets.mail.size(), 3u);

  // Without a window nothing shows.
  press(sheets.mail[2]->handlers.cancel);
  // From here the fake returns null for both kinds, and the presenter must not count that as a
  // sheet being up.
  sheets.hasWindow = false;
  presentMail();
  presentFeedbin();
  EXPECT_FALSE(flows.sourcePanelPresenter()->hasMailSheet());
  EXPECT_FALSE(flows.sourcePanelPresenter()->hasFeedbinSheet());

  EXPECT_TRUE(coordinator.feedbinRequests.empty());
  EXPECT_TRUE(coordinator.mailSources.empty());
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SourcePanelPresenterTest, FoundAccountsFillThePopupOffTheMainQueue) {
  coordinator.mailAccounts = {{"V10/IMAP-me@example.com", "me@example.com"}, {"V10/GUID-2", "Work"}};
  // Only the account submitted below gets a folder, since submitting checks that the path exists.
  // The other one is listed and filled in without having one.
  std::filesystem::create_directories(MailSourceIndexer::mailFolder() / "V10" / "GUID-2");
  presentMail();
  ASSERT_EQ(sheets.mail.size(), 1u);
  FakeMailSheet& sheet = *sheets.mail[0];
  // Drains the main queue alone, leaving the search waiting on its own executor.
  manual.runUntilIdle();
  // Nothing is looked for on the main queue.
  EXPECT_EQ(coordinator.mailDiscoveries.load(), 0);
  EXPECT_EQ(sheet.fills, 0);
  settle();
  EXPECT_EQ(coordinator.mailDiscoveries.load(), 1);
  EXPECT_EQ(sheet.items, (std::vector<SourcePanelPopupItem>{{"me@example.com", "V10/IMAP-me@example.com"},
                                                            {"Work", "V10/GUID-2"}}));
  EXPECT_TRUE(sheet.popupEnabled);
  // With both fields still empty, the first account found supplies the path and the name.
  EXPECT_EQ(sheet.path, "V10/IMAP-me@example.com");
  EXPECT_EQ(sheet.name, "me@example.com");

  // A later choice replaces the path and keeps the name that is there.
  sheet.name = "Private";
  // No settle() is needed, as the fields change within the handler itself.
  onMain([&] { sheet.choose(1); });
  EXPECT_EQ(sheet.path, "V10/GUID-2");
  EXPECT_EQ(sheet.name, "Private");
  sheet.range = "3m";
  press(sheet.handlers.submit);
  EXPECT_EQ(coordinator.mailSources, (std::vector<FakeSourcesCoordinator::MailSourceRequest>{
                                         {"V10/GUID-2", "Private", MailDateRange::last3Months}}));
  EXPECT_EQ(sheet.ends, 1);
  EXPECT_EQ(completions, 1);
}

TEST_F(SourcePanelPresenterTest, WithoutAccountsAHandTypedAccountStillCounts) {
  presentMail();
  settle();
  ASSERT_EQ(sheets.mail.size(), 1u);
  FakeMailSheet& sheet = *sheets.mail[0];
  // The single entry has no value and the popup is off, so nothing is written to the path and the
  // user can type one.
  EXPECT_EQ(sheet.items, (std::vector<SourcePanelPopupItem>{{"No accounts found", std::nullopt}}));
  EXPECT_FALSE(sheet.popupEnabled);
  EXPECT_EQ(sheet.path, "");

  // Fields of spaces are ignored silently and the sheet stays.
  sheet.path = "   ";
  sheet.name = "Mine";
  press(sheet.handlers.submit);
  EXPECT_TRUE(coordinator.mailSources.empty());
  EXPECT_EQ(sheet.ends, 0);
  EXPECT_TRUE(flows.sourcePanelPresenter()->hasMailSheet());

  const testing_support::TempDir local;
  // An absolute path outside the Mail folder is accepted as it stands, provided there is something
  // at it.
  const std::string localPath = (local.path() / "V10" / "Local").string();
  std::filesystem::create_directories(localPath);
  // Spaces and the line break around the path are cut off before it is checked and handed over.
  sheet.path = "  " + localPath + " \n";
  sheet.name = " Mine ";
  // Without a usable range the sheet falls back to the last 30 days, whereas the popup of an
  // existing Mail row falls back to all emails.
  sheet.range = std::nullopt;
  press(sheet.handlers.submit);
  EXPECT_EQ(coordinator.mailSources, (std::vector<FakeSourcesCoordinator::MailSourceRequest>{
                                         {localPath, "Mine", MailDateRange::last30Days}}));
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(alerts.shown.empty());
}

// A path with no account at it is refused in the sheet with the reason the Mail source itself
// would log, looked for off the main queue; the sheet stays, and the corrected path is added.
TEST_F(SourcePanelPresenterTest, AnAccountPathWithNothingAtItIsRefusedInTheSheet) {
  presentMail();
  settle();
  FakeMailSheet& sheet = *sheets.mail[0];
  struct Case {
    std::string path;
    std::string shown;
  };
  // A relative path is looked for under the Mail folder and reported in full. An absolute one is
  // reported as typed, and so is one that climbs out with "..", which is not joined to the Mail
  // folder.
  const std::vector<Case> cases = {
      {"V10/IMAP-me@example.com", (MailSourceIndexer::mailFolder() / "V10" / "IMAP-me@example.com").string()},
      {"/nowhere/V10/Local", "/nowhere/V10/Local"},
      {"../V10", "../V10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sheet.error.clear();
    sheet.path = c.path;
    sheet.name = "Me";
    // Calls the handler without press(), which would settle, so that the next check sees the sheet
    // before the discovery executor has had its turn.
    onMain([&] { sheet.handlers.submit(); });
    EXPECT_TRUE(sheet.error.empty()) << "looked for on the main queue";
    settle();
    EXPECT_EQ(sheet.error, "Account path not found: " + c.shown);
    EXPECT_TRUE(coordinator.mailSources.empty());
    EXPECT_EQ(sheet.ends, 0);
    EXPECT_EQ(completions, 0);
  }
  // The path refused in the first case now exists, and the same sheet accepts it. The coordinator
  // gets it in its short relative form, not as the full path shown in the error.
  std::filesystem::create_directories(MailSourceIndexer::mailFolder() / "V10" / "IMAP-me@example.com");
  sheet.path = "V10/IMAP-me@example.com";
  press(sheet.handlers.submit);
  EXPECT_EQ(coordinator.mailSources, (std::vector<FakeSourcesCoordinator::MailSourceRequest>{
                                         {"V10/IMAP-me@example.com", "Me", MailDateRange::last30Days}}));
  EXPECT_EQ(sheet.ends, 1);
}

TEST_F(SourcePanelPresenterTest, AccountsFoundAfterTheSheetWentAreDropped) {
  coordinator.mailAccounts = {{"V10/IMAP-me@example.com", "me@example.com"}};
  presentMail();
  // Gets the first search as far as its own executor, where it waits. The cancel below runs before
  // press() settles, so the answer arrives when the sheet has already gone.
  manual.runUntilIdle();
  press(sheets.mail[0]->handlers.cancel);
  // The next sheet's own discovery fills it; the first one's answer touches neither.
  presentMail();
  settle();
  ASSERT_EQ(sheets.mail.size(), 2u);
  EXPECT_EQ(sheets.mail[0]->fills, 0);
  EXPECT_EQ(sheets.mail[1]->fills, 1);
  EXPECT_EQ(coordinator.mailDiscoveries.load(), 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
