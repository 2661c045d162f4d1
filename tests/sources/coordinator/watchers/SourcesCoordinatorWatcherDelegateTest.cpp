// The watcher delegate: real folder, Mail and Browser Clips watchers started by the coordinator (and
// the fake Feedbin watcher its factory makes) report through the coordinator's two entries. Mail and
// Feedbin batches reach their real handlers, the Mail one reading messages through a fixture parser
// that notes whether it was called on the main queue; the alert presenter answers as scripted. The
// main queue, the utility work, the database's queues and the clock share one manual executor.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipStorage.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "core/shell/AlertPresenter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "sources/mail/MailMessageParsing.h"
#include "sources/mail/MailPermissionProbe.h"
#include "support/MailFixture.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using testing_support::ScriptedAlerts;

// These texts are the keys of the rows startAll adds and are also built into the expected log
// lines, so a change here reaches both.
constexpr const char* kMail = "mail:work";
constexpr const char* kFeedbin = "feedbin:reader@example.com";
// The part after the colon names the Set, the same S that invalidate passes to the registry.
constexpr const char* kClips = "browser-clips:S";

// The fixture's parser, noting whether any parse ran on the main queue.
class MainQueueNotingParser final : public MailMessageParsing {
 public:
  explicit MainQueueNotingParser(platform::MainQueue& main) : main_(main) {}
  ParsedMailMessage parseEmlx(const fs::path& at, const std::optional<std::string>& mailbox) const override {
    ++parses;
    // The flag latches: one parse on the main queue leaves it set, however many later ones run
    // elsewhere.
    if (main_.isCurrent()) parsedOnMainQueue = true;
    return fixture.parseEmlx(at, mailbox);
  }
  // Status lookups pass straight through without being counted, so parses stands for message reads
  // alone.
  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(const fs::path& file) const override {
    return fixture.envelopeIndexMessageStatus(file);
  }
  testing_support::FixtureMailParser fixture;
  // Mutable because the interface's methods are const. A plain int and bool are enough since all
  // queues share one manual executor.
  mutable int parses = 0;
  mutable bool parsedOnMainQueue = false;

 private:
  platform::MainQueue& main_;
};

class WatcherDelegateTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  WatcherDelegateTest() {
    batchExecutor = manual.executor();
    fs::create_directories(mail.accountFolder());
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.alertPresenter = &alerts;
      // Each probe notes its path and answers permission denied, so a poll that Check Again starts
      // does not find access and is still there for the test to see.
      o.mailPermissionProbe = [this](const std::string& accountPath) {
        probes.push_back(accountPath);
        return MailPermissionProbeResult::fromErrno(EACCES);
      };
      o.mailMessageParser = &parser;
    });
  }

  // The four kinds of source, each with its watcher running.
  void startAll() {
    // The folder's namespace is its path. It has to be set before activateAll, which reads this
    // member.
    folder = addBookmarkedFolder("Notes");
    MailSourceConfig config;
    config.accountPath = mail.accountFolder().string();
    config.accountName = "Work";
    // Kept because the access poll is expected to probe exactly the path stored in the row.
    accountPath = config.accountPath;
    addRow("mail", kMail, true, config.toDictionary());
    FeedbinSourceConfig feedbin;
    feedbin.email = "reader@example.com";
    feedbin.keychainAccount = "feedbin-1";
    addRow("feedbin", kFeedbin, true, feedbin.toDictionary());
    // A clip folder of nothing but white space counts as not configured, so this watcher watches
    // the shared queue folder.
    addRow("chrome", kClips, true, Json{{"clipFolder", " \n "}});
    // Activation has to come before the starts, because a start for a namespace that is not active
    // fails.
    activateAll();
    for (const std::string& ns : {folder, std::string(kMail), std::string(kFeedbin), std::string(kClips)}) {
      ASSERT_EQ(start(ns), Result::started) << ns;
    }
    // Runs what the starts left queued, so none of its output lands in the first capture of a
    // test.
    manual.runUntilIdle();
  }
  // activate replaces the whole active set. Tests narrow it to make a source inactive while its
  // watcher stays installed, then call this to restore all four.
  void activateAll() { activate({folder, kMail, kFeedbin, kClips}); }

  // Needs an installed watcher, as the handle is null without one. The returned shared pointer
  // keeps the watcher alive after a teardown.
  std::shared_ptr<SourceWatcher> watcherOf(const std::string& ns) const { return handle(ns)->watcher; }

  // What one report printed, once every task it started has ended.
  Strings report(const std::shared_ptr<SourceWatcher>& watcher, std::vector<SourceChange> changes) {
    captureOutput();
    onMain([&] { coordinator->sourceWatcherDidDetectChanges(watcher, std::move(changes)); });
    return output();
  }
  // The message becomes the exception's what() text, which the expected log lines end with or
  // contain.
  Strings reportError(const std::shared_ptr<SourceWatcher>& watcher, const std::string& message) {
    captureOutput();
    onMain([&] {
      coordinator->sourceWatcherDidEncounterError(watcher,
                                                  std::make_exception_ptr(std::runtime_error(message)));
    });
    return output();
  }

  // Ends the source's current ingestion run, so the token its watcher started under is stale. The
  // watcher stays installed and the namespace stays active, which leaves the token as the one
  // thing wrong.
  void invalidate(const std::string& ns) {
    const SourceIdentity identity =
        *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); });
    ASSERT_TRUE(registry.invalidateSource(identity.sourceId, ns, "S", {SourceRunDomain::ingestion}, "test"));
  }
  // A new start of the namespace's watcher; the old watcher is returned.
  std::shared_ptr<SourceWatcher> replace(const std::string& ns) {
    // Taken before the teardown, which removes the handle. Holding it also keeps its address from
    // being used again, so the comparison below cannot be fooled.
    std::shared_ptr<SourceWatcher> old = watcherOf(ns);
    // Without the teardown, a start would find a current watcher and answer that it is already
    // running.
    teardown(ns);
    EXPECT_EQ(start(ns), Result::started);
    manual.runUntilIdle();
    EXPECT_NE(watcherOf(ns), old);
    return old;
  }

  static SourceChange change(SourceChangeType type, const std::string& path) {
    return SourceChange{std::move(type), path, {}, std::nullopt};
  }
  // A rename carries both paths in its type and the new one as its path as well.
  static SourceChange rename(const std::string& from, const std::string& to) {
    return change(SourceChangeType::renamed(from, to), to);
  }

  // The ids are sorted in the subquery so that the joined text does not depend on the order in
  // which the rows were stored.
  std::string itemIds() {
    return testing_support::queryText(
        db.file(), "SELECT group_concat(item_id, ',') FROM (SELECT item_id FROM items ORDER BY item_id)");
  }

  testing_support::MailFixture mail;
  MainQueueNotingParser parser{main};
  ScriptedAlerts alerts;
  Strings probes;
  std::string folder;
  std::string accountPath;
};

// ---- Batches ------------------------------------------------------------------------------------------

TEST_F(WatcherDelegateTest, AFolderBatchOfTheRunningWatcherIsAnnouncedAndAppliedUnderItsWatcherStart) {
  startAll();
  const Strings lines = report(watcherOf(folder), {change(SourceChangeType::deleted(), folder + "/gone.md"),
                                                   rename(folder + "/old.md", folder + "/new.md")});

  // Guards the slice below: begin() + 5 on a shorter vector would be undefined.
  ASSERT_GE(lines.size(), 5u);
  // The first five lines are compared in order, the announcement ahead of the processing. One
  // deletion and one rename make input=2 and output=2 with no upsert. The timing line checked
  // after them shows 0.000s throughout because the manual clock does not move during the batch.
  EXPECT_EQ(
      Strings(lines.begin(), lines.begin() + 5),
      (Strings{"🔔 folder watcher detected 2 changes in " + folder, "  ❌ Deleted: " + folder + "/gone.md",
               "  🔄 Renamed: " + folder + "/old.md → " + folder + "/new.md",
               logLine("fileWatcher", "", "Processing 2 file changes directly for: " + folder),
               info("fileWatcher", "[WatcherNormalize] namespace=" + folder +
                                       " input=2 output=2 upsert=0 rename=1 delete=1")}));
  // The batch ran to its end under the watcher's own identity token.
  EXPECT_EQ(count(lines, info("fileWatcher", "[WatcherTiming] namespace=" + folder +
                                                 " sourceType=folder normalize=0.000s upserts=0.000s "
                                                 "deletions=0.000s notify=0.000s")),
            1);
}

TEST_F(WatcherDelegateTest, AFolderBatchOfAnInactiveSourceOrOfAStaleWatcherIsDropped) {
  startAll();
  const std::vector<SourceChange> batch{change(SourceChangeType::deleted(), folder + "/gone.md")};
  // An outdated run token and a replaced watcher give the same line, whereas an inactive source
  // gives none.
  const Strings staleLine{info("fileWatcher", "Ignoring stale watcher callback for " + folder)};

  // The folder's watcher is still installed here, so the missing output comes from the inactive
  // namespace alone.
  activate({kMail});
  EXPECT_TRUE(report(watcherOf(folder), batch).empty());
  // The source is made active again first. Otherwise the silent inactive check would hide the
  // stale token tested next.
  activateAll();

  invalidate(folder);
  EXPECT_EQ(report(watcherOf(folder), batch), staleLine);

  // The namespace has a current watcher again, so the old one is refused for not being the
  // installed one.
  const std::shared_ptr<SourceWatcher> old = replace(folder);
  EXPECT_EQ(report(old, batch), staleLine);
  // An empty batch of the current watcher says nothing either.
  EXPECT_TRUE(report(watcherOf(folder), {}).empty());
}

TEST_F(WatcherDelegateTest, ABrowserClipsBatchOnlyAsksForARecoveryPassAndSaysWhyWhenItCannot) {
  startAll();
  // The clip goes into the shared folder because the blank clipFolder of startAll resolves to it.
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  // The batch is empty and a pass is still asked for: the event itself is the trigger, not the
  // changes it lists.
  EXPECT_EQ(passReasons(report(watcherOf(kClips), {}), kClips), Strings{"fsevents"});

  // Unlike a folder batch, which is dropped silently when its source is inactive, this one leaves
  // a warning. The whole output is compared, so it also shows that no pass was started.
  activate({folder});
  EXPECT_EQ(
      report(watcherOf(kClips), {change(SourceChangeType::added(), "/clips/a.json")}),
      Strings{warning("fileWatcher", std::string("Browser Clips ignored an event from inactive namespace ") +
                                         kClips + "; queued envelopes remain on disk")});
  activateAll();
  invalidate(kClips);
  EXPECT_EQ(
      report(watcherOf(kClips), {}),
      Strings{warning("fileWatcher", std::string("Browser Clips ignored a stale watcher callback for ") +
                                         kClips + "; the current watcher will rescan the queue")});
}

TEST_F(WatcherDelegateTest, AFeedbinBatchIsListedAndHandedOnEvenWhenEmpty) {
  startAll();
  const std::string processing = "SourcesCoordinator: Processing ";
  // The handler's closing line. Its presence shows that a batch got past the route and through the
  // handler.
  const std::string total = info("sources", "SourcesCoordinator: Feedbin total items now 0");

  EXPECT_EQ(report(watcherOf(kFeedbin), {}),
            (Strings{info("sources", processing + "0 Feedbin changes for " + kFeedbin), total}));
  // The handler ran on the main queue under the watcher's run token: its source check passed and it
  // went through every change (an added change without metadata is skipped without a line).
  const Strings lines = report(watcherOf(kFeedbin), {change(SourceChangeType::added(), "feedbin:1"),
                                                     change(SourceChangeType::deleted(), "feedbin:2"),
                                                     rename("feedbin:3", "feedbin:4")});
  // All three changes are listed before the handler's own warning. The deletion finds no item and
  // warns, while the rename of an item that is not stored adds no line.
  EXPECT_EQ(lines,
            (Strings{info("sources", processing + "3 Feedbin changes for " + kFeedbin),
                     info("sources", "SourcesCoordinator: Feedbin change .added feedbin:1"),
                     info("sources", "SourcesCoordinator: Feedbin change .deleted feedbin:2"),
                     info("sources", "SourcesCoordinator: Feedbin change .renamed feedbin:3 -> feedbin:4"),
                     warning("deletion", "Feedbin deletion: item not found for feedbin:2"), total}));

  const std::shared_ptr<SourceWatcher> old = replace(kFeedbin);
  // The stale line stands alone, without the Processing line, so the batch was refused before it
  // was listed or handed on.
  EXPECT_EQ(report(old, {}),
            Strings{info("fileWatcher", std::string("Ignoring stale watcher callback for ") + kFeedbin)});
}

TEST_F(WatcherDelegateTest,
       AMailBatchOfTheCurrentWatcherIsAppliedOffTheMainQueueAndItsHandlerChecksTheToken) {
  // Written before the watcher starts, whose first snapshot takes it in silently.
  testing_support::MailFixture::Message message;
  message.rowId = 1;
  const std::string path = mail.add(message).string();
  startAll();
  // A copy of the handle, so the watcher used below does not depend on what the coordinator holds
  // later.
  const SourcesCoordinator::SourceWatcherHandle running = *handle(kMail);
  const std::string noApplied = info(
      "mail",
      std::string("processMailWatcherChanges: no applied changes; skipping lastSync update for ") + kMail);

  const Strings lines = report(running.watcher, {change(SourceChangeType::added(), path)});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Strings(lines.begin(), lines.begin() + 3),
            (Strings{std::string("🔔 mail watcher detected 1 changes in ") + kMail, "  ➕ Added: " + path,
                     logLine("mail", "", std::string("Processing 1 file changes directly for: ") + kMail)}));
  EXPECT_EQ(itemIds(), "mail:1@example.com");
  // The count covers the watcher's start as well as the batch, so the first snapshot did not parse
  // the message through this parser.
  EXPECT_EQ(parser.parses, 1);
  EXPECT_FALSE(parser.parsedOnMainQueue);
  // An empty batch reaches the handler too, with no line of the route's own.
  EXPECT_EQ(report(running.watcher, {}), Strings{noApplied});

  // The route does not ask the registry; the handler's own check drops the batch.
  invalidate(kMail);
  // The announcement lines still come first for a stale run, which is why the last line is the one
  // compared.
  const Strings stale = report(running.watcher, {change(SourceChangeType::modified(), path)});
  EXPECT_EQ(stale.back(), info("mail", std::string("processMailWatcherChanges: dropped stale run for ") +
                                           kMail + " (preflight)"));
  // Still 1: the stale run was dropped before the modified message was read again.
  EXPECT_EQ(parser.parses, 1);
}

TEST_F(WatcherDelegateTest, AMailBatchOfAReplacedWatcherOrAnInactiveSourceEndsWithoutATrace) {
  startAll();
  const std::vector<SourceChange> batch{change(SourceChangeType::deleted(), "/m/1.emlx")};
  activate({folder});
  // Not even the announcement is printed, so the activation check comes before it on the Mail
  // route.
  EXPECT_TRUE(report(watcherOf(kMail), batch).empty());
  activateAll();
  const std::shared_ptr<SourceWatcher> old = replace(kMail);
  // A replaced Mail watcher is dropped silently, where a folder or Feedbin one leaves a line about
  // the stale callback.
  EXPECT_TRUE(report(old, batch).empty());
}

TEST_F(WatcherDelegateTest, EveryKindOfChangeHasItsLineAndOnlyAtTheFullLevel) {
  startAll();
  const std::vector<SourceChange> batch{change(SourceChangeType::added(), "/a"),
                                        change(SourceChangeType::modified(), "/m"),
                                        change(SourceChangeType::deleted(), "/d"), rename("/a", "/b")};
  const std::string announced = std::string("🔔 mail watcher detected 4 changes in ") + kMail;

  // None of these paths exists. The lines compared are printed before the handler gets to work, so
  // that does not matter here.
  const Strings full = report(watcherOf(kMail), batch);
  ASSERT_GE(full.size(), 5u);
  EXPECT_EQ(Strings(full.begin(), full.begin() + 5),
            (Strings{announced, "  ➕ Added: /a", "  ✏️ Modified: /m", "  ❌ Deleted: /d",
                     "  🔄 Renamed: /a → /b"}));

  // Holds to the end of the test, so it has to come after the report made at the full level.
  testing_support::ScopedLogLevel focused(LogLevel::focused);
  const Strings quieter = report(watcherOf(kMail), batch);
  EXPECT_EQ(count(quieter, announced), 1);
  // The lines for single changes are recognised by their two leading spaces, so this check depends
  // on that indentation.
  for (const std::string& line : quieter) EXPECT_FALSE(line.starts_with("  ")) << line;
}

TEST_F(WatcherDelegateTest, BothEntriesReturnBeforeAnyOfTheirWorkRuns) {
  startAll();
  captureOutput();
  // Both entries and the marker run in one task on the main queue. Work done inside an entry would
  // therefore print ahead of the marker.
  onMain([&] {
    coordinator->sourceWatcherDidDetectChanges(watcherOf(kFeedbin), {});
    coordinator->sourceWatcherDidEncounterError(watcherOf(folder),
                                                std::make_exception_ptr(std::runtime_error("disk gone")));
    std::fputs("entries returned\n", stdout);
    std::fflush(stdout);
  });
  const Strings lines = output();
  // The error's line falls between the two Feedbin lines: the batch prints its first line, gives
  // way, and finishes after the error's task has run.
  EXPECT_EQ(lines,
            (Strings{"entries returned",
                     info("sources",
                          std::string("SourcesCoordinator: Processing 0 Feedbin changes for ") + kFeedbin),
                     error("fileWatcher", "Source watcher error for " + folder + ": disk gone"),
                     info("sources", "SourcesCoordinator: Feedbin total items now 0")}));
}

// ---- Errors -----------------------------------------------------------------------------------------------

TEST_F(WatcherDelegateTest, AnErrorOfAnyKindButMailEndsInItsLogLine) {
  startAll();
  std::vector<std::string> posted;
  auto watch =
      center.addObserver("", [&](const platform::Notification& notice) { posted.push_back(notice.name); });

  // The whole output is compared, so the error line is the only one for either source.
  for (const std::string& ns : {folder, std::string(kFeedbin)}) {
    EXPECT_EQ(reportError(watcherOf(ns), "disk gone"),
              Strings{error("fileWatcher", "Source watcher error for " + ns + ": disk gone")});
  }
  // Browser Clips errors go through the failure log: the same text once in five minutes.
  const std::string clipError =
      std::string("Browser Clips watcher error for ") + kClips + ": disk gone; periodic recovery will retry";
  EXPECT_EQ(reportError(watcherOf(kClips), "disk gone"), Strings{error("fileWatcher", clipError)});
  // The clock has not moved since the first report, so the same text is held back. The failure log
  // still has it, under the watcher-event key.
  EXPECT_TRUE(reportError(watcherOf(kClips), "disk gone").empty());
  EXPECT_EQ(clipFailures(),
            (std::map<std::string, std::string>{{std::string("watcher-event:") + kClips, clipError}}));
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(coordinator->mailAccessPollTasks().empty());
}

TEST_F(WatcherDelegateTest, AMailErrorOfAnInactiveSourceOrAStaleWatcherIsLoggedAndIgnored) {
  startAll();
  // This line is printed before the checks, so it appears for errors that are then ignored.
  const std::string errorLine =
      error("fileWatcher", std::string("Source watcher error for ") + kMail + ": denied");

  activate({folder});
  EXPECT_EQ(reportError(watcherOf(kMail), "denied"),
            (Strings{errorLine, info("fileWatcher",
                                     std::string("Ignoring watcher error for inactive source: ") + kMail)}));
  activateAll();
  const std::shared_ptr<SourceWatcher> old = replace(kMail);
  EXPECT_EQ(reportError(old, "denied"),
            (Strings{errorLine, info("fileWatcher",
                                     std::string("Ignoring watcher error from stale watcher: ") + kMail)}));
  // The run token plays no part here: the current watcher of an invalidated run still asks.
  invalidate(kMail);
  // Checked before the next report, so that the single alert counted afterwards must belong to the
  // invalidated run.
  EXPECT_TRUE(alerts.shown.empty());
  reportError(watcherOf(kMail), "denied");
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(WatcherDelegateTest, AMailErrorAsksForAccessAndCheckAgainPollsTheAccountFolder) {
  startAll();
  struct Case {
    const char* label;
    // An index into the alert's buttons: 0 is Check Again and 1 is Dismiss.
    std::size_t answer;
    bool withoutConfiguration;
    Strings probed;
  };
  // The order matters. Dismiss expects no poll task, so it runs before a case that starts one, and
  // the last case clears the row's configuration for good.
  const std::vector<Case> cases = {
      {"dismiss", 1, false, {}},
      {"check again", 0, false, {accountPath}},
      {"check again without a configuration", 0, true, {kMail}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    alerts.shown.clear();
    alerts.fallbackAnswer = testCase.answer;
    probes.clear();
    // Without a configuration there is no account path, and the poll falls back to probing the
    // namespace itself, here mail:work.
    if (testCase.withoutConfiguration) {
      db.onWriteQueue([&] {
        db->executeSQLThrowing(
            std::string("UPDATE sources SET config = NULL WHERE namespace = '") + kMail + "'", "test.setup");
      });
    }

    reportError(watcherOf(kMail), "Unable to read the Mail folder.");

    // Stops the test before shown[0] is read from an empty list.
    ASSERT_EQ(alerts.shown.size(), 1u);
    const Alert& alert = alerts.shown[0];
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.title, "Mail source needs access");
    EXPECT_EQ(alert.message,
              "Unable to read the Mail folder.\nFix the folder's permissions, then choose Check Again.");
    EXPECT_EQ(alert.buttons, (Strings{"Check Again", "Dismiss"}));
    // The poll probes at once, then waits on the clock.
    EXPECT_EQ(probes, testCase.probed);
    EXPECT_EQ(coordinator->mailAccessPollTasks().contains(kMail), !testCase.probed.empty());
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
