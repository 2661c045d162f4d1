/*
 * Checks how scanned messages become stored items: first the item built from one file, then the
 * bounded queue between scan and storing, then whole builds against a test database. In a build
 * the scan runs on a pool thread and pushes batches into the queue, while the worker stores them
 * on a queue that advances when the test thread pumps the manual executor. A test can therefore
 * stop pumping and let the scan run into a full queue. The scripted indexer, the upsert hook and
 * the progress callback record what happened, and the tests compare counts and order with those
 * records.
 */
#include "sources/mail/MailIndexWorker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "sources/mail/MailScanBatchQueue.h"
#include "support/MailFixture.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;
using testing_support::FixtureMailParser;
using testing_support::MailFixture;
using testing_support::TestDatabase;
using Worker = MailIndexWorker;
using Strings = std::vector<std::string>;

constexpr std::int64_t kNowSeconds = 1'717'200'000;  // 2024-06-01 00:00:00 UTC
// Exactly midnight GMT, so a message dated one minute earlier falls on 31 May and one dated a
// second later on 1 June.
const system_clock::time_point kNow{std::chrono::seconds(kNowSeconds)};

// With the defaults a file is dated kNow and has neither metadata nor a stable id, so its item is
// keyed by its path.
IndexedFile file(std::string path, std::string content = "text", std::optional<nlohmann::json> metadata = {},
                 std::optional<std::string> stableId = {}, DbDate date = kNow) {
  return IndexedFile{std::move(path), date, std::move(content), std::move(metadata), std::move(stableId)};
}

// Given to both the Mail indexer and the worker so that days are cut in GMT. With the machine's
// own zone, the affected days the tests expect would depend on where they run.
std::unique_ptr<icu::Calendar> gmtCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  return std::unique_ptr<icu::Calendar>(new icu::GregorianCalendar(*icu::TimeZone::getGMT(), status));
}

// Waits on the test thread, without pumping anything, until the condition holds; a minute at most.
template <class Condition>
bool eventually(Condition condition) {
  // A steady clock keeps the limit at a minute even if the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Items ------------------------------------------------------------------------------------------

TEST(MailIndexWorkerItems, TitleFallsBackToTheFileNameAndDisplayNameToUrlThenPath) {
  struct Case {
    nlohmann::json metadata;
    std::string title;
    std::string displayName;
  };
  // Blanks around a title are trimmed, and a title of nothing but blanks counts as missing, as do
  // the numbers 7 and 3. The fallback title drops just the last extension: 42.partial.emlx gives
  // 42.partial.
  const std::vector<Case> cases = {
      {{{"title", "  Subject \n"}, {"display_name", "Shown"}, {"url", "https://example.com"}},
       "Subject",
       "Shown"},
      {{{"title", "   "}, {"url", "https://example.com"}}, "42.partial", "https://example.com"},
      {{{"title", 7}, {"display_name", 3}}, "42.partial", "/m/42.partial.emlx"},
      {nlohmann::json::object(), "42.partial", "/m/42.partial.emlx"},
  };
  for (const Case& c : cases) {
    const Item item = Worker::buildItem(file("/m/42.partial.emlx", "x", c.metadata), "ns", 9);
    EXPECT_EQ(item.title, c.title) << c.metadata.dump();
    EXPECT_EQ(item.displayName, c.displayName) << c.metadata.dump();
  }
}

TEST(MailIndexWorkerItems, KeysDatesWordCountsAndMetadata) {
  // A run of blanks is one break between words, so this text has 3 words, not 4. The file's own
  // namespace entry gives way to the argument, while its filepath entry is kept.
  const Item keyed = Worker::buildItem(
      file("/m/1.emlx", "a  b\nc", nlohmann::json{{"namespace", "other"}, {"filepath", "/kept"}}, "mail:1"),
      "ns", 9);
  EXPECT_EQ(keyed.itemId, "mail:1");
  EXPECT_EQ(keyed.sourceId, 9);
  EXPECT_FALSE(keyed.id.has_value());
  EXPECT_EQ(keyed.wordCount, 3);
  EXPECT_EQ(*keyed.metadata, (nlohmann::json{{"namespace", "ns"}, {"filepath", "/kept"}}));
  EXPECT_EQ(keyed.createdAt, kNow);
  EXPECT_EQ(keyed.modifiedAt, kNow);
  EXPECT_FALSE(keyed.isStarred);
  EXPECT_FALSE(keyed.isDeleted);

  // Without a stable id the key is the path behind a "path:" prefix, and the missing namespace and
  // filepath entries are filled in.
  const Item unkeyed = Worker::buildItem(file("/m/2.emlx", ""), "ns", 9);
  EXPECT_EQ(unkeyed.itemId, "path:/m/2.emlx");
  EXPECT_EQ(unkeyed.wordCount, 0);
  EXPECT_EQ(*unkeyed.metadata, (nlohmann::json{{"namespace", "ns"}, {"filepath", "/m/2.emlx"}}));
  EXPECT_EQ(Worker::buildItem(file("/m/3.emlx", " \n"), "ns", 9).wordCount, 0);
}

// ---- The batch queue ----------------------------------------------------------------------------------

TEST(MailScanBatchQueue, PushWaitsWhileFullAndClosingDropsWaitingAndLaterBatches) {
  MailScanBatchQueue queue(2);
  std::atomic<int> pushed = 0;
  std::atomic<int> accepted = 0;
  // With room for 2, pushes 0 and 1 return and push 2 blocks, so the producer needs its own
  // thread. The two counters differ on purpose: one counts the pushes that returned, the other
  // those whose batch was taken.
  std::thread scan([&] {
    for (int i = 0; i < 5; ++i) {
      if (queue.push({file("/m/" + std::to_string(i))})) ++accepted;
      ++pushed;
    }
    queue.finish();
  });
  // The counts below hold once the third push is waiting; read earlier, they could still be 0 or
  // 1.
  ASSERT_TRUE(eventually([&] { return queue.isPushBlocked(); }));
  EXPECT_EQ(pushed, 2);
  EXPECT_EQ(queue.waitingCount(), 2u);

  // Closing must come before the join, because the blocked push returns when the queue is closed.
  // That push and the two after it give false, so accepted stays at 2, and the two batches already
  // waiting are dropped.
  queue.close();
  scan.join();
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(queue.waitingCount(), 0u);
}

TEST(MailScanBatchQueue, BatchesComeInOrderThenTheEndOrTheScansError) {
  platform::ManualExecutor manual;
  // Takes batches until the queue ends or throws, and returns the first path of each with the
  // error, if there was one. The coroutine refers to these locals, so the loop must not leave
  // before it has ended.
  const auto drain = [&](MailScanBatchQueue& queue) {
    Strings taken;
    bool ended = false;
    std::exception_ptr error;
    platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      try {
        while (auto batch = co_await queue.next()) taken.push_back(batch->front().path);
      } catch (...) {
        // Kept rather than let out, so that the flag below is set after an error too and the loop
        // can stop.
        error = std::current_exception();
      }
      ended = true;
    });
    while (!ended) {
      manual.runUntilIdle();
      // The producer may be pushing from another thread, so an idle executor does not mean the
      // queue has ended.
      std::this_thread::sleep_for(1ms);
    }
    return std::make_pair(taken, error);
  };

  MailScanBatchQueue finished(4);
  // Six batches do not fit into four places: the last pushes may have to wait for the drain, which
  // therefore runs at the same time on the test thread.
  std::thread scan([&] {
    for (int i = 0; i < 6; ++i) finished.push({file("/m/" + std::to_string(i))});
    finished.finish();
  });
  const auto [taken, error] = drain(finished);
  scan.join();
  EXPECT_EQ(taken, (Strings{"/m/0", "/m/1", "/m/2", "/m/3", "/m/4", "/m/5"}));
  EXPECT_FALSE(error);

  // One batch fits, so pushing on the test thread cannot block here. The error is handed over
  // while that batch still waits, and it must come out after the batch, not instead of it.
  MailScanBatchQueue failed(4);
  failed.push({file("/m/0")});
  failed.finish(std::make_exception_ptr(std::runtime_error("scan broke")));
  const auto [failedTaken, failedError] = drain(failed);
  EXPECT_EQ(failedTaken, Strings{"/m/0"});
  ASSERT_TRUE(failedError);
  EXPECT_THROW(std::rethrow_exception(failedError), std::runtime_error);
}

// ---- Builds -----------------------------------------------------------------------------------------

// Hands out scripted batches, or forwards to the real Mail indexer; records the scan's progress and
// can hold the scan at its start until released.
class ScriptedIndexer final : public SourceIndexer {
 public:
  std::string_view type() const override { return "mail"; }
  asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                 std::optional<Bookmark> bookmark,
                                                 std::optional<std::int64_t> batchSize,
                                                 BatchHandler onBatch) override {
    note("scan begins");
    {
      std::unique_lock lock(mutex);
      // Blocks the thread the scan runs on, not just the coroutine. The scan therefore needs an
      // executor other than the one the test thread pumps, or the test could never reach
      // release().
      released.wait(lock, [this] { return !holdStart; });
    }
    batchSizeSeen = batchSize;
    // Numbers the pushes from 1 and goes on counting across scans of the same indexer. A push that
    // has begun but not ended in the event list is one still waiting for room.
    BatchHandler counting = [this, &onBatch](const std::vector<IndexedFile>& batch) {
      const int n = ++delivered;
      note("push " + std::to_string(n) + " begins");
      onBatch(batch);
      note("push " + std::to_string(n) + " ends");
    };
    if (real != nullptr) {
      // The files reach the worker through the handler, so the returned list is not used.
      auto scanning = real->scan(std::move(sourceNamespace), std::move(bookmark), batchSize, counting);
      (void)co_await std::move(scanning);
    } else {
      for (const auto& batch : batches) counting(batch);
    }
    note("scan ends");
    // Thrown after every batch has been delivered and "scan ends" noted, so a scripted failure
    // comes after good batches, not in place of them.
    if (failure) throw std::runtime_error(*failure);
    co_return std::vector<IndexedFile>{};
  }

  void note(const std::string& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  }
  bool saw(const std::string& event) {
    const std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // An event that was not noted gives the length of the list, which places it after all noted
  // ones.
  std::ptrdiff_t indexOf(const std::string& event) {
    const std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) - events.begin();
  }
  void release() {
    {
      // The flag changes under the lock the waiting scan checks it with. Otherwise the
      // notification could fall between that check and the sleep and be lost.
      const std::lock_guard lock(mutex);
      holdStart = false;
    }
    released.notify_all();
  }

  // Not owned. When set, it is scanned in place of the scripted batches, which are then ignored.
  SourceIndexer* real = nullptr;
  std::vector<std::vector<IndexedFile>> batches;
  std::optional<std::string> failure;
  std::optional<std::int64_t> batchSizeSeen;
  std::atomic<int> delivered = 0;
  // Set it before the build starts; the scan looks at it once, at its beginning.
  bool holdStart = false;
  // Guards the events and holdStart, which the scan's thread and the test thread both use.
  std::mutex mutex;
  std::condition_variable released;
  Strings events;
};

// Runs the worker on a real test database with one registered Mail source. The worker's own queue
// uses the manual executor and its scans use a pool of one thread, so the test decides when
// storing advances while the scan goes on by itself.
class MailIndexWorkerTest : public ::testing::Test {
 protected:
  MailIndexWorkerTest() {
    MailSourceIndexer::Options mailOptions;
    mailOptions.parser = &parser;
    mailOptions.clock = &clock;
    mailOptions.makeCalendar = gmtCalendar;
    mailIndexer = std::make_unique<MailSourceIndexer>(db.db(), std::move(mailOptions));

    MailSourceConfig config;
    config.accountPath = mail.accountFolder().string();
    config.accountName = "Work";
    config.dateRange = MailDateRange::all;
    SourceRegistrationRequest request;
    request.type = "mail";
    request.sourceNamespace = sourceNamespace;
    request.setId = "S";
    request.displayName = "Work";
    request.config = config.toDictionary().dump();
    request.isActive = true;
    // The source must be registered before its identity can be read back, and the ingestion token
    // each build carries comes from registering that identity.
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    identity = *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
    token = registry.registerIdentity(identity)->ingestion;

    Worker::Options options;
    options.queue = std::make_unique<platform::SerialQueue>(std::string(Worker::kQueueLabel), manual);
    options.scanExecutor = scanPool.executor();
    options.makeCalendar = gmtCalendar;
    // Records the key and reason of each store and then does the real one. The hook runs first,
    // with the number of stores recorded so far, so a hook that throws leaves neither a record nor
    // a row.
    options.upsert = [this](SourcesDatabase& database, const Item& item, std::string_view hash,
                            const std::optional<IngestionPipelineSnapshot>& snapshot, std::string_view reason,
                            const SourceRunToken& runToken, SourceLifecycleRegistry& lifecycle) {
      if (beforeUpsert) beforeUpsert(upserts.size());
      upserts.emplace_back(item.itemId, std::string(reason));
      return upsertIngestionItem(database, item, hash, snapshot, reason, runToken, lifecycle);
    };
    worker = std::make_unique<Worker>(indexer, db.db(), registry, std::move(options));
  }
  ~MailIndexWorkerTest() override {
    // Its scans first, while the indexer they read through is still here.
    worker.reset();
  }

  // The build's value, or its failure; progress calls are counted.
  struct Outcome {
    std::optional<Worker::SessionBuildResult> result;
    std::optional<Worker::SessionBuildFailure> failure;
    bool finished = false;
  };
  // Returns before the build is done. The coroutine writes into the caller's outcome, which must
  // stay alive until its finished flag is set.
  void start(Outcome& outcome) {
    platform::coSpawn(manual.executor(), [this, &outcome]() -> asio::awaitable<void> {
      try {
        outcome.result =
            co_await worker->buildSession(sourceNamespace, std::nullopt, identity.sourceId, token, [this] {
              // Also noted among the indexer's events, so that storing can be placed in order
              // against the scan's pushes.
              ++progressCalls;
              indexer.note("progress");
            });
      } catch (const Worker::SessionBuildFailure& failure) {
        outcome.failure = failure;
      }
      outcome.finished = true;
    });
  }
  void pumpUntil(const bool& finished) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      manual.runUntilIdle();
      // Gives the scan's thread time to deliver; until it does, the manual executor may have
      // nothing to run.
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(finished) << "the build did not finish";
  }
  Outcome build() {
    Outcome outcome;
    start(outcome);
    pumpUntil(outcome.finished);
    return outcome;
  }

  static MailFixture::Message message(std::int64_t rowId, std::int64_t dateSent) {
    MailFixture::Message m;
    m.rowId = rowId;
    m.dateSent = dateSent;
    m.dateReceived = dateSent;
    return m;
  }
  // Messages 1 to count, one minute apart.
  void addMessages(std::int64_t count) {
    std::vector<MailFixture::Message> messages;
    for (std::int64_t rowId = 1; rowId <= count; ++rowId)
      messages.push_back(message(rowId, kNowSeconds - 60 * rowId));
    mail.addAll(messages);
  }
  // Counts rows, not stores: a message stored twice under the same key is one row here but two
  // entries in upserts.
  std::int64_t storedRows() {
    return static_cast<std::int64_t>(
        db.onReadQueue([&] { return db->items().getAllItemIdsForSource(identity.sourceId); }).size());
  }
  std::int64_t countWith(const std::string& reason) const {
    return std::count_if(upserts.begin(), upserts.end(), [&](const auto& u) { return u.second == reason; });
  }

  MailFixture mail;  // first: the HOME the Mail indexer reads
  // The declaration order matters from here on: the clock is built on this executor, and the
  // database and the registry are built on the clock.
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual, kNow};
  TestDatabase db{[this] {
    SourcesDatabase::Options o;
    o.clock = &clock;
    return o;
  }()};
  SourceLifecycleRegistry registry{clock};
  FixtureMailParser parser;
  std::unique_ptr<MailSourceIndexer> mailIndexer;
  ScriptedIndexer indexer;
  asio::thread_pool scanPool{1};
  std::string sourceNamespace = "mail:work";
  SourceIdentity identity;
  SourceRunToken token;
  // Item key and reason, in store order. Tests clear it between builds, which also restarts the
  // count given to beforeUpsert.
  std::vector<std::pair<std::string, std::string>> upserts;
  std::function<void(std::size_t done)> beforeUpsert;
  int progressCalls = 0;
  testing_support::ScopedLogLevel quiet{LogLevel::silent};
  // Declared last because it is built from the members above and must go before them.
  std::unique_ptr<Worker> worker;
};

TEST_F(MailIndexWorkerTest, NewMessagesAreStoredBatchByBatch) {
  indexer.real = mailIndexer.get();
  addMessages(120);

  const Outcome outcome = build();
  ASSERT_TRUE(outcome.result);
  // 120 messages in batches of 50 make 50, 50 and 20, hence three progress calls.
  EXPECT_EQ(indexer.batchSizeSeen, 50);
  EXPECT_EQ(progressCalls, 3);
  EXPECT_EQ(outcome.result->appliedMutationCount, 120);
  ASSERT_EQ(outcome.result->items.size(), 120u);
  EXPECT_EQ(countWith("Index: new item"), 120);
  EXPECT_EQ(storedRows(), 120);
  // Each with its stored row.
  const Worker::SessionItem& last = outcome.result->items.back();
  // A session item carries the number of its database row, while the stable id is the key that row
  // is found by.
  const auto rowId =
      db.onReadQueue([&] { return db->items().itemRowIdRead(identity.sourceId, *last.file.stableId); });
  EXPECT_EQ(last.itemId, rowId);
  // Two hours of messages before midnight: all on 31 May.
  EXPECT_EQ(outcome.result->affectedDays, std::set<DbDate>{kNow - 24h});

  // Known but never stamped as indexed: stored again, unchanged, so only re-stamped and counted.
  upserts.clear();
  const Outcome again = build();
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->appliedMutationCount, 120);
  EXPECT_TRUE(again.result->items.empty());
  // The reason tells that the key was already known, not that the text differs: the empty item
  // list above shows that no content had changed.
  EXPECT_EQ(countWith("Index: content changed"), 120);

  // Now not newer than their last indexing: nothing is written.
  upserts.clear();
  const Outcome third = build();
  ASSERT_TRUE(third.result);
  EXPECT_EQ(third.result->appliedMutationCount, 0);
  EXPECT_TRUE(upserts.empty());
  // Three builds of three batches, as the counter is not reset. Batches whose messages are all
  // skipped report progress too.
  EXPECT_EQ(progressCalls, 9);
}

TEST_F(MailIndexWorkerTest, AStaleTokenStopsTheBuildKeepingWhatWasStored) {
  indexer.real = mailIndexer.get();
  addMessages(150);
  beforeUpsert = [this](std::size_t done) {
    // Fires just before the 121st store: two full batches and 20 messages of the third are in by
    // then. The third batch is never completed, which is why progress is reported twice and not
    // three times.
    if (done == 120)
      registry.invalidateSource(identity.sourceId, sourceNamespace, "S", {SourceRunDomain::ingestion},
                                "test");
  };

  const Outcome outcome = build();
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->partial.appliedMutationCount, 120);
  EXPECT_EQ(outcome.failure->partial.items.size(), 120u);
  try {
    // The cause is carried as an exception pointer, so its type can be checked only by throwing it
    // again.
    std::rethrow_exception(outcome.failure->underlying);
  } catch (const Worker::SessionBuildStop& stop) {
    EXPECT_EQ(stop.kind, Worker::SessionBuildStop::Kind::stale);
  } catch (...) {
    ADD_FAILURE() << "another underlying error";
  }
  EXPECT_EQ(storedRows(), 120);
  EXPECT_EQ(progressCalls, 2);
}

TEST_F(MailIndexWorkerTest, StoringStartsWhileTheScanReadsAndAtMostFourBatchesWait) {
  indexer.real = mailIndexer.get();
  addMessages(400);
  // Without the hold, the scan could push while the loop below still pumps. The worker would then
  // take batches out, and the fifth push might not block.
  indexer.holdStart = true;

  Outcome outcome;
  start(outcome);
  // The worker reads its known keys and starts the scan, which waits at its start.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!indexer.saw("scan begins") && std::chrono::steady_clock::now() < deadline) {
    manual.runUntilIdle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(indexer.saw("scan begins"));
  // Nothing is stored while the test leaves the worker's queue alone: the scan fills the queue and
  // then waits with its fifth batch.
  indexer.release();
  // 400 messages make eight batches. Four fill the queue and the fifth waits; pushes come one
  // after another, so once it has begun the fourth must have ended.
  ASSERT_TRUE(eventually([&] { return indexer.saw("push 5 begins"); }));
  EXPECT_TRUE(indexer.saw("push 4 ends"));
  EXPECT_FALSE(indexer.saw("push 5 ends"));
  EXPECT_FALSE(indexer.saw("scan ends"));

  pumpUntil(outcome.finished);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->appliedMutationCount, 400);
  EXPECT_EQ(progressCalls, 8);
  // The scan could only end after storing had made room.
  EXPECT_LT(indexer.indexOf("progress"), indexer.indexOf("scan ends"));
}

TEST_F(MailIndexWorkerTest, KnownMessagesAreSkippedUntilDatedMoreThanASecondAfterTheirIndexing) {
  // Stored under keys k1 to k3, then stored unchanged, which stamps them as indexed at kNow; k4 is
  // new although it shares k1's path.
  indexer.batches = {{file("/m/1", "one", {}, "k1", kNow - 1h), file("/m/2", "two", {}, "k2", kNow - 1h),
                      file("/m/3", "three", {}, "k3", kNow - 1h)}};
  // The first build stores the keys without an indexing time, and the second stamps them with
  // kNow, the time at which the manual clock stands.
  ASSERT_TRUE(build().result);
  ASSERT_TRUE(build().result);
  upserts.clear();
  progressCalls = 0;

  // Against the stamp at kNow, k1 is exactly one second newer and is skipped, while k2 and k3 are
  // 1.5 seconds newer and are stored again. The new key k4 is stored without regard to its date,
  // so three stores count. Of these, k2 and k4 go on as items, k2 because its text changed from
  // "two" to "two!".
  indexer.batches = {{file("/m/1", "one", {}, "k1", kNow + 1s), file("/m/2", "two!", {}, "k2", kNow + 1500ms),
                      file("/m/3", "three", {}, "k3", kNow + 1500ms), file("/m/1", "four", {}, "k4", kNow)},
                     {}};
  const Outcome outcome = build();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(upserts, (std::vector<std::pair<std::string, std::string>>{{"k2", "Index: content changed"},
                                                                       {"k3", "Index: content changed"},
                                                                       {"k4", "Index: new item"}}));
  // k3's content is unchanged: re-stamped and counted, but not handed to the pipeline.
  EXPECT_EQ(outcome.result->appliedMutationCount, 3);
  ASSERT_EQ(outcome.result->items.size(), 2u);
  EXPECT_EQ(outcome.result->items[0].file.stableId, "k2");
  EXPECT_EQ(outcome.result->items[1].file.stableId, "k4");
  EXPECT_EQ(outcome.result->affectedDays, (std::set<DbDate>{kNow}));
  // An empty batch still reports progress.
  EXPECT_EQ(progressCalls, 2);
}

TEST_F(MailIndexWorkerTest, ARepeatedKeyInOneScanGoesThroughTheLastIndexedCheck) {
  // The first store leaves no last-indexed time, so the repeat is stored again, unchanged; a third
  // copy then finds the time the repeat stamped.
  const IndexedFile one = file("/m/1", "one", {}, "k1", kNow - 1h);
  indexer.batches = {{one, one, one}};
  const Outcome outcome = build();
  ASSERT_TRUE(outcome.result);
  // The third copy is dated an hour before the time the repeat stamped, so it is skipped. Two
  // stores are counted, but one item is handed on, since the repeat changed nothing.
  EXPECT_EQ(upserts, (std::vector<std::pair<std::string, std::string>>{{"k1", "Index: new item"},
                                                                       {"k1", "Index: content changed"}}));
  EXPECT_EQ(outcome.result->appliedMutationCount, 2);
  EXPECT_EQ(outcome.result->items.size(), 1u);
}

TEST_F(MailIndexWorkerTest, AScanWithoutBatchesGivesAnEmptyResultAndNoProgress) {
  // Nothing is scripted, so the scan ends without a single push. Unlike an empty batch, this
  // reports no progress.
  const Outcome outcome = build();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, Worker::SessionBuildResult{});
  EXPECT_EQ(progressCalls, 0);

  // The real indexer without a readable account folder: the same.
  indexer.real = mailIndexer.get();
  const Outcome real = build();
  ASSERT_TRUE(real.result);
  EXPECT_EQ(*real.result, Worker::SessionBuildResult{});
  EXPECT_EQ(progressCalls, 0);
}

TEST_F(MailIndexWorkerTest, AFailingScanOrWriteCarriesWhatWasStoredBefore) {
  // The scan fails after pushing both batches, and they are still stored before its error ends the
  // build. The failure then shows the scan's own message.
  indexer.batches = {{file("/m/1", "one", {}, "k1")}, {file("/m/2", "two", {}, "k2")}};
  indexer.failure = "account unreadable";
  const Outcome scanFailed = build();
  ASSERT_TRUE(scanFailed.failure);
  EXPECT_EQ(scanFailed.failure->partial.appliedMutationCount, 2);
  EXPECT_STREQ(scanFailed.failure->what(), "account unreadable");

  indexer.failure.reset();
  // Needed for the hook below: with the two earlier entries left in, the count would start at 2
  // and never equal 1.
  upserts.clear();
  indexer.batches = {{file("/m/3", "three", {}, "k3"), file("/m/4", "four", {}, "k4")}};
  // Lets k3 be stored and fails before k4 is written, so the partial result counts one store.
  beforeUpsert = [](std::size_t done) {
    if (done == 1) throw DBWriteError(DBWriteErrorKind::stepFailed, "ingestion.upsert", 13, "disk full");
  };
  const Outcome writeFailed = build();
  ASSERT_TRUE(writeFailed.failure);
  EXPECT_EQ(writeFailed.failure->partial.appliedMutationCount, 1);
  EXPECT_THROW(std::rethrow_exception(writeFailed.failure->underlying), DBWriteError);
  // k1 and k2 from the failed scan plus k3: a later failure does not undo rows already stored.
  EXPECT_EQ(storedRows(), 3);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
