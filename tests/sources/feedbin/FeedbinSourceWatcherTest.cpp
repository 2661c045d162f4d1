// The Feedbin watcher on a manual executor and clock: a fake client whose calls the test can hold
// open, a real database file with the Feedbin source row and its items, a keychain in memory and a
// recording delegate; one sync runs end to end with the real client against a local server.
#include "sources/feedbin/FeedbinSourceWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/IPAddress.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/KeychainHelper.h"
#include "core/shell/AlertPresenter.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/feedbin/FeedbinAlerts.h"
#include "sources/feedbin/FeedbinSyncErrorAlert.h"
#include "sources/feedbin/FeedbinSyncIncomplete.h"
#include "support/DriveManualExecutor.h"
#include "support/LocalHttpServer.h"
#include "support/ScopedLogLevel.h"
#include "support/SelfSignedCertificate.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kNamespace = "feedbin:me@example.com";
constexpr const char* kAccount = "feedbin:feedbin:me@example.com";

// Answers from fields the test sets; a held call waits on its own clock until the test lets it go
// (or its task is cancelled).
struct FakeClient final : FeedbinClientProtocol {
  explicit FakeClient(platform::ManualClock& hold) : hold(hold) {}

  asio::awaitable<std::vector<std::int64_t>> fetchStarredEntryIDs(FeedbinCredentials credentials) override {
    calls.push_back("starred " + credentials.email + "|" + credentials.password);
    if (holdStarred) co_await hold.sleep(1h);
    if (starredError) std::rethrow_exception(starredError);
    co_return starred;
  }
  asio::awaitable<FeedbinEntryBatch> fetchEntries(std::vector<std::int64_t> ids, FeedbinCredentials,
                                                  std::int64_t chunkSize) override {
    calls.push_back("entries " + std::to_string(ids.size()) + " chunk " + std::to_string(chunkSize));
    if (entriesError) std::rethrow_exception(entriesError);
    FeedbinEntryBatch found;
    for (const std::int64_t id : ids) {
      FeedbinEntry entry = entryOf(id);
      entry.title = "Entry " + std::to_string(id);
      found.entries.push_back(entry);
    }
    co_return found;
  }
  asio::awaitable<FeedbinEntryBatch> fetchStarredEntriesPaged(FeedbinCredentials, std::int64_t perPage,
                                                              std::int64_t maxPages) override {
    calls.push_back("pages " + std::to_string(perPage) + " " + std::to_string(maxPages));
    FeedbinEntryBatch found;
    for (const std::int64_t id : pagedIds) found.entries.push_back(entryOf(id));
    co_return found;
  }
  asio::awaitable<std::vector<FeedbinSubscription>> fetchSubscriptions(FeedbinCredentials) override {
    calls.push_back("subscriptions");
    co_return std::vector<FeedbinSubscription>{};
  }
  asio::awaitable<std::string> fetchExtractedContent(Url address, FeedbinCredentials) override {
    calls.push_back("extract " + address.absoluteString());
    // An article host that takes a day to answer, as far as any sync can tell.
    if (holdExtracts || hungHosts.contains(address.hostName().value_or(""))) co_await hold.sleep(24h);
    if (!article) throw FeedbinClientError::notFound();
    co_return *article;
  }

  FeedbinEntry entryOf(std::int64_t id) const {
    FeedbinEntry entry;
    entry.id = id;
    entry.content = "<p>Short body " + std::to_string(id) + "</p>";
    if (withArticles) entry.extractedContentURL = "https://extract.example/" + std::to_string(id);
    return entry;
  }

  platform::ManualClock& hold;
  bool holdStarred = false;
  std::vector<std::int64_t> starred;
  std::exception_ptr starredError;
  std::exception_ptr entriesError;
  std::vector<std::int64_t> pagedIds;
  bool withArticles = false;
  bool holdExtracts = false;
  std::set<std::string> hungHosts;
  std::optional<std::string> article;
  Strings calls;
};

struct RecordingDelegate final : SourceWatcherDelegate {
  void sourceWatcherDidDetectChanges(const std::shared_ptr<SourceWatcher>&,
                                     std::vector<SourceChange> changes) override {
    batches.push_back(std::move(changes));
  }
  void sourceWatcherDidEncounterError(const std::shared_ptr<SourceWatcher>&,
                                      std::exception_ptr error) override {
    errors.push_back(error);
  }
  std::vector<std::vector<SourceChange>> batches;
  std::vector<std::exception_ptr> errors;
};

struct RecordingAlertPresenter final : AlertPresenter {
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    pending = std::move(onChoice);
  }
  void dismiss() {
    ChoiceHandler handler = std::move(pending);
    pending = nullptr;
    if (handler) handler(1);
  }
  std::vector<Alert> shown;
  ChoiceHandler pending;
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class FeedbinSourceWatcherTest : public ::testing::Test {
 protected:
  FeedbinSourceWatcherTest() {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace) VALUES (7, 'feedbin', '" + std::string(kNamespace) + "')",
          "test.setup");
      db->executeSQLThrowing(
          "INSERT INTO items(id, source_id, item_id, display_name, modified_at) VALUES "
          "(1, 7, 'feedbin:1', 'one', 1), (2, 7, 'feedbin:2', 'two', 1), (3, 7, 'x', 'other', 1)",
          "test.setup");
    });
    credentials->savePassword("s3cret", kAccount);
    failures =
        center.addObserver(std::string(quorvelFeedbinSyncFailed), [this](const platform::Notification& n) {
          if (const auto* failure = n.payloadAs<FeedbinSyncFailure>()) failed.push_back(*failure);
        });
    updates =
        center.addObserver(std::string(quorvelFeedbinConfigUpdated), [this](const platform::Notification& n) {
          if (const auto* ns = n.payloadAs<std::string>()) updated.push_back(*ns);
        });
  }
  ~FeedbinSourceWatcherTest() override {
    if (watcher) watcher->stopWatching();
    settle();
    if (capturing) (void)::testing::internal::GetCapturedStdout();
  }

  // With stored, the watcher of a new start begins from the configuration an earlier one reported.
  void makeWatcher(FeedbinRefreshInterval interval = FeedbinRefreshInterval::hourly,
                   std::shared_ptr<FeedbinClientProtocol> use = nullptr,
                   std::optional<FeedbinSourceConfig> stored = std::nullopt) {
    SourceWatcherOptions options;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.manualExecutor = &manual;
    watcher = FeedbinSourceWatcher::make(
        kNamespace, stored.value_or(FeedbinSourceConfig{"me@example.com", kAccount, interval, {}}),
        use ? use : client, credentials, db.db(), options);
    watcher->setDelegate(delegate);
    watcher->setOnConfigUpdated(
        [this](FeedbinSourceWatching&, const FeedbinSourceConfig& config) -> asio::awaitable<void> {
          configs.push_back(config);
          co_return;
        });
  }

  // Runs the queues until nothing more is ready and the database's threads have answered.
  void settle() {
    testing_support::driveUntil(
        manual, [] { return false; }, 100ms);
  }
  void capture() {
    ::testing::internal::CaptureStdout();
    capturing = true;
  }
  Strings output() {
    Strings lines;
    if (!capturing) return lines;
    std::istringstream printed(::testing::internal::GetCapturedStdout());
    capturing = false;
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
    return lines;
  }
  static bool has(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string infoLine(const std::string& message) {
    return ".sources - ℹ️ FeedbinSourceWatcher: " + message;
  }
  // Items of the source for these entries, as an earlier sync stored them.
  void storeEntryItems(const std::vector<std::int64_t>& entryIds) {
    db.onWriteQueue([&] {
      for (const std::int64_t id : entryIds) {
        db->executeSQLThrowing(
            "INSERT INTO items(source_id, item_id, display_name, modified_at) VALUES (7, "
            "'feedbin:" +
                std::to_string(id) + "', 'x', 1)",
            "test.setup");
      }
    });
  }
  std::size_t count(const std::string& call) const {
    return static_cast<std::size_t>(std::count_if(client->calls.begin(), client->calls.end(),
                                                  [&](const std::string& c) { return c.starts_with(call); }));
  }

  testing_support::ScopedLogLevel logLevel{LogLevel::full};
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::ManualClock holdClock{manual};
  platform::NotificationCenter center;
  testing_support::TestDatabase db;
  platform::InMemoryKeychain keychain;
  std::shared_ptr<FeedbinCredentialsStore> credentials = std::make_shared<FeedbinCredentialsStore>(keychain);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(holdClock);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<FeedbinSourceWatcher> watcher;
  platform::NotificationCenter::Observation failures;
  platform::NotificationCenter::Observation updates;
  std::vector<FeedbinSyncFailure> failed;
  Strings updated;
  std::vector<FeedbinSourceConfig> configs;
  bool capturing = false;
};

// Runs an operation of the watcher on the main queue; done() tells when it has returned.
struct Pending {
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<SourceChange>> changes = std::make_shared<std::vector<SourceChange>>();
  bool done() const { return *finished; }
};

Pending checkForChanges(platform::MainQueue& main, const std::shared_ptr<FeedbinSourceWatcher>& watcher) {
  Pending pending;
  platform::coSpawn(main.executor(), [watcher, pending]() -> asio::awaitable<void> {
    *pending.changes = co_await watcher->checkForChanges();
    *pending.finished = true;
  });
  return pending;
}

bool hasLineEndingIn(const Strings& lines, const std::string& end) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.ends_with(end); });
}

TEST_F(FeedbinSourceWatcherTest, ASyncAddsEachNewEntryAloneThenDeletesTheUnstarredAndRecordsTheTime) {
  client->starred = {1, 3};
  makeWatcher();
  capture();
  watcher->startWatching();
  settle();
  const Strings lines = output();

  EXPECT_TRUE(has(lines, infoLine("Starting Feedbin sync for feedbin:me@example.com…")));
  EXPECT_TRUE(has(lines, infoLine("fetched 2 starred IDs from Feedbin")));
  EXPECT_TRUE(has(lines, infoLine("found 3 local Feedbin items")));
  EXPECT_TRUE(has(lines, infoLine("delta toAdd=1 toRemove=1")));
  EXPECT_TRUE(has(lines, infoLine("Sync complete for feedbin:me@example.com (emitted 2 changes)")));
  EXPECT_EQ(client->calls, (Strings{"starred me@example.com|s3cret", "subscriptions", "entries 1 chunk 50"}));
  ASSERT_EQ(delegate->batches.size(), 2u);
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  EXPECT_EQ(delegate->batches[0][0].type, SourceChangeType::added());
  EXPECT_EQ(delegate->batches[0][0].path, "feedbin:3");
  ASSERT_EQ(delegate->batches[1].size(), 1u);
  EXPECT_EQ(delegate->batches[1][0].type, SourceChangeType::deleted());
  EXPECT_EQ(delegate->batches[1][0].path, "feedbin:2");
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].lastSyncAt, clock.wallNow());
  EXPECT_EQ(updated, Strings{kNamespace});
  EXPECT_FALSE(watcher->hasSyncTaskForTesting());

  // Nothing differs: the time, the callback and the notice all the same.
  client->starred = {1, 2};
  clock.advance(5s);
  capture();
  const Pending manual = checkForChanges(main, watcher);
  settle();
  ASSERT_TRUE(manual.done());
  EXPECT_TRUE(manual.changes->empty());
  EXPECT_TRUE(has(output(), infoLine("Sync complete for feedbin:me@example.com (emitted 0 changes)")));
  EXPECT_EQ(delegate->batches.size(), 2u);
  EXPECT_EQ(configs.size(), 2u);
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  EXPECT_EQ(updated.size(), 2u);
}

// The HTML parser cannot be started: a new entry is not stored with its markup as text, nor
// without text; it is left for a later sync, which stores it once the parser is back. The sync goes
// on with the rest (the unstarred entry is deleted).
TEST_F(FeedbinSourceWatcherTest, AnEntryWhoseTextCannotBeReadForWantOfTheParserIsLeftForALaterSync) {
  client->starred = {1, 3};
  HtmlParserProcess::shared().setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchParser"));
  makeWatcher();
  capture();
  watcher->startWatching();
  settle();
  const Strings lines = output();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("feedbin entry 3 waits for the HTML parser") != std::string::npos;
  }));
  ASSERT_EQ(delegate->batches.size(), 1u);
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  EXPECT_EQ(delegate->batches[0][0].type, SourceChangeType::deleted());
  EXPECT_EQ(delegate->batches[0][0].path, "feedbin:2");

  HtmlParserProcess::shared().setProgramLocatorForTesting({});
  client->starred = {1, 3};
  const Pending manual = checkForChanges(main, watcher);
  settle();
  ASSERT_TRUE(manual.done());
  // The recording delegate stores nothing: the unstarred entry is deleted again after it.
  ASSERT_EQ(delegate->batches.size(), 3u);
  ASSERT_EQ(delegate->batches[1].size(), 1u);
  EXPECT_EQ(delegate->batches[1][0].type, SourceChangeType::added());
  EXPECT_EQ(delegate->batches[1][0].path, "feedbin:3");
  EXPECT_EQ((*delegate->batches[1][0].metadata)["content"], "Short body 3");
}

TEST_F(FeedbinSourceWatcherTest, RequestsDuringASyncFoldIntoOneMoreSyncThatTheirCallersWaitFor) {
  client->starred = {1, 2};
  client->holdStarred = true;
  makeWatcher();
  watcher->startWatching();
  settle();
  ASSERT_EQ(count("starred"), 1u);
  const Pending first = checkForChanges(main, watcher);
  const Pending second = checkForChanges(main, watcher);
  watcher->refreshNow();
  settle();
  EXPECT_EQ(count("starred"), 1u);

  holdClock.advance(1h);
  settle();
  // The follow-up runs in the same task, and the callers wait for it too.
  EXPECT_EQ(count("starred"), 2u);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  holdClock.advance(1h);
  settle();
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(count("starred"), 2u);
  EXPECT_FALSE(watcher->hasSyncTaskForTesting());
}

TEST_F(FeedbinSourceWatcherTest, StoppingCancelsTheSyncAndRefusesLaterRequests) {
  client->starred = {3};
  client->holdStarred = true;
  makeWatcher();
  watcher->startWatching();
  settle();
  watcher->stopWatching();
  settle();
  holdClock.advance(1h);
  settle();
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_TRUE(delegate->errors.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_FALSE(watcher->config().lastSyncAt);
  EXPECT_FALSE(watcher->hasSyncTaskForTesting());
  EXPECT_FALSE(watcher->hasTimerForTesting());

  capture();
  watcher->refreshNow();
  settle();
  EXPECT_TRUE(has(output(), infoLine("ignored stale/inactive sync request (manual)")));
  EXPECT_EQ(count("starred"), 1u);
}

TEST_F(FeedbinSourceWatcherTest, TheTimerFollowsTheIntervalAndAnIntervalChangeStartsNoSync) {
  client->starred = {1, 2};
  makeWatcher(FeedbinRefreshInterval::manual);
  watcher->startWatching();
  settle();
  EXPECT_EQ(count("starred"), 1u);
  EXPECT_FALSE(watcher->hasTimerForTesting());

  watcher->updateRefreshInterval(FeedbinRefreshInterval::fifteenMinutes);
  settle();
  EXPECT_TRUE(watcher->hasTimerForTesting());
  EXPECT_EQ(configs.back().refreshInterval, FeedbinRefreshInterval::fifteenMinutes);
  EXPECT_EQ(count("starred"), 1u);
  clock.advance(899s);
  settle();
  EXPECT_EQ(count("starred"), 1u);
  clock.advance(1s);
  settle();
  EXPECT_EQ(count("starred"), 2u);
  clock.advance(900s);
  settle();
  EXPECT_EQ(count("starred"), 3u);

  watcher->stopWatching();
  const std::size_t reported = configs.size();
  watcher->updateRefreshInterval(FeedbinRefreshInterval::daily);
  EXPECT_EQ(watcher->config().refreshInterval, FeedbinRefreshInterval::daily);
  EXPECT_FALSE(watcher->hasTimerForTesting());
  EXPECT_EQ(configs.size(), reported);
}

// A 401 stops the timed syncs, which would only be refused again; manual syncs still run, and the
// first that gets through (the password fixed, the service back) starts the timed ones again.
TEST_F(FeedbinSourceWatcherTest, RefusedCredentialsStopTimedSyncsUntilASyncGetsThrough) {
  client->starredError = std::make_exception_ptr(FeedbinClientError::unauthorized());
  makeWatcher();
  watcher->startWatching();
  settle();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].sourceNamespace, kNamespace);
  EXPECT_EQ(describe(failed[0].error), "Feedbin authorization failed.");
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_FALSE(watcher->hasTimerForTesting());
  EXPECT_FALSE(watcher->config().lastSyncAt);
  clock.advance(2h);
  settle();
  EXPECT_EQ(count("starred"), 1u);

  EXPECT_EQ(watcher->config().lastSyncError,
            "Feedbin sync needs attention: tessaro couldn\u2019t authenticate with Feedbin.");
  // Refused again by hand: still stopped.
  watcher->refreshNow();
  settle();
  EXPECT_EQ(count("starred"), 2u);
  EXPECT_FALSE(watcher->hasTimerForTesting());

  client->starredError = nullptr;
  client->starred = {1, 2};
  watcher->refreshNow();
  settle();
  EXPECT_EQ(count("starred"), 3u);
  EXPECT_TRUE(watcher->config().lastSyncAt);
  EXPECT_FALSE(watcher->config().lastSyncError);
  EXPECT_TRUE(watcher->hasTimerForTesting());
  for (const std::size_t timed : {4u, 5u}) {
    clock.advance(1h);
    settle();
    EXPECT_EQ(count("starred"), timed);
  }

  // Any other failure keeps the timer.
  client->starredError = std::make_exception_ptr(FeedbinClientError::server(500, "x"));
  watcher->startWatching();
  settle();
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_TRUE(watcher->hasTimerForTesting());

  // A missing password stops it like refused credentials.
  client->starredError = nullptr;
  credentials->deletePassword(kAccount);
  watcher->refreshNow();
  settle();
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(describe(failed[3].error), "No keyring item found for the requested account.");
  EXPECT_FALSE(watcher->hasTimerForTesting());
}

// A locked keyring keeps the password back without saying anything of it: the alert says the
// keyring is locked and how to unlock it, under a key of its own beside a real 401's, and never
// advises removing the source. Timed syncs wait for it; the first sync that reads the password once
// it is unlocked brings them back.
TEST_F(FeedbinSourceWatcherTest, ALockedKeyringIsToldAsLockedAndTimedSyncsComeBackOnceItIsUnlocked) {
  RecordingAlertPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  client->starred = {1, 2};
  keychain.setLocked(true);
  makeWatcher();
  watcher->startWatching();
  settle();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(count("starred"), 0u);
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].title, "Keyring locked");
  EXPECT_NE(
      presenter.shown[0].message.find("The keyring is locked, so your Feedbin password could not be read."),
      std::string::npos);
  EXPECT_EQ(presenter.shown[0].message.find("remove"), std::string::npos);
  presenter.dismiss();
  EXPECT_FALSE(watcher->hasTimerForTesting());
  clock.advance(3h);
  settle();
  EXPECT_EQ(failed.size(), 1u);

  // A real 401 meanwhile is told beside it, not held back as the same problem.
  keychain.setLocked(false);
  client->starredError = std::make_exception_ptr(FeedbinClientError::unauthorized());
  watcher->refreshNow();
  settle();
  ASSERT_EQ(presenter.shown.size(), 2u);
  EXPECT_EQ(presenter.shown[1].title, "Feedbin sync needs attention");
  presenter.dismiss();
  EXPECT_FALSE(watcher->hasTimerForTesting());

  // Locked again, then unlocked and refreshed: the password is read, the sync goes through and the
  // timer runs again.
  client->starredError = nullptr;
  keychain.setLocked(true);
  watcher->startWatching();
  settle();
  EXPECT_FALSE(watcher->hasTimerForTesting());
  keychain.setLocked(false);
  watcher->refreshNow();
  settle();
  EXPECT_TRUE(watcher->config().lastSyncAt);
  EXPECT_TRUE(watcher->hasTimerForTesting());
  const std::size_t before = count("starred");
  clock.advance(1h);
  settle();
  EXPECT_EQ(count("starred"), before + 1);
}

TEST_F(FeedbinSourceWatcherTest, AMissingRowIsLoggedOnlyAndFailingEntriesFallBackToThePages) {
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM sources WHERE id = 7", "test.setup"); });
  client->starred = {1, 2};
  makeWatcher();
  capture();
  watcher->startWatching();
  settle();
  EXPECT_TRUE(
      hasLineEndingIn(output(), "Feedbin watcher could not resolve source id for feedbin:me@example.com"));
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(delegate->errors.empty());
  EXPECT_TRUE(updated.empty());
  EXPECT_TRUE(watcher->hasTimerForTesting());
  EXPECT_TRUE(client->calls.empty());

  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace) VALUES (7, 'feedbin', '" + std::string(kNamespace) + "')",
        "test.setup");
  });
  client->starred = {1, 2, 4, 5};
  client->entriesError = std::make_exception_ptr(FeedbinClientError::server(500, "x"));
  client->pagedIds = {5, 9, 4};
  capture();
  watcher->refreshNow();
  settle();
  const Strings lines = output();
  EXPECT_TRUE(hasLineEndingIn(lines,
                              "FeedbinSourceWatcher: primary entries fetch failed (server(status: 500, body: "
                              "x)). Falling back to starred pagination."));
  EXPECT_TRUE(has(lines, infoLine("fallback fetched 3 entries")));
  EXPECT_TRUE(has(lines, infoLine("emitting .added (fallback) for feedbin entry 5")));
  EXPECT_EQ(count("pages 50 20"), 1u);
  ASSERT_EQ(delegate->batches.size(), 2u);
  EXPECT_EQ(delegate->batches[0][0].path, "feedbin:5");
  EXPECT_EQ(delegate->batches[1][0].path, "feedbin:4");
}

TEST_F(FeedbinSourceWatcherTest, OneSyncEndToEndWithTheRealClient) {
  testing_support::LocalHttpServer server;
  server.routes().Get("/v2/starred_entries.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("[1, 3]", "application/json");
  });
  server.routes().Get("/v2/subscriptions.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"([{"id": 1, "feed_id": 10, "title": "Blog", "site_url": "https://b.example"}])",
                         "application/json");
  });
  server.routes().Get("/v2/entries.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        R"([{"id": 3, "feed_id": 10, "title": "Three", "content": "<p>Hello <b>world</b></p>"}])",
        "application/json");
  });
  platform::HttpClient http;
  FeedbinClient::Options options;
  options.http = &http;
  makeWatcher(FeedbinRefreshInterval::hourly,
              std::make_shared<FeedbinClient>(*Url::parse(server.url("/v2")), options));
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !updated.empty(); }));
  settle();
  ASSERT_EQ(delegate->batches.size(), 2u);
  const SourceChange& added = delegate->batches[0][0];
  EXPECT_EQ(added.path, "feedbin:3");
  EXPECT_EQ((*added.metadata)["content"], "Hello world");
  EXPECT_EQ((*added.metadata)["feed_title"], "Blog");
  EXPECT_EQ(delegate->batches[1][0].path, "feedbin:2");
  EXPECT_EQ(server.received()[0].path, "/v2/starred_entries.json");
  EXPECT_TRUE(watcher->config().lastSyncAt);
}

// A Feedbin stand-in on 127.0.0.1 for the real client, answering from handlers the test sets. Its
// article host "articles.example", and each of articleHosts, has a public address and is served by
// the same server (an https one by tls, whose certificate the client trusts); "rebind.example"
// resolves to this machine.
struct RealFeedbin {
  explicit RealFeedbin(const std::vector<std::string>& articleHosts = {},
                       testing_support::LocalHttpServer* tls = nullptr, std::string trusted = {})
      : http(httpOptions(std::move(trusted))) {
    FeedbinClient::Options options;
    options.http = &http;
    std::set<std::string> hosts(articleHosts.begin(), articleHosts.end());
    hosts.insert("articles.example");
    options.hostAddressResolver = [hosts](const std::string& host) -> std::vector<IPAddress> {
      if (hosts.contains(host)) return {*IPAddress::parse("203.0.113.7")};
      if (host == "rebind.example") return {*IPAddress::parse("127.0.0.1")};
      return {};
    };
    for (const std::string& host : hosts) {
      options.connectTo.push_back({host, 80, "127.0.0.1", server.port()});
      if (tls != nullptr) options.connectTo.push_back({host, 443, "127.0.0.1", tls->port()});
    }
    client = std::make_shared<FeedbinClient>(*Url::parse(server.url("/v2")), options);
    answer("/v2/subscriptions.json", "[]");
  }
  static platform::HttpClient::Options httpOptions(std::string trusted) {
    platform::HttpClient::Options options;
    options.trustedAuthorities = std::move(trusted);
    return options;
  }
  void answer(const std::string& path, std::string body) {
    server.routes().Get(path, [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
  }
  static std::string idsJSON(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }
  std::size_t requestsFor(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& received : server.received()) count += received.path.starts_with(prefix) ? 1 : 0;
    return count;
  }

  testing_support::LocalHttpServer server;
  testing_support::LocalHttpServer elsewhere;
  platform::HttpClient http;
  std::shared_ptr<FeedbinClient> client;
};

Strings pathsOf(const std::vector<std::vector<SourceChange>>& batches, SourceChangeType type) {
  Strings paths;
  for (const auto& batch : batches) {
    for (const SourceChange& change : batch) {
      if (change.type == type) paths.push_back(change.path);
    }
  }
  return paths;
}

TEST_F(FeedbinSourceWatcherTest, AStarredListAnsweredFromAnotherHostChangesNothing) {
  RealFeedbin feedbin;
  // The API sends the starred list elsewhere, where an empty list would unstar everything.
  feedbin.server.routes().Get("/v2/starred_entries.json", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", feedbin.elsewhere.url("/starred"));
  });
  feedbin.elsewhere.routes().Get("/starred", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("[]", "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !failed.empty(); }));
  settle();

  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_EQ(feedbin.elsewhere.receivedCount(), 0u);
  try {
    std::rethrow_exception(failed[0].error);
  } catch (const FeedbinClientError& error) {
    EXPECT_EQ(error.kind(), FeedbinClientError::Kind::foreignOrigin);
    EXPECT_EQ(std::string(error.what()), "Feedbin redirected the request to http://127.0.0.1:" +
                                             std::to_string(feedbin.elsewhere.port()) +
                                             ", which is not the Feedbin API.");
  }
  EXPECT_FALSE(watcher->config().lastSyncAt);
  EXPECT_TRUE(updated.empty());
}

TEST_F(FeedbinSourceWatcherTest, OnlyTheEntriesAskedForBecomeItemsOnEitherPath) {
  RealFeedbin feedbin;
  feedbin.answer("/v2/starred_entries.json", "[1, 2, 3, 5]");
  // Asked for 3 and 5, the service answers with ten thousand entries, 3 among them twice.
  nlohmann::json flood = nlohmann::json::array();
  for (std::int64_t id = 1; id <= 10000; ++id) flood.push_back({{"id", id}, {"title", "T"}});
  flood.push_back({{"id", 3}, {"title", "again"}});
  bool chunkFails = false;
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& r) {
    if (request.has_param("ids[]") && chunkFails) {
      r.status = 500;
      return;
    }
    const bool laterPage = request.has_param("page") && request.get_param_value("page") != "1";
    r.set_content(laterPage ? "[]" : flood.dump(), "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  capture();
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !updated.empty(); }));
  settle();
  const Strings lines = output();
  Strings added = pathsOf(delegate->batches, SourceChangeType::added());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Strings{"feedbin:3", "feedbin:5"}));
  EXPECT_TRUE(hasLineEndingIn(lines, "FeedbinSourceWatcher: ignored 9999 entries that were not asked for"));
  EXPECT_TRUE(failed.empty());

  // The fallback's pages list every starred entry: only those asked for again.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO items(source_id, item_id, display_name, modified_at) VALUES "
        "(7, 'feedbin:3', 'three', 1)",
        "test.setup");
  });
  chunkFails = true;
  delegate->batches.clear();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 2; }));
  settle();
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?starred=true"), 2u);
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::added()), Strings{"feedbin:5"});
  EXPECT_TRUE(failed.empty());
}

// Entries the service sent in a form that cannot be read are skipped and told, with their causes;
// the sync read every entry it asked for, so it records its time, and the row says what was told.
TEST_F(FeedbinSourceWatcherTest, UnreadableEntriesAreSkippedTheRestStoredAndTheSkippedOnesTold) {
  RealFeedbin feedbin;
  feedbin.answer("/v2/starred_entries.json", "[1, 3, 5, 6, 7, 8]");
  feedbin.answer("/v2/entries.json", R"([
      {"id": 3, "title": "Three"},
      {"id": null, "title": "no id"},
      {"id": 6, "published": "9999-12-31T23:59:59Z"},
      {"id": 7, "published": "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"id": 8, "published": 1700000000},
      {"id": 5, "title": "Five"}])");
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  capture();
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !failed.empty(); }));
  settle();
  const Strings lines = output();

  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::added()), (Strings{"feedbin:3", "feedbin:5"}));
  // The whole starred list was read: the entry no longer starred goes all the same.
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::deleted()), Strings{"feedbin:2"});
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?starred=true"), 0u);
  for (const char* skipped :
       {"skipped unreadable entry id=6 ([2].published: Invalid date: 9999-12-31T23:59:59Z)",
        "skipped unreadable entry id=7 ([3].published: Invalid date: Wed, 21 Oct 2015 07:28:00 GMT)",
        "skipped unreadable entry without id ([1].id: Expected Int64 value but found null instead.)"}) {
    EXPECT_TRUE(hasLineEndingIn(lines, std::string("FeedbinClient: ") + skipped)) << skipped;
  }
  ASSERT_EQ(failed.size(), 1u);
  const FeedbinSyncErrorAlertDescriptor alert =
      FeedbinSyncErrorAlertDescriptor::build(failed[0].error, failed[0].sourceNamespace);
  EXPECT_EQ(alert.title, "Feedbin sync incomplete");
  EXPECT_EQ(
      alert.informativeText,
      "Account: me@example.com\n\n4 starred entries could not be read and were skipped: 1 with an "
      "unreadable \u201cid\u201d, 3 with an unreadable \u201cpublished\u201d.\n\nThey are tried again at "
      "the next sync.\n\nYou can open Manage Sources and click Refresh to retry manually.");
  EXPECT_EQ(alert.signature, "incomplete:skipped=id,published");
  EXPECT_EQ(delegate->errors.size(), 1u);
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  EXPECT_EQ(updated.size(), 1u);
  EXPECT_EQ(watcher->config().lastSyncError,
            "Feedbin sync incomplete: 4 starred entries could not be read and were skipped: 1 with an "
            "unreadable \u201cid\u201d, 3 with an unreadable \u201cpublished\u201d. They are tried again at "
            "the next sync.");
  EXPECT_EQ(watcher->config().toldSkippedEntries.size(), 4u);
}

TEST_F(FeedbinSourceWatcherTest, AFallbackThatEndsAtItsPageLimitIsReportedAndNotRecordedAsASync) {
  RealFeedbin feedbin;
  std::vector<std::int64_t> starred;
  for (std::int64_t id = 1001; id <= 2110; ++id) starred.push_back(id);
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& r) {
    if (request.has_param("ids[]")) {
      r.status = 500;
      return;
    }
    const std::int64_t page = std::stoll(request.get_param_value("page"));
    nlohmann::json list = nlohmann::json::array();
    for (std::int64_t id = 1001 + (page - 1) * 50; id < 1001 + page * 50 && id <= 2110; ++id)
      list.push_back({{"id", id}});
    r.set_content(list.dump(), "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  capture();
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return !failed.empty(); }, 60s));
  settle();
  const Strings lines = output();

  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::added()).size(), 1000u);
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?starred=true"), 20u);
  Strings deleted = pathsOf(delegate->batches, SourceChangeType::deleted());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (Strings{"feedbin:1", "feedbin:2"}));
  EXPECT_TRUE(hasLineEndingIn(lines, "starred pages ended at their limit with 110 new entries not reached"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(describe(failed[0].error),
            "110 of 1110 new starred entries were not synced: the request for them failed, and the starred "
            "pages read in its place ended before them.\n\nThey are tried again at the next sync.");
  EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed[0].error, kNamespace).signature,
            "incomplete:unreached");
  EXPECT_FALSE(watcher->config().lastSyncAt);
  // Its configuration holds what the row says, and no time.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_FALSE(configs[0].lastSyncAt);
  EXPECT_EQ(configs[0].lastSyncError,
            "Feedbin sync incomplete: 110 of 1110 new starred entries were not synced: the request for them "
            "failed, and the starred pages read in its place ended before them. They are tried again at the "
            "next sync.");
  EXPECT_TRUE(updated.empty());
}

TEST_F(FeedbinSourceWatcherTest, ArticlesShareOneBudgetAndThoseLeftWaitingComeWithALaterSync) {
  client->starred = {1, 2, 3, 4, 5, 6, 7};
  client->withArticles = true;
  client->holdExtracts = true;
  makeWatcher();
  watcher->startWatching();
  settle();
  // The first article request is the only one sent: it waits for the whole budget.
  EXPECT_EQ(count("extract"), 1u);
  EXPECT_TRUE(delegate->batches.empty());
  clock.advance(FeedbinSourceWatcher::kExtractedContentBudget);
  settle();
  EXPECT_EQ(count("extract"), 1u);
  const Strings added = pathsOf(delegate->batches, SourceChangeType::added());
  ASSERT_EQ(added.size(), 5u);
  for (const auto& batch : delegate->batches) {
    const SourceChange& change = batch[0];
    EXPECT_TRUE(FeedbinEntryChanges::isContentPending(change)) << change.path;
    EXPECT_EQ((*change.metadata)["content"], "Short body " + change.path.substr(8));
  }
  EXPECT_TRUE(watcher->config().lastSyncAt);

  // The host answers again: the next sync fetches the five articles and nothing else.
  client->holdExtracts = false;
  client->article = "<p>The whole article</p>";
  delegate->batches.clear();
  storeEntryItems({3, 4, 5, 6, 7});
  watcher->refreshNow();
  settle();
  EXPECT_EQ(count("extract"), 6u);
  Strings modified = pathsOf(delegate->batches, SourceChangeType::modified());
  std::sort(modified.begin(), modified.end());
  EXPECT_EQ(modified, (Strings{"feedbin:3", "feedbin:4", "feedbin:5", "feedbin:6", "feedbin:7"}));
  for (const auto& batch : delegate->batches) {
    EXPECT_EQ((*batch[0].metadata)["content"], "The whole article");
    EXPECT_FALSE(FeedbinEntryChanges::isContentPending(batch[0]));
  }
  watcher->refreshNow();
  settle();
  EXPECT_EQ(count("extract"), 6u);
}

TEST_F(FeedbinSourceWatcherTest, ItemsStoredWaitingForTheirArticleAreFetchedByTheNextWatcher) {
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET metadata_json = '{\"itemId\":\"feedbin:1\",\"title\":\"one\","
        "\"extracted_content_pending\":true,\"extracted_content_url\":\"https://extract.example/1\"}' "
        "WHERE id = 1",
        "test.setup");
  });
  client->starred = {1, 2};
  client->article = "<p>Found at last</p>";
  makeWatcher();
  watcher->startWatching();
  settle();
  EXPECT_EQ(client->calls.back(), "extract https://extract.example/1");
  ASSERT_EQ(delegate->batches.size(), 1u);
  const SourceChange& change = delegate->batches[0][0];
  EXPECT_EQ(change.type, SourceChangeType::modified());
  EXPECT_EQ(change.path, "feedbin:1");
  EXPECT_EQ((*change.metadata)["content"], "Found at last");
  EXPECT_EQ((*change.metadata)["display_name"], "one");
}

// Items waiting for their article on three hosts, two of which never answer: each sync gives a host
// one try at most, the entries come in turn (the least recently tried, or whose host failed least
// recently, first), so the articles of the host that answers come with the second sync instead of
// never.
TEST_F(FeedbinSourceWatcherTest, PendingArticlesAreTriedInTurnAndHostsThatNeverAnswerHoldNoOtherBack) {
  const std::vector<std::pair<std::int64_t, std::string>> pending = {
      {1, "hang-a.example"}, {2, "hang-a.example"}, {4, "hang-b.example"},
      {5, "hang-b.example"}, {6, "back.example"},   {7, "back.example"}};
  storeEntryItems({4, 5, 6, 7});
  db.onWriteQueue([&] {
    for (const auto& [id, host] : pending) {
      db->executeSQLThrowing("UPDATE items SET metadata_json = '{\"itemId\":\"feedbin:" + std::to_string(id) +
                                 "\",\"extracted_content_pending\":true,\"extracted_content_url\":\"http://" +
                                 host + "/" + std::to_string(id) +
                                 "\"}' WHERE item_id = 'feedbin:" + std::to_string(id) + "'",
                             "test.setup");
    }
  });
  client->starred = {1, 2, 4, 5, 6, 7};
  client->hungHosts = {"hang-a.example", "hang-b.example"};
  client->article = "<p>Back again</p>";
  const auto extracts = [&](const std::string& host) { return count("extract http://" + host); };
  makeWatcher();
  watcher->startWatching();
  settle();
  // The first host has its one try, at most half the budget; its other entry waits for a later
  // sync, and the second host takes the rest.
  EXPECT_EQ(extracts("hang-a.example"), 1u);
  clock.advance(FeedbinSourceWatcher::kArticleFetchLimit);
  settle();
  EXPECT_EQ(extracts("hang-a.example"), 1u);
  EXPECT_EQ(extracts("hang-b.example"), 1u);
  clock.advance(FeedbinSourceWatcher::kArticleFetchLimit);
  settle();
  EXPECT_EQ(updated.size(), 1u);
  EXPECT_EQ(extracts("back.example"), 0u);
  EXPECT_TRUE(pathsOf(delegate->batches, SourceChangeType::modified()).empty());

  // The next sync begins with the entries no sync has tried and whose host has not failed.
  watcher->refreshNow();
  settle();
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::modified()), (Strings{"feedbin:6", "feedbin:7"}));
  EXPECT_EQ(extracts("back.example"), 2u);
  clock.advance(2 * FeedbinSourceWatcher::kArticleFetchLimit);
  settle();
  EXPECT_EQ(updated.size(), 2u);
  // Each host that never answers had one try in each sync.
  EXPECT_EQ(extracts("hang-a.example"), 2u);
  EXPECT_EQ(extracts("hang-b.example"), 2u);
}

// Five entries newly starred; the request for them fails, and the starred pages read in its place
// end before them (a 404 on page 3, or a short page 2). Neither sync is a successful one; once the
// request works again, the next sync brings the five in.
TEST_F(FeedbinSourceWatcherTest,
       AFallbackWhosePagesEndBeforeTheNewEntriesIsIncompleteAndTheNextSyncBringsThem) {
  // Entries 1 to 100 are stored already, 201 to 205 newly starred.
  std::vector<std::int64_t> starred;
  for (std::int64_t id = 1; id <= 100; ++id) starred.push_back(id);
  storeEntryItems(std::vector<std::int64_t>(starred.begin() + 2, starred.end()));
  for (std::int64_t id = 201; id <= 205; ++id) starred.push_back(id);
  RealFeedbin feedbin;
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  bool chunkFails = true;
  // The stored entries, 50 a page; the last page past them.
  std::int64_t lastPageEnd = 100;
  bool notFoundAfter = true;
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& r) {
    nlohmann::json list = nlohmann::json::array();
    if (request.has_param("ids[]")) {
      if (chunkFails) {
        r.status = 500;
        return;
      }
      for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i)
        list.push_back({{"id", std::stoll(request.get_param_value("ids[]", i))}, {"title", "New"}});
    } else {
      const std::int64_t page = std::stoll(request.get_param_value("page"));
      const std::int64_t first = 1 + (page - 1) * 50;
      if (first > lastPageEnd && notFoundAfter) {
        r.status = 404;
        return;
      }
      for (std::int64_t id = first; id < first + 50 && id <= lastPageEnd; ++id) list.push_back({{"id", id}});
    }
    r.set_content(list.dump(), "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  const std::string unreached =
      "5 of 5 new starred entries were not synced: the request for them failed, and the starred pages read "
      "in its place ended before them.\n\nThey are tried again at the next sync.";

  capture();
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 1; }));
  settle();
  EXPECT_TRUE(
      hasLineEndingIn(output(), "starred pages ended before their limit with 5 new entries not reached"));
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?starred=true"), 3u);
  EXPECT_EQ(describe(failed[0].error), unreached);
  EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed[0].error, kNamespace).signature,
            "incomplete:unreached");

  // A short page ends them as well.
  lastPageEnd = 80;
  notFoundAfter = false;
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 2; }));
  settle();
  EXPECT_EQ(describe(failed[1].error), unreached);
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_EQ(delegate->errors.size(), 2u);
  EXPECT_FALSE(watcher->config().lastSyncAt);
  EXPECT_TRUE(updated.empty());

  chunkFails = false;
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !updated.empty(); }));
  settle();
  Strings added = pathsOf(delegate->batches, SourceChangeType::added());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Strings{"feedbin:201", "feedbin:202", "feedbin:203", "feedbin:204", "feedbin:205"}));
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_TRUE(watcher->config().lastSyncAt);
}

// Syncs that fail one after another for different causes, within the ten minutes in which a repeat
// is held back: each cause is shown, a repeat of one is not.
TEST_F(FeedbinSourceWatcherTest, EachCauseOfAFailedSyncShowsItsOwnAlertAndOnlyARepeatIsHeldBack) {
  RealFeedbin feedbin;
  RecordingAlertPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  std::function<void(httplib::Response&)> starredAnswer = [](httplib::Response& r) { r.status = 500; };
  feedbin.server.routes().Get("/v2/starred_entries.json",
                              [&](const httplib::Request&, httplib::Response& r) { starredAnswer(r); });
  feedbin.elsewhere.routes().Get("/starred", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("[]", "application/json");
  });
  const std::string tooLarge(FeedbinClient::kMaximumAnswerBytes + 1, ' ');
  struct Cause {
    std::string name;
    std::function<void(httplib::Response&)> answer;
    std::string signature;
  };
  const std::vector<Cause> causes = {
      {"refused redirect",
       [&](httplib::Response& r) {
         r.status = 302;
         r.set_header("Location", feedbin.elsewhere.url("/starred"));
       },
       "other:FeedbinClientError:foreignOrigin"},
      {"too large", [&](httplib::Response& r) { r.set_content(tooLarge, "application/json"); },
       "other:FeedbinClientError:tooLarge"},
      {"404", [](httplib::Response& r) { r.status = 404; }, "other:FeedbinClientError:notFound"},
      {"400", [](httplib::Response& r) { r.status = 400; }, "other:FeedbinClientError:server:400"},
      {"invalid answer", [](httplib::Response& r) { r.set_content("<html>", "application/json"); },
       "decoding"},
      {"503", [](httplib::Response& r) { r.status = 503; }, "server:503"},
  };
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  settle();
  ASSERT_EQ(failed.size(), 1u);  // the start-up sync's 500
  presenter.dismiss();
  settle();
  for (std::size_t i = 0; i < causes.size(); ++i) {
    SCOPED_TRACE(causes[i].name);
    starredAnswer = causes[i].answer;
    watcher->refreshNow();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == i + 2; }));
    settle();
    EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed.back().error, kNamespace).signature,
              causes[i].signature);
    ASSERT_EQ(presenter.shown.size(), i + 2);
    presenter.dismiss();
    settle();
    clock.advance(1min);
  }
  // The same cause again within ten minutes of its alert: held back.
  starredAnswer = causes[5].answer;
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == causes.size() + 2; }));
  settle();
  EXPECT_EQ(presenter.shown.size(), causes.size() + 1);
  EXPECT_EQ(feedbin.elsewhere.receivedCount(), 0u);

  starredAnswer = [](httplib::Response& r) { r.set_content("[1, 2]", "application/json"); };
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !updated.empty(); }));
  settle();
  EXPECT_EQ(presenter.shown.size(), causes.size() + 1);
  EXPECT_TRUE(watcher->config().lastSyncAt);
}

// The alerts show one failure at a time and hold back a repeat for ten minutes: a failure that comes
// while the start-up sync's alert is still open (out of sight behind another window, say), or that
// repeats the last alert, shows nothing. Each is told in the source's row all the same: its
// configuration holds what the row says, stored before the failure's notice goes out, until a sync
// goes through.
TEST_F(FeedbinSourceWatcherTest, EveryFailedSyncIsToldInTheRowWhateverTheAlertsShowBeforeIt) {
  RealFeedbin feedbin;
  RecordingAlertPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  std::function<void(httplib::Response&)> starredAnswer = [](httplib::Response& r) {
    r.set_content("[1, 2, 3, 6]", "application/json");
  };
  feedbin.server.routes().Get("/v2/starred_entries.json",
                              [&](const httplib::Request&, httplib::Response& r) { starredAnswer(r); });
  feedbin.answer("/v2/entries.json", R"([{"id": 3}, {"id": 6, "published": "9999-12-31T23:59:59Z"}])");
  std::vector<std::optional<std::string>> rowAtNotice;
  const platform::NotificationCenter::Observation atNotice =
      center.addObserver(std::string(quorvelFeedbinSyncFailed), [&](const platform::Notification&) {
        rowAtNotice.push_back(configs.empty() ? std::nullopt : configs.back().lastSyncError);
      });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 1; }));
  settle();
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].title, "Feedbin sync incomplete");
  const std::string incomplete =
      "Feedbin sync incomplete: 1 starred entry could not be read and was skipped: 1 with an unreadable "
      "\u201cpublished\u201d. They are tried again at the next sync.";
  EXPECT_EQ(watcher->config().lastSyncError, incomplete);
  storeEntryItems({3});

  struct Step {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    bool dismissFirst;
    std::size_t alertsShown;
    std::string row;
  };
  const std::string serverError = "Feedbin sync failed: Feedbin returned a server error (503).";
  const std::vector<Step> steps = {
      {"a 503 while the first alert is open", [](httplib::Response& r) { r.status = 503; }, false, 1,
       serverError},
      {"a redirect off the API's origin",
       [&](httplib::Response& r) {
         r.status = 302;
         r.set_header("Location", feedbin.elsewhere.url("/starred"));
       },
       true, 2,
       "Feedbin sync failed: Feedbin redirected the request to http://127.0.0.1:" +
           std::to_string(feedbin.elsewhere.port()) + ", which is not the Feedbin API."},
      {"a 503 after it", [](httplib::Response& r) { r.status = 503; }, true, 3, serverError},
      {"the same 503 within ten minutes of its alert", [](httplib::Response& r) { r.status = 503; }, true, 3,
       serverError},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    if (steps[i].dismissFirst) presenter.dismiss();
    settle();
    starredAnswer = steps[i].answer;
    clock.advance(1min);
    watcher->refreshNow();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == i + 2; }));
    settle();
    EXPECT_EQ(presenter.shown.size(), steps[i].alertsShown);
    EXPECT_EQ(watcher->config().lastSyncError, steps[i].row);
    ASSERT_EQ(rowAtNotice.size(), i + 2);
    EXPECT_EQ(rowAtNotice.back(), steps[i].row);
  }
  EXPECT_EQ(feedbin.elsewhere.receivedCount(), 0u);

  // A sync that goes through clears it.
  starredAnswer = [](httplib::Response& r) { r.set_content("[1, 2, 3, 6]", "application/json"); };
  const std::size_t updates = updated.size();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == updates + 1; }));
  settle();
  EXPECT_FALSE(watcher->config().lastSyncError);
  EXPECT_FALSE(configs.back().lastSyncError);
}

// The notice of a sync goes out once its configuration is stored: the Sources pane, which reloads
// on it, reads the new time, not the one before.
TEST_F(FeedbinSourceWatcherTest, ASyncIsToldOnlyOnceItsConfigurationIsStored) {
  client->starred = {1, 2};
  makeWatcher();
  std::optional<FeedbinSourceConfig> storedConfig;
  watcher->setOnConfigUpdated(
      [&](FeedbinSourceWatching&, const FeedbinSourceConfig& config) -> asio::awaitable<void> {
        const FeedbinSourceConfig copy = config;
        // A write queue busy with other work.
        co_await holdClock.sleep(1s);
        storedConfig = copy;
      });
  std::vector<std::optional<std::chrono::system_clock::time_point>> storedAtNotice;
  const platform::NotificationCenter::Observation atNotice =
      center.addObserver(std::string(quorvelFeedbinConfigUpdated), [&](const platform::Notification&) {
        storedAtNotice.push_back(storedConfig ? storedConfig->lastSyncAt : std::nullopt);
      });
  watcher->startWatching();
  settle();
  EXPECT_TRUE(watcher->config().lastSyncAt);
  EXPECT_TRUE(updated.empty());
  holdClock.advance(1s);
  settle();
  ASSERT_EQ(storedAtNotice.size(), 1u);
  EXPECT_EQ(storedAtNotice[0], watcher->config().lastSyncAt);

  // The same for an interval the user changes, whose report runs on its own.
  watcher->updateRefreshInterval(FeedbinRefreshInterval::daily);
  settle();
  holdClock.advance(1s);
  settle();
  ASSERT_TRUE(storedConfig);
  EXPECT_EQ(storedConfig->refreshInterval, FeedbinRefreshInterval::daily);
}

// The API's entries route answering each id asked for from a table of entry texts; an id the table
// lacks is a plain entry of its own.
void answerEntriesById(RealFeedbin& feedbin, const std::map<std::int64_t, std::string>* entries) {
  feedbin.server.routes().Get(
      "/v2/entries.json", [entries](const httplib::Request& request, httplib::Response& r) {
        std::string list = "[";
        for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i) {
          const std::int64_t id = std::stoll(request.get_param_value("ids[]", i));
          const auto found = entries->find(id);
          if (list.size() > 1) list += ",";
          list += found != entries->end() ? found->second : R"({"id": )" + std::to_string(id) + "}";
        }
        r.set_content(list + "]", "application/json");
      });
}

// An entry that can never be read fails every sync the same way: it is told once and keeps no sync
// from being complete, the timed syncs after it record their time and show nothing, a fallback whose
// pages never reach it does not forget it was told, nor does a new start; only a new cause (or a new
// such entry) is told again.
TEST_F(FeedbinSourceWatcherTest, AnEntryThatCannotBeReadIsToldOnceAcrossFallbacksAndRestarts) {
  RealFeedbin feedbin;
  RecordingAlertPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  std::string starred = "[1, 2, 3, 6]";
  feedbin.server.routes().Get("/v2/starred_entries.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(starred, "application/json");
  });
  std::map<std::int64_t, std::string> entries = {{6, R"({"id": 6, "published": "9999-12-31T23:59:59Z"})"}};
  bool chunkFails = false;
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& r) {
    if (!request.has_param("ids[]")) {
      // The starred pages: a short first one that lists the stored entries only.
      r.set_content(R"([{"id": 1}, {"id": 2}, {"id": 3}])", "application/json");
      return;
    }
    if (chunkFails) {
      r.status = 500;
      return;
    }
    std::string list = "[";
    for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i) {
      const std::int64_t id = std::stoll(request.get_param_value("ids[]", i));
      const auto found = entries.find(id);
      if (list.size() > 1) list += ",";
      list += found != entries.end() ? found->second : R"({"id": )" + std::to_string(id) + "}";
    }
    r.set_content(list + "]", "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !failed.empty(); }));
  settle();
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::added()), Strings{"feedbin:3"});
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].title, "Feedbin sync incomplete");
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  EXPECT_EQ(watcher->config().toldSkippedEntries, (FeedbinToldEntries::Stored{{"6", "member:published"}}));
  presenter.dismiss();
  storeEntryItems({3});

  // The timed syncs that follow meet the same entry, already told.
  for (int hour = 1; hour <= 2; ++hour) {
    SCOPED_TRACE(hour);
    const std::size_t updates = updated.size();
    clock.advance(1h);
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == updates + 1; }));
    settle();
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
    EXPECT_FALSE(watcher->config().lastSyncError);
  }

  // The request fails and the starred pages end before the entry: that sync is incomplete for the
  // entry it did not reach, and the entry stays told.
  chunkFails = true;
  const auto lastRecorded = watcher->config().lastSyncAt;
  clock.advance(5min);
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 2; }));
  settle();
  EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed[1].error, kNamespace).signature,
            "incomplete:unreached");
  EXPECT_EQ(watcher->config().lastSyncAt, lastRecorded);
  EXPECT_EQ(watcher->config().toldSkippedEntries, (FeedbinToldEntries::Stored{{"6", "member:published"}}));
  presenter.dismiss();

  // A new start, from what the last one stored: the entry is not told again, and the sync is a
  // complete one with its time.
  chunkFails = false;
  watcher->stopWatching();
  settle();
  ASSERT_FALSE(configs.empty());
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client, configs.back());
  clock.advance(5min);
  const std::size_t updates = updated.size();
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == updates + 1; }));
  settle();
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(presenter.shown.size(), 2u);
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  EXPECT_FALSE(watcher->config().lastSyncError);

  // Its cause changes: told again, with the new cause alone; so is a second unreadable entry.
  entries[6] = R"({"id": 6, "title": 5})";
  clock.advance(20min);
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 3; }));
  settle();
  EXPECT_EQ(
      describe(failed[2].error),
      "1 starred entry could not be read and was skipped: 1 with an unreadable \u201ctitle\u201d.\n\nThey "
      "are tried again at the next sync.");
  EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
  ASSERT_EQ(presenter.shown.size(), 3u);
  presenter.dismiss();

  starred = "[1, 2, 3, 6, 8]";
  entries[8] = R"({"id": 8, "published": 7})";
  clock.advance(20min);
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 4; }));
  settle();
  EXPECT_EQ(
      describe(failed[3].error),
      "1 starred entry could not be read and was skipped: 1 with an unreadable \u201cpublished\u201d.\n\n"
      "They are tried again at the next sync.");
  EXPECT_EQ(presenter.shown.size(), 4u);
  // Unstarred, an entry is forgotten: starred again and still bad, it is told again.
  EXPECT_EQ(watcher->config().toldSkippedEntries,
            (FeedbinToldEntries::Stored{{"6", "member:title"}, {"8", "member:published"}}));
  starred = "[1, 2, 3, 6]";
  clock.advance(20min);
  watcher->refreshNow();
  ASSERT_TRUE(
      testing_support::driveUntil(manual, [&] { return watcher->config().lastSyncAt == clock.wallNow(); }));
  settle();
  EXPECT_EQ(watcher->config().toldSkippedEntries, (FeedbinToldEntries::Stored{{"6", "member:title"}}));
}

// Entries of 9 MB, two of which make an answer past the 16 MB a read takes, come in with every
// other new entry; an entry that alone is past it stays out, told as a bad entry, and is not asked
// for again while it stays starred, neither by the next sync nor after a new start.
TEST_F(FeedbinSourceWatcherTest, LargeEntriesComeInAndOneTooLargeAloneIsToldAndNotAskedAgain) {
  RealFeedbin feedbin;
  std::string starred = "[1, 2, 3, 4, 5, 6, 7, 8]";
  feedbin.server.routes().Get("/v2/starred_entries.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(starred, "application/json");
  });
  const std::string nine(std::size_t{9} << 20, 'n');
  const std::map<std::int64_t, std::string> entries = {
      {4, R"({"id": 4, "content": ")" + nine + "\"}"},
      {6, R"({"id": 6, "content": ")" + nine + "\"}"},
      {8, R"({"id": 8, "content": ")" + std::string(FeedbinClient::kMaximumAnswerBytes, 'x') + "\"}"},
  };
  answerEntriesById(feedbin, &entries);
  const auto askedForEight = [&] {
    std::size_t count = 0;
    for (const auto& received : feedbin.server.received()) {
      const std::string& path = received.path;
      count += path.find("ids%5B%5D=8&") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return !failed.empty(); }, 60s));
  settle();
  Strings added = pathsOf(delegate->batches, SourceChangeType::added());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Strings{"feedbin:3", "feedbin:4", "feedbin:5", "feedbin:6", "feedbin:7"}));
  ASSERT_EQ(failed.size(), 1u);
  const FeedbinSyncErrorAlertDescriptor alert =
      FeedbinSyncErrorAlertDescriptor::build(failed[0].error, failed[0].sourceNamespace);
  // The words say what becomes of it, and offer no Refresh, which would not ask for it either.
  EXPECT_EQ(
      alert.informativeText,
      "Account: me@example.com\n\n1 starred entry could not be read and was skipped: 1 larger than 16 MB."
      "\n\nIt is not asked for again while it stays starred.");
  EXPECT_EQ(alert.signature, "incomplete:skipped=size");
  EXPECT_EQ(
      watcher->config().lastSyncError,
      "Feedbin sync incomplete: 1 starred entry could not be read and was skipped: 1 larger than 16 MB. "
      "It is not asked for again while it stays starred.");
  EXPECT_TRUE(watcher->config().lastSyncAt);
  // The split asks for it alone at last, and more than once on the way.
  const std::size_t firstSync = askedForEight();
  EXPECT_GE(firstSync, 2u);
  const std::size_t entryRequests = feedbin.requestsFor("/v2/entries.json");

  storeEntryItems({3, 4, 5, 6, 7});
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return updated.size() == 2; }, 60s));
  settle();
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(askedForEight(), firstSync);
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json"), entryRequests);

  watcher->stopWatching();
  settle();
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client, configs.back());
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return updated.size() == 3; }, 60s));
  settle();
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json"), entryRequests);

  // Unstarred and starred again, it is asked for (and told) once more.
  starred = "[1, 2, 3, 4, 5, 6, 7]";
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return updated.size() == 4; }, 60s));
  starred = "[1, 2, 3, 4, 5, 6, 7, 8]";
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return failed.size() == 2; }, 60s));
  settle();
  EXPECT_EQ(askedForEight(), firstSync + 1);
}

// The service names where each entry's article is: one on this machine, one that is no web address
// and one whose name resolves to this machine are never asked for, and not kept waiting for a later
// sync; the public one is fetched. Marks an earlier version left on such addresses wait for nothing:
// their items lose them, keeping their text.
TEST_F(FeedbinSourceWatcherTest, ArticlesAreFetchedOnlyFromPublicHostsAndOthersAreNotKeptPending) {
  RealFeedbin feedbin;
  feedbin.elsewhere.routes().Get("/state", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"content": "the machine's own state"})", "application/json");
  });
  feedbin.answer("/article/7", R"({"content": "<p>The whole article</p>"})");
  const std::string local = feedbin.elsewhere.url("/state");
  db.onWriteQueue([&] {
    for (const auto& [id, address] : {std::pair<int, std::string>{1, "file:///etc/passwd"}, {2, local}}) {
      db->executeSQLThrowing("UPDATE items SET metadata_json = '{\"itemId\":\"feedbin:" + std::to_string(id) +
                                 "\",\"extracted_content_pending\":true,\"extracted_content_url\":\"" +
                                 address + "\"}' WHERE id = " + std::to_string(id),
                             "test.setup");
    }
  });
  feedbin.answer("/v2/starred_entries.json", "[1, 2, 3, 5, 6, 7]");
  nlohmann::json entries = nlohmann::json::array();
  const std::vector<std::pair<std::int64_t, std::string>> addresses = {
      {3, local},
      {5, "file:///etc/passwd"},
      {6, "http://rebind.example/state"},
      {7, "http://articles.example/article/7"}};
  for (const auto& [id, address] : addresses) {
    entries.push_back({{"id", id}, {"content", "<p>Own content</p>"}, {"extracted_content_url", address}});
  }
  feedbin.answer("/v2/entries.json", entries.dump());
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !updated.empty(); }));
  settle();

  EXPECT_EQ(feedbin.elsewhere.receivedCount(), 0u);
  EXPECT_EQ(feedbin.requestsFor("/article/7"), 1u);
  Strings cleared = pathsOf(delegate->batches, SourceChangeType::modified());
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (Strings{"feedbin:1", "feedbin:2"}));
  ASSERT_EQ(pathsOf(delegate->batches, SourceChangeType::added()).size(), 4u);
  for (const auto& batch : delegate->batches) {
    const SourceChange& change = batch[0];
    SCOPED_TRACE(change.path);
    EXPECT_FALSE(FeedbinEntryChanges::isContentPending(change));
    EXPECT_FALSE(change.metadata->contains(FeedbinEntryChanges::kContentPendingKey));
    EXPECT_FALSE(change.metadata->contains(FeedbinEntryChanges::kExtractedContentURLKey));
    if (change.type == SourceChangeType::modified()) {
      EXPECT_EQ((*change.metadata)["display_name"], change.path == "feedbin:1" ? "one" : "two");
      continue;
    }
    EXPECT_EQ((*change.metadata)["content"],
              change.path == "feedbin:7" ? "The whole article" : "Own content");
  }
  EXPECT_TRUE(failed.empty());

  // Nothing waits for a later sync, nor for the next start, once the coordinator has stored what
  // the first sync delivered.
  storeEntryItems({3, 5, 6, 7});
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET metadata_json = json_object('itemId', item_id) WHERE id IN (1, 2)", "test.setup");
  });
  const std::size_t requests = feedbin.server.receivedCount();
  delegate->batches.clear();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 2; }));
  settle();
  watcher->stopWatching();
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 3; }));
  settle();
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_EQ(feedbin.requestsFor("/article/7"), 1u);
  // Each sync asks only for the starred list and the subscriptions.
  EXPECT_EQ(feedbin.server.receivedCount(), requests + 4);
  EXPECT_EQ(feedbin.elsewhere.receivedCount(), 0u);
}

// The stored metadata of an item an earlier run left waiting for its article at address.
void markPending(testing_support::TestDatabase& db, std::int64_t entryId, const std::string& address) {
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET metadata_json = json_object('itemId', item_id, "
        "'extracted_content_pending', json('true'), 'extracted_content_url', '" +
            address + "') WHERE item_id = 'feedbin:" + std::to_string(entryId) + "'",
        "test.setup");
  });
}

// The addresses whose article this run's client was asked for, by the lines it wrote.
std::map<std::string, std::size_t> articleFetches(const Strings& lines) {
  std::map<std::string, std::size_t> fetches;
  const std::string_view mark = "FeedbinClient: fetching extracted content from ";
  for (const std::string& line : lines) {
    const std::size_t at = line.find(mark);
    if (at != std::string::npos) ++fetches[line.substr(at + mark.size())];
  }
  return fetches;
}

// An article answer of the stand-in: JSON by default.
void answerArticle(httplib::Response& r, const std::string& content) {
  r.set_content(nlohmann::json{{"content", content}}.dump(), "application/json");
}

// An answer whose body ends ten bytes before its Content-Length: the connection closes there.
void answerCutShort(httplib::Response& r) {
  const std::string body = R"({"content": " Article body, cut short"})";
  r.set_content_provider(body.size() + 10, "application/json",
                         [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                           if (offset == 0) sink.write(body.data(), body.size());
                           return offset == 0;
                         });
}

// Each article host answers one way at the first sync. A failure that may pass (a server busy or
// failing, a cut answer) keeps its entry pending, tried again at a later sync, a host that asked to
// be left alone not before its time; one that cannot (a status saying the article is not there or
// not ours, a redirect chain past its bound, a certificate made out to another host) ends the
// entry's tries at once: no pending mark, never asked again, and an item an earlier run left
// waiting on it loses its mark. Then every host answers well.
TEST_F(FeedbinSourceWatcherTest, APassingFailureKeepsItsArticlePendingAndAFinalOneEndsItsTries) {
  using Answer = std::function<void(httplib::Response&)>;
  struct Host {
    std::int64_t entry;
    std::string name;
    Answer first;
    bool passing;
  };
  const auto status = [](int code, std::optional<std::string> retryAfter = std::nullopt) -> Answer {
    return [code, retryAfter](httplib::Response& r) {
      r.status = code;
      if (retryAfter) r.set_header("Retry-After", *retryAfter);
      r.set_content("not now", "text/plain");
    };
  };
  const std::vector<Host> hosts = {
      {11, "busy.example", status(503, "120"), true}, {12, "limited.example", status(429, "30"), true},
      {13, "failing.example", status(500), true},     {14, "gateway.example", status(502), true},
      {15, "slow.example", status(408), true},        {16, "cut.example", answerCutShort, true},
      {21, "gone.example", status(404), false},       {22, "removed.example", status(410), false},
      {23, "private.example", status(401), false},    {24, "bad.example", status(400), false},
      {25, "loop.example", nullptr, false},           {26, "tls.example", nullptr, false},
  };
  const auto addressOf = [](const Host& host) {
    if (host.name == "loop.example") return std::string("http://loop.example/loop/0");
    return (host.name == "tls.example" ? "https://" : "http://") + host.name + "/article";
  };
  std::vector<std::string> names;
  for (const Host& host : hosts) names.push_back(host.name);
  testing_support::SelfSignedCertificate elsewhere("other.example");
  testing_support::LocalHttpServer tls(
      std::make_unique<httplib::SSLServer>(elsewhere.certificate, elsewhere.key), "https");
  tls.routes().Get("/article", [](const httplib::Request&, httplib::Response& r) { answerArticle(r, "no"); });
  RealFeedbin feedbin(names, &tls, elsewhere.pem());
  std::atomic<bool> good = false;
  feedbin.server.routes().Get("/article", [&](const httplib::Request& request, httplib::Response& r) {
    const std::string name = request.get_header_value("Host");
    const auto host = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.name == name; });
    if (good || host == hosts.end() || !host->first) return answerArticle(r, "<p>The whole article</p>");
    host->first(r);
  });
  // A chain of 25 redirects, past the 10 a fetch follows.
  feedbin.server.routes().Get(R"(/loop/(\d+))", [](const httplib::Request& request, httplib::Response& r) {
    const int hop = std::stoi(request.matches[1]);
    if (hop >= 25) return answerArticle(r, "<p>At the end</p>");
    r.status = 307;
    r.set_header("Location", "/loop/" + std::to_string(hop + 1));
  });
  nlohmann::json entries = nlohmann::json::array();
  std::vector<std::int64_t> starred = {1, 2};
  for (const Host& host : hosts) {
    starred.push_back(host.entry);
    entries.push_back({{"id", host.entry},
                       {"content", "<p>Own " + std::to_string(host.entry) + "</p>"},
                       {"extracted_content_url", addressOf(host)}});
  }
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  feedbin.answer("/v2/entries.json", entries.dump());
  // Items an earlier run left waiting: one on a host whose article is gone, one on the busy host.
  markPending(db, 1, "http://gone.example/article?earlier");
  markPending(db, 2, "http://busy.example/article?earlier");
  const auto loopRequests = [&] { return feedbin.requestsFor("/loop/"); };
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  const auto sync = [&](std::size_t number) {
    capture();
    if (number == 1) {
      watcher->startWatching();
    } else {
      watcher->refreshNow();
    }
    EXPECT_TRUE(testing_support::driveUntil(
        manual, [&] { return updated.size() == number; }, 60s));
    settle();
    return articleFetches(output());
  };

  std::map<std::string, std::size_t> fetched = sync(1);
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    EXPECT_EQ(fetched[addressOf(host)], 1u);
  }
  EXPECT_EQ(loopRequests(), 11u);
  // The earlier run's item on the host that is gone, after the additions; the busy host had its try.
  EXPECT_EQ(fetched["http://gone.example/article?earlier"], 1u);
  EXPECT_EQ(fetched.count("http://busy.example/article?earlier"), 0u);
  ASSERT_EQ(pathsOf(delegate->batches, SourceChangeType::added()).size(), hosts.size());
  for (const Host& host : hosts) {
    const std::string path = "feedbin:" + std::to_string(host.entry);
    SCOPED_TRACE(path);
    for (const auto& batch : delegate->batches) {
      if (batch[0].path != path) continue;
      EXPECT_EQ((*batch[0].metadata)["content"], "Own " + std::to_string(host.entry));
      EXPECT_EQ(FeedbinEntryChanges::isContentPending(batch[0]), host.passing);
      EXPECT_EQ(FeedbinEntryChanges::carriesPendingMark(batch[0]), host.passing);
    }
  }
  // The earlier run's item whose article is gone keeps its text and loses its mark.
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::modified()), Strings{"feedbin:1"});
  EXPECT_FALSE(FeedbinEntryChanges::carriesPendingMark(delegate->batches.back()[0]));
  EXPECT_EQ((*delegate->batches.back()[0].metadata)["display_name"], "one");
  EXPECT_TRUE(failed.empty());

  // Every host answers well now. A minute on, the host that asked for half of one is asked again;
  // the one that asked for two is not yet, nor is the earlier run's entry waiting on it.
  good = true;
  std::vector<std::int64_t> added;
  for (const Host& host : hosts) added.push_back(host.entry);
  storeEntryItems(added);
  delegate->batches.clear();
  clock.advance(1min);
  fetched = sync(2);
  Strings modified = pathsOf(delegate->batches, SourceChangeType::modified());
  std::sort(modified.begin(), modified.end());
  EXPECT_EQ(modified, (Strings{"feedbin:12", "feedbin:13", "feedbin:14", "feedbin:15", "feedbin:16"}));
  for (const auto& batch : delegate->batches) {
    EXPECT_EQ((*batch[0].metadata)["content"], "The whole article");
    EXPECT_FALSE(FeedbinEntryChanges::carriesPendingMark(batch[0]));
  }
  EXPECT_EQ(fetched.size(), 5u);
  EXPECT_EQ(fetched.count("http://busy.example/article"), 0u);
  EXPECT_EQ(fetched.count("http://busy.example/article?earlier"), 0u);
  EXPECT_EQ(loopRequests(), 11u);

  // Past the two minutes, the busy host's two entries come; after that nothing is asked for.
  delegate->batches.clear();
  clock.advance(1min);
  fetched = sync(3);
  modified = pathsOf(delegate->batches, SourceChangeType::modified());
  std::sort(modified.begin(), modified.end());
  EXPECT_EQ(modified, (Strings{"feedbin:11", "feedbin:2"}));
  EXPECT_EQ(fetched, (std::map<std::string, std::size_t>{{"http://busy.example/article", 1},
                                                         {"http://busy.example/article?earlier", 1}}));
  clock.advance(1min);
  EXPECT_TRUE(sync(4).empty());
  EXPECT_EQ(loopRequests(), 11u);
  EXPECT_EQ(tls.receivedCount(), 0u);
  EXPECT_TRUE(failed.empty());
}

// An article answered as JSON is its "content" only when it reads as JSON (UTF-8, as JSON is) and
// holds nothing but text: JSON in another character set, cut short in a whole answer, or with
// escape sequences in its text is no article, the entry keeps its own text and its tries end; an
// answer cut short of its Content-Length is a failed fetch, tried again at the next sync.
TEST_F(FeedbinSourceWatcherTest, AJsonArticleThatDoesNotReadIsNeverStoredAsText) {
  const std::vector<std::pair<std::int64_t, std::string>> hosts = {
      {31, "latin.example"}, {32, "cutjson.example"}, {33, "escape.example"}, {34, "short.example"}};
  std::vector<std::string> names;
  for (const auto& [entry, name] : hosts) names.push_back(name);
  RealFeedbin feedbin(names);
  std::atomic<bool> good = false;
  feedbin.server.routes().Get("/article", [&](const httplib::Request& request, httplib::Response& r) {
    const std::string host = request.get_header_value("Host");
    if (good) return answerArticle(r, "<p>The whole article</p>");
    if (host == "latin.example") {
      r.set_content("{\"content\": \"\\nCaf\xe9 cr\xe8me\"}", "application/json; charset=windows-1252");
    } else if (host == "cutjson.example") {
      r.set_content(R"({"content": " Article bo)", "application/json");
    } else if (host == "escape.example") {
      answerArticle(r, "<p>\x1b[31mred\x1b[0m and a bell\x07</p>");
    } else {
      answerCutShort(r);
    }
  });
  nlohmann::json entries = nlohmann::json::array();
  std::vector<std::int64_t> starred = {1, 2};
  for (const auto& [entry, name] : hosts) {
    starred.push_back(entry);
    entries.push_back({{"id", entry},
                       {"content", "<p>Own text</p>"},
                       {"extracted_content_url", "http://" + name + "/article"}});
  }
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  feedbin.answer("/v2/entries.json", entries.dump());
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 1; }));
  settle();
  ASSERT_EQ(delegate->batches.size(), hosts.size());
  for (const auto& batch : delegate->batches) {
    const SourceChange& change = batch[0];
    SCOPED_TRACE(change.path);
    EXPECT_EQ((*change.metadata)["content"], "Own text");
    EXPECT_EQ(FeedbinEntryChanges::isContentPending(change), change.path == "feedbin:34");
  }

  good = true;
  storeEntryItems({31, 32, 33, 34});
  delegate->batches.clear();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 2; }));
  settle();
  ASSERT_EQ(pathsOf(delegate->batches, SourceChangeType::modified()), Strings{"feedbin:34"});
  EXPECT_EQ((*delegate->batches[0][0].metadata)["content"], "The whole article");
  EXPECT_EQ(feedbin.requestsFor("/article"), hosts.size() + 1);
}

// 1,200 starred entries that cannot be read, each with its id: the first sync tells them all, and
// the two after it tell nothing, record their time and leave the row without an error; every one
// stays told, so none is told again.
TEST_F(FeedbinSourceWatcherTest, EveryUnreadableEntryWithAnIdIsToldOnceHoweverMany) {
  RealFeedbin feedbin;
  RecordingAlertPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  std::vector<std::int64_t> starred = {1, 2};
  std::map<std::int64_t, std::string> entries;
  for (std::int64_t id = 1001; id <= 2200; ++id) {
    starred.push_back(id);
    entries[id] = R"({"id": )" + std::to_string(id) + R"(, "published": "9999-12-31T23:59:59Z"})";
  }
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  answerEntriesById(feedbin, &entries);
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return updated.size() == 1; }, 60s));
  settle();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(describe(failed[0].error)
                  .starts_with("1200 starred entries could not be read and were skipped: "
                               "1200 with an unreadable \u201cpublished\u201d."));
  EXPECT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(watcher->config().toldSkippedEntries.size(), 1200u);
  presenter.dismiss();

  for (std::size_t later = 2; later <= 3; ++later) {
    SCOPED_TRACE(later);
    clock.advance(1h);
    ASSERT_TRUE(testing_support::driveUntil(
        manual, [&] { return updated.size() == later; }, 60s));
    settle();
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(watcher->config().lastSyncAt, clock.wallNow());
    EXPECT_FALSE(watcher->config().lastSyncError);
    EXPECT_EQ(watcher->config().toldSkippedEntries.size(), 1200u);
  }
  // Each sync asked for them all again, in chunks of 50.
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?ids"), 3u * 24u);
}

// New entries asked for and left out of the answer were not received: the sync says so, records no
// time, and the next one that brings them is a complete one.
TEST_F(FeedbinSourceWatcherTest, EntriesLeftOutOfTheAnswerKeepTheSyncIncompleteUntilTheyCome) {
  RealFeedbin feedbin;
  feedbin.answer("/v2/starred_entries.json", "[1, 2, 3, 5, 6]");
  std::atomic<bool> leftOut = true;
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(leftOut ? R"([{"id": 3}, {"id": 5}])" : R"([{"id": 3}, {"id": 5}, {"id": 6}])",
                  "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 1; }));
  settle();
  EXPECT_EQ(describe(failed[0].error),
            "1 of 3 new starred entries was not synced: Feedbin's answer to the request for them left it "
            "out.\n\nThey are tried again at the next sync.");
  EXPECT_FALSE(watcher->config().lastSyncAt);
  EXPECT_TRUE(updated.empty());
  EXPECT_EQ(watcher->config().lastSyncError,
            "Feedbin sync incomplete: 1 of 3 new starred entries was not synced: Feedbin's answer to the "
            "request for them left it out. They are tried again at the next sync.");

  storeEntryItems({3, 5});
  leftOut = false;
  delegate->batches.clear();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 1; }));
  settle();
  EXPECT_EQ(pathsOf(delegate->batches, SourceChangeType::added()), Strings{"feedbin:6"});
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_TRUE(watcher->config().lastSyncAt);
  EXPECT_FALSE(watcher->config().lastSyncError);
}

// The keyring was unlocked at the start and is locked later (a screen lock): a timed sync reads it
// as locked without asking to unlock it, and tells so; the user's Refresh may ask, once.
TEST_F(FeedbinSourceWatcherTest, ATimedSyncNeverAsksToUnlockTheKeyring) {
  client->starred = {1, 2};
  std::size_t asked = 0;
  keychain.setUnlockAnswer([&] {
    ++asked;
    return true;
  });
  makeWatcher();
  watcher->startWatching();
  settle();
  ASSERT_TRUE(watcher->config().lastSyncAt);
  keychain.setLocked(true);
  clock.advance(1h);
  settle();
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(keychain.unlockPromptsShown(), 0u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed[0].error, kNamespace).signature, "keyring_locked");
  EXPECT_EQ(count("starred"), 1u);

  watcher->refreshNow();
  settle();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(count("starred"), 2u);
  EXPECT_TRUE(watcher->hasTimerForTesting());
}

// A chunk of the request for new entries is refused (401): the entries of the chunks before it are
// delivered, the refused password is not sent again through the starred pages, nor for the chunks
// after it, and the sync fails as refused; the next one asks only for what it did not bring.
TEST_F(FeedbinSourceWatcherTest, ARefusedChunkKeepsTheEntriesReadBeforeItAndSendsThePasswordNoMore) {
  RealFeedbin feedbin;
  std::vector<std::int64_t> starred = {1, 2};
  for (std::int64_t id = 101; id <= 220; ++id) starred.push_back(id);
  feedbin.answer("/v2/starred_entries.json", RealFeedbin::idsJSON(starred));
  // The second chunk of the first sync is refused.
  std::atomic<int> chunks = 0;
  feedbin.server.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& r) {
    if (request.has_param("ids[]") && ++chunks == 2) {
      r.status = 401;
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i)
      list.push_back({{"id", std::stoll(request.get_param_value("ids[]", i))}});
    r.set_content(list.dump(), "application/json");
  });
  makeWatcher(FeedbinRefreshInterval::hourly, feedbin.client);
  watcher->startWatching();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return failed.size() == 1; }));
  settle();
  const Strings added = pathsOf(delegate->batches, SourceChangeType::added());
  ASSERT_EQ(added.size(), 50u);
  EXPECT_TRUE(pathsOf(delegate->batches, SourceChangeType::deleted()).empty());
  EXPECT_EQ(FeedbinSyncErrorAlertDescriptor::build(failed[0].error, kNamespace).signature, "auth");
  // The starred list, the subscriptions, the chunk read and the chunk refused.
  EXPECT_EQ(feedbin.server.receivedCount(), 4u);
  EXPECT_EQ(feedbin.requestsFor("/v2/entries.json?starred"), 0u);
  EXPECT_FALSE(watcher->config().lastSyncAt);
  EXPECT_FALSE(watcher->hasTimerForTesting());

  std::vector<std::int64_t> read;
  for (const std::string& path : added) read.push_back(*FeedbinEntryChanges::entryId(path));
  storeEntryItems(read);
  delegate->batches.clear();
  watcher->refreshNow();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return updated.size() == 1; }));
  settle();
  Strings rest = pathsOf(delegate->batches, SourceChangeType::added());
  EXPECT_EQ(rest.size(), 70u);
  Strings both = added;
  both.insert(both.end(), rest.begin(), rest.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(std::unique(both.begin(), both.end()), both.end());
  EXPECT_EQ(both.size(), 120u);
  EXPECT_TRUE(watcher->hasTimerForTesting());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
