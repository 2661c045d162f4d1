/*
 * Exercises the coordinator's handling of lost and regained mail folder access, from a single
 * folder probe up to the alerts and polls built on it. The first tests call the probe and the
 * delay function directly. The later ones run a coordinator in manual mode inside two fixtures,
 * whose injected probes count their calls and decide which folders can be read. Time moves when a
 * test advances the clock, so pauses are checked to the millisecond. Alerts go to recording
 * presenters, one answering at once and one leaving the answer to the test.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/shell/AlertPresenter.h"
#include "platform/UserActivity.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/mail/MailPermissionProbe.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Kind = MailPermissionProbeResult::Kind;

// Answers every alert with its first button at once and keeps what it showed.
class ImmediateAlerts : public AlertPresenter {
 public:
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    // The three parts become one string, so a test can compare a whole alert at once. An alert
    // without buttons ends in an empty part, which avoids reading buttons[0] of an empty list.
    shown.push_back(alert.title + " | " + alert.message + " | " + (alert.buttons.empty() ? "" : alert.buttons[0]));
    // The choice is delivered before present returns, so whatever the handler does has been
    // started by the time the caller goes on.
    if (onChoice) onChoice(0);
  }
  Strings shown;
};

TEST(MailPermissionProbe, ListingFailuresAreSortedByTheirErrno) {
  testing_support::TempDir files;
  fs::create_directories(files / "account");
  const std::string account = (files / "account").string();
  // Stands in for the directory listing and returns its errno, so a refusal can be tested without
  // changing permissions on disk.
  const auto failingWith = [](int error) { return [error](const std::string&) { return error; }; };

  // A default-constructed result means readable. The fixtures below rely on this when they return
  // an empty result for success.
  EXPECT_EQ(mailPermissionProbe(account), MailPermissionProbeResult{});
  EXPECT_EQ(mailPermissionProbe(account).logDescription(), "readable");
  EXPECT_EQ(mailPermissionProbe((files / "missing").string()).kind, Kind::notFound);
  EXPECT_EQ(mailPermissionProbe((files / "missing").string()).logDescription(),
            "notFound (POSIX 2): No such file or directory");
  const auto denied = mailPermissionProbe(account, failingWith(EACCES));
  EXPECT_TRUE(denied.isPermissionDenied());
  EXPECT_FALSE(denied.isReadable());
  EXPECT_EQ(denied.logDescription(), "permissionDenied (POSIX 13): Permission denied");
  // EPERM and EACCES both count as a refusal, while EIO must stay apart as otherFailure so that a
  // disk error is not reported as missing permission.
  EXPECT_EQ(mailPermissionProbe(account, failingWith(EPERM)).kind, Kind::permissionDenied);
  EXPECT_EQ(mailPermissionProbe(account, failingWith(EIO)).kind, Kind::otherFailure);
  // A relative account path that climbs out of the Mail folder names no folder at all.
  EXPECT_EQ(mailPermissionProbe("../elsewhere").logDescription(), "notFound");
}

TEST(MailAccessPollDelay, StepsUpAfterTenSeventyAndOneHundredNinetyFailures) {
  // Keys are the failures counted so far, values the pause that follows. The pairs sit on both
  // sides of each step: failure 10 still waits 500ms and failure 11 waits 2s, with the same change
  // between 70 and 71 and between 190 and 191. The entry for 1000 shows that the pause stays at
  // 15s.
  const std::map<std::int64_t, std::chrono::nanoseconds> cases = {
      {1, 500ms}, {10, 500ms}, {11, 2s}, {70, 2s}, {71, 5s}, {190, 5s}, {191, 15s}, {1000, 15s}};
  for (const auto& [attempts, pause] : cases) {
    EXPECT_EQ(SourcesCoordinator::mailAccessPollDelayNs(attempts), pause) << attempts;
  }
}

class MailAccessTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  MailAccessTest() {
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      o.userActivity = &activity;
      o.alertPresenter = &alerts;
      o.mailPermissionProbe = [this](const std::string& accountPath) {
        // Indexing creates a zero entry for a path not seen before, so a test can also read the
        // count of a path that was not probed and get 0.
        ++probes[accountPath];
        // The set is consulted at call time, so inserting a path in the middle of a test makes the
        // next probe of it succeed.
        return readable.contains(accountPath) ? MailPermissionProbeResult{}
                                              : MailPermissionProbeResult::fromErrno(EACCES);
      };
    });
    // The first element spells out std::pair to fix the list's element type; the other braces then
    // convert to it. The folder row is there to show that a mail recovery leaves sources of other
    // types alone.
    for (const auto& [type, ns] : {std::pair{"mail", "mail:a"}, {"mail", "mail:b"}, {"folder", "/folder"}}) {
      (void)registry.registerIdentity(addRow(type, ns));
    }
    activate({"mail:a", "mail:b", "/folder"});
  }

  void poll(const std::string& sourceNamespace, const std::string& accountPath) {
    onMain([&] { coordinator->pollMailAccess(sourceNamespace, accountPath); });
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    manual.runUntilIdle();
  }
  // Returns a copy of the handle, which a test can keep after the map entry has been replaced or
  // erased. An empty result means that no poll is registered for the namespace.
  std::optional<platform::TaskHandle> pollOf(const std::string& sourceNamespace) const {
    const auto& polls = coordinator->mailAccessPollTasks();
    const auto it = polls.find(sourceNamespace);
    if (it == polls.end()) return std::nullopt;
    return it->second;
  }

  platform::UserActivity activity{center, /*initiallyActive=*/true};
  ImmediateAlerts alerts;
  std::set<std::string> readable;
  std::map<std::string, int> probes;
  // Written in the form ImmediateAlerts records: title, message and first button, joined by bars.
  const std::string restoredAlert =
      "Mail access restored | tessaro can read the Mail folder again and will rescan Mail now. | OK";
};

TEST_F(MailAccessTest, AReadableFolderRestoresAtOnceForEveryMailSourceAndEndsEveryPoll) {
  poll("mail:a", "A");
  EXPECT_EQ(probes["A"], 1);
  ASSERT_TRUE(pollOf("mail:a").has_value());

  // Only B becomes readable, while A goes on being refused. One success is taken as access to mail
  // as a whole, so both mail sources get a full catch-up and the poll for A ends without a success
  // of its own.
  readable.insert("B");
  poll("mail:b", "B");
  EXPECT_EQ(probes["B"], 1);  // no pause before the first probe
  EXPECT_EQ(requests, (Strings{"full mail:a", "full mail:b"}));
  EXPECT_TRUE(coordinator->mailAccessPollTasks().empty());
  EXPECT_EQ(alerts.shown, Strings{restoredAlert});
  // An hour is far beyond the longest pause of 15s, so a poll for A that had survived would have
  // raised its count.
  advance(1h);
  EXPECT_EQ(probes["A"], 1);  // its poll was cancelled too
}

TEST_F(MailAccessTest, PollingBacksOffUntilTheFolderIsReadable) {
  poll("mail:a", "A");
  EXPECT_EQ(probes["A"], 1);
  advance(499ms);
  EXPECT_EQ(probes["A"], 1);
  advance(1ms);
  EXPECT_EQ(probes["A"], 2);
  // Two probes have run so far. Eight more pauses of 500ms follow failures 2 to 9 and bring the
  // count to 10.
  for (int i = 0; i < 8; ++i) advance(500ms);
  EXPECT_EQ(probes["A"], 10);
  advance(500ms);  // the tenth failure still waits half a second
  EXPECT_EQ(probes["A"], 11);
  advance(1999ms);  // the eleventh waits two
  EXPECT_EQ(probes["A"], 11);
  // Access returns while the poll is waiting. It is noticed at the end of the running 2s pause,
  // 1ms later, not at the moment of the change.
  readable.insert("A");
  advance(1ms);
  EXPECT_EQ(probes["A"], 12);
  EXPECT_EQ(requests, (Strings{"full mail:a", "full mail:b"}));
  EXPECT_FALSE(pollOf("mail:a").has_value());
}

TEST_F(MailAccessTest, OnlyTheFirstAnswerOfTheAlertStartsAPoll) {
  std::function<void(std::int64_t)> answer;
  onMain([&] { answer = coordinator->mailAccessAlertResponseHandler("mail:a", "A"); });
  // The handler takes the alert's response code, not a button index. 1001 leaves the poll map
  // empty and probes nothing, and the same handler still starts a poll when it is called with
  // 1000.
  onMain([&] { answer(1001); });
  EXPECT_FALSE(pollOf("mail:a").has_value());
  EXPECT_EQ(probes["A"], 0);
  onMain([&] { answer(1000); });
  EXPECT_TRUE(pollOf("mail:a").has_value());
  EXPECT_EQ(probes["A"], 1);

  // Answered after the coordinator is gone: nothing.
  onMain([&] { answer = coordinator->mailAccessAlertResponseHandler("mail:b", "B"); });
  // The handler can outlive the coordinator, so it must cope with a coordinator that is already
  // destroyed. It is fetched before the reset because it can't be asked for afterwards.
  onMain([&] { coordinator.reset(); });
  onMain([&] { answer(1000); });
  EXPECT_EQ(probes["B"], 0);
}

TEST_F(MailAccessTest, ANewPollReplacesTheOldOneWhoseEndLeavesTheNewEntry) {
  poll("mail:a", "A");
  // Copied now, because the second poll takes over this map entry.
  const platform::TaskHandle first = *pollOf("mail:a");
  poll("mail:a", "A");
  const platform::TaskHandle second = *pollOf("mail:a");
  EXPECT_FALSE(first == second);
  // Lets the replaced task run to its end. Its cleanup must recognise that the entry for mail:a
  // now belongs to another task; erasing by namespace alone would drop the second poll from the
  // map.
  manual.runUntilIdle();
  EXPECT_TRUE(first.isFinished());
  ASSERT_TRUE(pollOf("mail:a").has_value());
  EXPECT_TRUE(*pollOf("mail:a") == second);
  // Only the new poll goes on probing.
  const int before = probes["A"];
  // The new poll counts its own failures from one, so its first pause is 500ms. A difference of 2
  // would mean that the old poll was still probing.
  advance(500ms);
  EXPECT_EQ(probes["A"], before + 1);
}

TEST_F(MailAccessTest, APollEndsOnceItsSourceIsNoLongerActive) {
  poll("mail:a", "A");
  // The poll is in its first pause when mail:a is deactivated. On waking it checks that the source
  // is active before it probes, so the count stays at 1 and the entry goes away.
  activate({"mail:b", "/folder"});
  advance(500ms);
  EXPECT_EQ(probes["A"], 1);
  EXPECT_FALSE(pollOf("mail:a").has_value());
}

TEST_F(MailAccessTest, AccessBackInTheBackgroundIsToldOnceAtTheNextActivation) {
  // With the user inactive, a successful poll sets a flag instead of presenting the alert.
  activity.setActive(false);
  readable.insert("A");
  poll("mail:a", "A");
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(coordinator->shouldNotifyMailAccessRestored());

  onMain([&] { coordinator->presentDeferredMailAccessRestoredAlertIfNeeded(); });
  // The first call presents the alert and clears the flag, so this second one shows nothing. The
  // activity is still inactive here: the method goes by the flag and leaves the choice of moment
  // to its caller.
  onMain([&] { coordinator->presentDeferredMailAccessRestoredAlertIfNeeded(); });
  EXPECT_EQ(alerts.shown, Strings{restoredAlert});
  EXPECT_FALSE(coordinator->shouldNotifyMailAccessRestored());
}

// Keeps the sheets it was asked for, for the test to answer; shows none while no window is open.
class SheetAlerts : public AlertPresenter {
 public:
  // Drops the handler and keeps the title, so an entry in dialogs reveals that a plain dialog was
  // used where a sheet was expected.
  void present(const Alert& alert, ChoiceHandler) override { dialogs.push_back(alert.title); }
  bool presentSheet(const Alert& alert, ChoiceHandler onChoice) override {
    // Returning false tells the caller that nothing was shown. The handler is not stored in that
    // case, so answers and sheets stay in step, index by index.
    if (!hasWindow) return false;
    sheets.push_back(alert);
    answers.push_back(std::move(onChoice));
    return true;
  }
  bool hasWindow = false;
  std::vector<Alert> sheets;
  std::vector<ChoiceHandler> answers;
  Strings dialogs;
};

class EnsureMailAccessTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  EnsureMailAccessTest() {
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      o.alertPresenter = &alerts;
      // The real listing; a refusal is injected, as root lists any folder.
      o.mailPermissionProbe = [this](const std::string& accountPath) {
        ++probes;
        // The refusal is read at each call, so a test can set it after the fixture is built. With
        // 0 the listing succeeds. A missing folder is still reported as notFound with 0 here, so
        // the probe finds that out apart from this listing.
        return mailPermissionProbe(accountPath, [this](const std::string&) { return refusal; });
      };
    });
    addRow("mail", "mail:a");
    addRow("mail", "mail:b");
    // This row exists but is left out of the activation below, which sets it apart from a
    // namespace with no row at all.
    addRow("mail", "mail:off", /*active=*/false);
    activate({"mail:a", "mail:b"});
    fs::create_directories(account);
  }

  bool ensure(const std::string& sourceNamespace, const std::string& accountPath) {
    // Starts as true, so that a false result must have come from the coordinator.
    bool answer = true;
    onMain([&] { answer = coordinator->ensureMailAccess(sourceNamespace, accountPath); });
    return answer;
  }
  bool polling(const std::string& sourceNamespace) const {
    return coordinator->mailAccessPollTasks().contains(sourceNamespace);
  }
  std::string refusedLine(const std::string& sourceNamespace) const {
    return warning("mail", "Mail permission probe indicates Full Disk Access is missing for " +
                               sourceNamespace + " (" + account +
                               "): permissionDenied (POSIX 13): Permission denied");
  }

  const std::string account = (files / "account").string();
  const std::string noWindowLine = warning("mail",
                                           "Mail Full Disk Access missing, but no window available to "
                                           "present an alert (will skip Mail indexing for "
                                           "now).");
  int refusal = 0;
  int probes = 0;
  SheetAlerts alerts;
};

TEST_F(EnsureMailAccessTest, OnlyAReadableFolderOfAnActiveSourceAnswersTrue) {
  alerts.hasWindow = true;
  EXPECT_TRUE(ensure("mail:a", account));
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(ensure("mail:off", account));
  EXPECT_FALSE(ensure("mail:unknown", account));
  EXPECT_EQ(probes, 1);  // no probe for an inactive namespace
  EXPECT_TRUE(alerts.sheets.empty());
}

TEST_F(EnsureMailAccessTest, AMissingFolderWarnsAtEveryCallAndNeverAsks) {
  alerts.hasWindow = true;
  const std::string missing = (files / "missing").string();
  captureOutput();
  // The source is active and a window is open, so the missing folder alone keeps the sheet away.
  // It doesn't use up a one-time offer either, hence the same warning twice.
  EXPECT_FALSE(ensure("mail:a", missing));
  EXPECT_FALSE(ensure("mail:a", missing));
  const std::string line = warning("mail", "Mail permission probe failed for mail:a (" + missing +
                                               "): notFound (POSIX 2): No such file or directory");
  EXPECT_EQ(count(output(), line), 2);
  EXPECT_TRUE(alerts.sheets.empty());
}

TEST_F(EnsureMailAccessTest, ARefusalWithoutAWindowIsOfferedOnceAndNotAgainWhenAWindowOpens) {
  refusal = EACCES;
  captureOutput();
  EXPECT_FALSE(ensure("mail:a", account));
  EXPECT_EQ(output(), (Strings{refusedLine("mail:a"), noWindowLine}));

  // The single offer for mail:a was used up by the call without a window. Opening one now brings
  // neither a sheet nor a second log line, though access is still refused.
  alerts.hasWindow = true;
  captureOutput();
  EXPECT_FALSE(ensure("mail:a", account));
  EXPECT_TRUE(output().empty());
  EXPECT_TRUE(alerts.sheets.empty());
  EXPECT_FALSE(polling("mail:a"));
}

TEST_F(EnsureMailAccessTest, ARefusalWithAWindowAsksOncePerNamespaceAndCheckAgainStartsThePoll) {
  refusal = EACCES;
  alerts.hasWindow = true;
  captureOutput();
  EXPECT_FALSE(ensure("mail:a", account));  // before the user answers
  EXPECT_EQ(output(), Strings{refusedLine("mail:a")});
  ASSERT_EQ(alerts.sheets.size(), 1u);
  // This reference points into the vector. The sheet for mail:b added further down may move the
  // storage, so it must not be used after that.
  const Alert& sheet = alerts.sheets.front();
  EXPECT_EQ(sheet.style, Alert::Style::warning);
  EXPECT_EQ(sheet.title, "Mail source needs read access");
  EXPECT_EQ(sheet.message,
            "tessaro cannot read Apple Mail data in " + account +
                ". Check that your user account can read this folder and the folders above it, "
                "then re-run the Mail sync.");
  EXPECT_EQ(sheet.buttons, (Strings{"Check Again", "Cancel"}));

  captureOutput();
  EXPECT_FALSE(ensure("mail:a", account));
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(alerts.sheets.size(), 1u);

  const int before = probes;
  // Index 0 is "Check Again". The folder is still refused, so the poll probes once, fails and
  // stays registered.
  onMain([&] { alerts.answers.front()(0); });
  EXPECT_TRUE(polling("mail:a"));
  EXPECT_EQ(probes, before + 1);  // the poll probes at once

  // Another namespace is asked on its own; "Cancel" starts nothing.
  EXPECT_FALSE(ensure("mail:b", account));
  ASSERT_EQ(alerts.sheets.size(), 2u);
  onMain([&] { alerts.answers.back()(1); });
  EXPECT_FALSE(polling("mail:b"));
  EXPECT_TRUE(alerts.dialogs.empty());
}

TEST_F(EnsureMailAccessTest, ARunningPollKeepsTheCheckSilent) {
  refusal = EACCES;
  alerts.hasWindow = true;
  // The poll is started directly, without a sheet before it, so the silence below comes from the
  // running poll and not from an offer already made for mail:b.
  onMain([&] { coordinator->pollMailAccess("mail:b", account); });
  ASSERT_TRUE(polling("mail:b"));
  captureOutput();
  EXPECT_FALSE(ensure("mail:b", account));
  EXPECT_TRUE(output().empty());
  EXPECT_TRUE(alerts.sheets.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
