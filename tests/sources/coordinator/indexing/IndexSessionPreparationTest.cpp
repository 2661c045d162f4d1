// Index session preparation end to end: the coordinator in manual mode over a real database file,
// real folders, vaults and clip files in a temporary folder read by the real indexers, the real
// identity repair, selection, deletion step and ingestion upsert, Mail fixtures under the test's
// HOME read by the real Mail indexer and index worker, the recording pipeline, and the manual
// executors and clock. Failures of the store are real SQLite failures raised by temporary triggers.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/identity/FilesystemIdentity.h"
#include "core/settings/MailSourceConfig.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/Signpost.h"
#include "platform/WholeFile.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/clips/BrowserClipWorld.h"
#include "sources/coordinator/reconcile/ReconciliationWorld.h"
#include "sources/indexing/IndexSession.h"
#include "sources/mail/MailPermissionProbe.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using Kind = IndexSessionPreparationResult::Kind;
using Preparation = IndexSessionPreparationResult;

// 2024-06-01 20:00:00 UTC.
constexpr std::int64_t kEvening = 1717272000;
constexpr std::int64_t kDay = 86400;

DbDate at(std::int64_t seconds) { return DbDate(std::chrono::seconds(seconds)); }
// Integer division drops the part of the day already gone, so kEvening (1717272000) gives 19875
// whole days, or 1717200000, which is 00:00 UTC on 1 June. It truncates towards zero, so it holds
// only for moments from 1970 on.
DbDate midnightUTC(std::int64_t seconds) { return at(seconds / kDay * kDay); }

// Sets the access and the modification date alike, to the nanosecond where a test needs a fraction
// of a second. The ASSERT returns from this helper only: a failure is recorded, but the calling
// test goes on.
void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The calendar constructor adopts the time zone it is given, so the pointer is released to it and
// must not be freed here as well.
std::unique_ptr<icu::Calendar> calendarIn(const std::string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> timeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  return std::make_unique<icu::GregorianCalendar>(timeZone.release(), status);
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// For lines whose tail is not fixed by the test, such as the error text that follows a persistence
// failure.
bool containsStartingWith(const Strings& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

// What a preparation test reads off any coordinator world: the notices of the source in order, the
// signposts, the printed lines, and the options a test sets before the coordinator is (re)made.
template <class World>
class PreparationSteps : public World {
 protected:
  // Each notice becomes one line of text, so a test can compare the whole sequence, and with it
  // the order of mutations and hand-off, in a single expectation. A mutation reads like "mutated
  // 100 delta reload <namespace> S"; the word reload is there only when the event asks for a
  // snapshot reload.
  PreparationSteps() {
    observations_.push_back(this->center.addObserver(
        std::string(quorvelItemsMutated), [this](const platform::Notification& notice) {
          const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
          ASSERT_TRUE(event);
          notices.push_back("mutated " + std::to_string(event->changedCount) + " " +
                            std::string(toString(event->reason)) +
                            (event->requiresSnapshotReload ? " reload" : "") + " " + event->sourceNamespace +
                            " " + event->setId);
        }));
    for (const std::string_view name : {quorvelIndexingProgress, quorvelSourceIndexingBegan}) {
      observations_.push_back(
          this->center.addObserver(std::string(name), [this, name](const platform::Notification& notice) {
            // A notice without a JSON payload is recorded with "-" in its place, so it still
            // counts in the sequence.
            const Json* info = notice.payloadAs<Json>();
            notices.push_back(std::string(name) + " " + (info != nullptr ? info->dump() : "-"));
          }));
    }
  }

  // The coordinator goes before the signpost log it writes to.
  ~PreparationSteps() override { this->releaseCoordinator(); }

  // The coordinator in manual mode with the options the test chose; adjust changes them last.
  void remake(const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    // The old coordinator is released before its successor is made, so two never work on the same
    // database and folders at once. The calendar factory reads zone through this when it is
    // called, while rootCheck is copied into the options here: a test that changes rootCheck must
    // call remake again for the change to count.
    this->releaseCoordinator();
    this->makeCoordinator(SourcesCoordinator::StartupMode::manual,
                          [this, adjust](SourcesCoordinator::Options& o) {
                            o.makeCalendar = [this] { return calendarIn(zone); };
                            o.sourceRootCheck = rootCheck;
                            o.reconcileSignpostLog = &signposts;
                            if (adjust) adjust(o);
                          });
  }

  // Written to the stored defaults and not to the coordinator's options, so it can be set on a
  // coordinator that already exists; the fixture that runs both modes does just that after its
  // base class has made one.
  void setDetached(bool detached) {
    this->db.defaults().setBool(PerformanceFeatureFlags::kIndexScanDetachedKey, detached);
  }

  // Runs one whole preparation and leaves its traces in notices, lines and sink. These are emptied
  // first, so each expectation speaks of the latest call only, and notices caused by a test's
  // setup do not show. outcome lives in this frame and the running task writes to it, which is why
  // pump may not return before the task has finished.
  Preparation prepare(const std::string& sourceNamespace) {
    notices.clear();
    sink.clear();
    this->captureOutput();
    typename World::template StepOutcome<Preparation> outcome;
    this->startOnMain(this->coordinator->prepareIndexSession(sourceNamespace), outcome);
    pump(outcome.finished);
    lines = this->output();
    return outcome.take();
  }

  // Runs the manual executors (and waits for the threads the Mail scans run on) until finished,
  // then until nothing is left; a minute at most, since the task refers to the caller's frame.
  void pump(const bool& finished) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Both executors are driven in each round, because work on one may queue a continuation on the
    // other. The sum is zero only when neither had anything to run.
    const auto runReady = [this] {
      return this->manual.runUntilIdle() + (second != nullptr ? second->runUntilIdle() : 0);
    };
    while (!finished) {
      if (runReady() > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the preparation did not finish";
        // A recorded failure alone would let prepare return and destroy the outcome while the task
        // can still write to it, so the process ends here instead.
        std::abort();
      }
      // Nothing is ready although the task is unfinished, so the next step must come from a real
      // thread; the short sleep gives that thread time without a busy loop.
      std::this_thread::sleep_for(1ms);
    }
    while (runReady() > 0) {
    }
  }

  // The signposts as "name | message".
  Strings signpostLines() const {
    Strings found;
    for (const platform::SignpostRecord& record : sink.records())
      found.push_back(record.name + " | " + record.message);
    return found;
  }

  std::string query(const std::string& sql) { return testing_support::queryText(this->db.file(), sql); }
  // Runs on the store's own connection and its write queue. That matters for the triggers below:
  // SQLite shows a TEMP trigger only to the connection that created it, so one made through
  // another connection would never fire for the store's statements.
  void exec(const std::string& sql) {
    this->db.onWriteQueue([&] { this->db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Counts each row of the source, soft-deleted ones included, since the query does not look at
  // the deleted column.
  std::int64_t rowCount(std::int64_t sourceId) {
    return std::stoll(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId)));
  }
  // A write failure or a source switched off once the source holds that many rows, raised inside
  // the store's own statement.
  void failInsertAt(std::int64_t sourceId, std::int64_t storedRows) {
    // The trigger runs before the insert, so it counts the rows already there. With storedRows =
    // 102 the first 102 inserts pass and the 103rd is aborted with "disk full", leaving 102 rows.
    exec(
        "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON items WHEN (SELECT COUNT(*) FROM items WHERE "
        "source_id = " +
        std::to_string(sourceId) + ") = " + std::to_string(storedRows) +
        " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  void deactivateAfter(std::int64_t sourceId, std::int64_t storedRows) {
    // This trigger runs after the insert, so the new row is part of the count. With storedRows =
    // 149 the 149th row is stored and its own statement switches the source off; the next write is
    // the first to meet an inactive source.
    const std::string id = std::to_string(sourceId);
    exec(
        "CREATE TEMP TRIGGER switch_off AFTER INSERT ON items WHEN (SELECT COUNT(*) FROM items WHERE "
        "source_id = " +
        id + ") = " + std::to_string(storedRows) +
        " BEGIN UPDATE sources SET is_active = 0 "
        "WHERE id = " +
        id + "; END;");
  }

  // The two notices of a prepared session, as they are recorded.
  Strings handOff(const std::string& sourceNamespace) const {
    // The order is part of the expectation: progress first, then the beginning of indexing. The
    // payloads can be compared as text because nlohmann's default JSON object keeps its keys
    // sorted, whatever order they were added in.
    return {std::string(quorvelIndexingProgress) + " " +
                Json{{"namespace", sourceNamespace}, {"setId", "S"}}.dump(),
            std::string(quorvelSourceIndexingBegan) + " " + Json{{"namespace", sourceNamespace}}.dump()};
  }
  static std::string mutated(std::int64_t count, const std::string& sourceNamespace) {
    return "mutated " + std::to_string(count) + " delta reload " + sourceNamespace + " S";
  }

  Strings notices;
  Strings lines;
  // Read each time the coordinator makes a calendar; it decides where one affected day ends and
  // the next begins.
  std::string zone = "UTC";
  SourceRootCheck::Options rootCheck;
  // Declared before the signpost log, which is constructed with a reference to it and so needs it
  // to exist first and to be destroyed later.
  platform::SignpostSink sink;
  platform::SignpostLog signposts{"test", "reconcile", true, sink, this->clock};
  // Another executor the coordinator's work runs on, when the world has one.
  platform::ManualExecutor* second = nullptr;

 private:
  // Declared last and therefore destroyed first among these members, before the notices its
  // callbacks append to.
  std::vector<platform::NotificationCenter::Observation> observations_;
};

// ---- Folders and vaults ----------------------------------------------------------------------------

class IndexSessionTest : public PreparationSteps<testing_support::ReconciliationWorld> {
 protected:
  IndexSessionTest() {
    // pump must drive this executor too. Left unset, work queued on utility would never run, and a
    // preparation waiting for it would reach the deadline.
    second = &utility;
    remake();
  }

  // count notes "n<i>.md" with the text "note <i>", dated ten minutes apart from kEvening on.
  std::vector<fs::path> writeNotes(int count, const fs::path& folder) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
      const fs::path path = folder / ("n" + std::to_string(i) + ".md");
      fs::create_directories(folder);
      platform::writeFileAtomically(path, "note " + std::to_string(i));
      // Comes after the write, because writing the file would set its date back to the present
      // moment.
      setModified(path, kEvening + 600 * i);
      paths.push_back(path);
    }
    return paths;
  }
  std::vector<fs::path> writeNotes(int count) { return writeNotes(count, root()); }

  // An item of any source stored as ingestion stores it, keyed by the file's identity unless told.
  std::int64_t storeFileRow(std::int64_t ofSource, const std::string& sourceNamespace, const fs::path& path,
                            const std::string& content, std::optional<std::string> stableId = std::nullopt) {
    Item item;
    item.sourceId = ofSource;
    // Without a given stableId the identity is taken from the file as it is now, so the file must
    // exist when the row is stored. Tests about vanished files therefore store the row first and
    // remove the file afterwards, or pass an id of their own.
    item.itemId = stableId.value_or(SourcesCoordinator::generateItemId(path));
    item.displayName = path.string();
    item.title = path.stem().string();
    item.content = content;
    item.createdAt = kStored;
    item.modifiedAt = kStored;
    item.metadata = Json{{"filepath", path.string()}, {"namespace", sourceNamespace}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }
  // What the pipeline's embedding stage leaves behind on every row of the source.
  void stampAsProcessed(std::int64_t ofSource) {
    // Thirty days after kEvening lies beyond the dates writeNotes gives: the last of 250 files is
    // only 249 * 600 = 149400 seconds, 41.5 hours, after kEvening. So none of them counts as
    // changed since its last indexing.
    exec("UPDATE items SET last_indexed = " + std::to_string(kEvening + 30 * kDay) +
         " WHERE source_id = " + std::to_string(ofSource));
  }
};

// Runs each test below twice, once with the detached scan and once inline. The results must be the
// same in both modes; only the signposts may differ.
class IndexSessionBothModesTest : public IndexSessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  IndexSessionBothModesTest() { setDetached(GetParam()); }
};

TEST_P(IndexSessionBothModesTest, NewFilesAreStoredInChunksOfAHundredAndAnUnchangedFolderStoresNothing) {
  const std::vector<fs::path> paths = writeNotes(250);

  // The first run meets only unknown files. 250 files make chunks of 100, 100 and 50, each
  // announced by its own mutation notice as it is stored, and the hand-off pair follows after the
  // last chunk.
  const Preparation first = prepare(ns());
  ASSERT_EQ(first.kind, Kind::prepared) << toString(first.kind);
  Strings expected = {mutated(100, ns()), mutated(100, ns()), mutated(50, ns())};
  for (const std::string& notice : handOff(ns())) expected.push_back(notice);
  EXPECT_EQ(notices, expected);
  const IndexSession& session = *first.session;
  EXPECT_EQ(session.sourceNamespace, ns());
  EXPECT_EQ(session.sourceType, "folder");
  EXPECT_EQ(session.runToken, source.token);
  EXPECT_EQ(session.nextIndex, 0);
  EXPECT_EQ(session.total(), 250);
  // The files span three evenings and nights, 41 hours in all.
  const std::int64_t last = kEvening + 600 * 249;
  // At ten-minute steps from 20:00 on 1 June, files 0 to 23 fall on 1 June, 24 to 167 on 2 June
  // and 168 to 249 on 3 June, the last at 13:30. That makes three midnights.
  EXPECT_EQ(session.affectedDays,
            (std::set<DbDate>{midnightUTC(kEvening), midnightUTC(kEvening + kDay), midnightUTC(last)}));
  std::set<std::int64_t> listedRows;
  std::set<std::string> listedPaths;
  for (const IndexSessionItem& item : session.items) {
    listedRows.insert(item.itemId);
    listedPaths.insert(item.file.path);
  }
  std::string listed;
  // The set holds the row ids in ascending order, as the query's ORDER BY does, so equal text
  // means that the session lists exactly the source's rows, with none missing and none foreign.
  for (const std::int64_t row : listedRows) listed += (listed.empty() ? "" : ",") + std::to_string(row);
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM items WHERE source_id = " +
                  std::to_string(sourceId()) + " ORDER BY id)"),
            listed);
  EXPECT_EQ(listedPaths.size(), paths.size());
  // A folder session that was prepared without failure does not kick the pipeline itself; compare
  // the failed write further down, which does.
  EXPECT_TRUE(pipeline.calls.empty());

  const std::string files = " files=250";
  const std::string scanDone = "PrepareIndexScan | done " + ns() + files;
  // Detached, the scan and the filter each mark their beginning and end. Inline, only the end of
  // the scan is marked. toIndex=250 says that the filter let each of the new files through.
  if (GetParam()) {
    EXPECT_EQ(signpostLines(), (Strings{"PrepareIndexScan | detached begin " + ns(), scanDone,
                                        "PrepareIndexFilter | detached begin " + ns(),
                                        "PrepareIndexFilter | done " + ns() + " toIndex=250"}));
  } else {
    EXPECT_EQ(signpostLines(), Strings{scanDone});
  }

  // Gives the rows the last indexing they would have after processing, so that the second run
  // finds nothing newer. No chunk is stored then, hence no mutation notice, but the session is
  // still prepared and handed off with an empty list. The local named second hides the fixture's
  // member only inside this test; pump still uses the member.
  stampAsProcessed(sourceId());
  const Preparation second = prepare(ns());
  ASSERT_EQ(second.kind, Kind::prepared);
  EXPECT_EQ(notices, handOff(ns()));
  EXPECT_TRUE(second.session->items.empty());
  EXPECT_TRUE(second.session->affectedDays.empty());
  EXPECT_EQ(rowCount(sourceId()), 250);
}

TEST_P(IndexSessionBothModesTest, AKnownFileIsReadAgainOnlyWhenMoreThanASecondNewerThanItsLastIndexing) {
  const fs::path note = write("a.md", "same text");
  const std::int64_t row = storeFileRow(sourceId(), ns(), note, "same text");
  const std::int64_t lastIndexed = kEvening;
  exec("UPDATE items SET last_indexed = " + std::to_string(lastIndexed) +
       " WHERE id = " + std::to_string(row));

  // Exactly one second newer is still within the tolerance, so the file is skipped and
  // last_indexed keeps its value. The column is compared as text and holds a real number, hence
  // the ".0".
  setModified(note, lastIndexed + 1);
  const Preparation skipped = prepare(ns());
  ASSERT_EQ(skipped.kind, Kind::prepared);
  EXPECT_EQ(notices, handOff(ns()));
  EXPECT_TRUE(skipped.session->affectedDays.empty());
  EXPECT_EQ(column(row, "last_indexed"), std::to_string(lastIndexed) + ".0");

  // One millisecond more, 1.001 seconds in all, passes the limit, and the file is read and stored.
  setModified(note, lastIndexed + 1, 1'000'000);
  const Preparation stored = prepare(ns());
  ASSERT_EQ(stored.kind, Kind::prepared);
  // Stored and counted; its content did not change, so only its last indexing moved on.
  Strings expected = {mutated(1, ns())};
  for (const std::string& notice : handOff(ns())) expected.push_back(notice);
  EXPECT_EQ(notices, expected);
  // Unchanged content leaves nothing to process, so the row is not listed. The day of the file is
  // still reported as affected, as the next expectation shows: items and affectedDays do not have
  // to agree.
  EXPECT_TRUE(stored.session->items.empty());
  EXPECT_EQ(stored.session->affectedDays, std::set<DbDate>{midnightUTC(lastIndexed)});
  EXPECT_NE(column(row, "last_indexed"), std::to_string(lastIndexed) + ".0");
  EXPECT_EQ(rowCount(sourceId()), 1);
}

// Were the deleted row's last indexing consulted, it would lie a day after the file's date and the
// file would be skipped, so the item would stay deleted. It must come back under its old row id,
// and be listed although its text is the same.
TEST_P(IndexSessionBothModesTest, ASoftDeletedItemsFileIsStoredAgainUnderItsOwnRow) {
  const fs::path note = write("a.md", "kept text");
  setModified(note, kEvening);
  const std::int64_t row = storeFileRow(sourceId(), ns(), note, "kept text");
  // Its last indexing is far after the file's date, but deleted rows are not asked.
  exec("UPDATE items SET deleted = 1, deleted_at = 1, last_indexed = " + std::to_string(kEvening + kDay) +
       " WHERE id = " + std::to_string(row));

  const Preparation result = prepare(ns());
  ASSERT_EQ(result.kind, Kind::prepared);
  ASSERT_EQ(result.session->items.size(), 1u);
  EXPECT_EQ(result.session->items[0].itemId, row);
  EXPECT_EQ(result.session->items[0].file.path, note.string());
  EXPECT_EQ(column(row, "deleted"), "0");
  EXPECT_EQ(rowCount(sourceId()), 1);
}

// Names the two runs by mode in the test output, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(ScanSetting, IndexSessionBothModesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Detached" : "Inline";
                         });

TEST_F(IndexSessionTest, TheDaysAreThoseOfTheCalendarsTimeZone) {
  zone = "America/New_York";
  remake();
  // 02:00 UTC on 2 June is still 1 June, 22:00, in New York (UTC-4 in summer).
  const fs::path note = write("late.md", "late");
  setModified(note, kEvening + 6 * 3600);
  const Preparation result = prepare(ns());
  ASSERT_EQ(result.kind, Kind::prepared);
  // The local midnight expressed in UTC: 20 hours before kEvening is 00:00 UTC on 1 June, and four
  // hours more is 04:00 UTC, which is 00:00 in New York. Days counted in UTC would give 2 June
  // instead.
  EXPECT_EQ(result.session->affectedDays, std::set<DbDate>{at(kEvening - 20 * 3600 + 4 * 3600)});
}

// Tells the two ways of ending without a session apart: stale when the source has no active row,
// no work when its type is not indexed from files at all. The Feedbin row is inactive on purpose,
// so the order of these checks shows in the result.
TEST_F(IndexSessionTest, AMissingOrInactiveSourceEndsStaleAndFeedbinEndsWithNoWorkBeforeItsRowIsRead) {
  const std::string missing = (files / "Nowhere").string();
  addRow("folder", (files / "Off").string(), /*active=*/false);
  // Inactive: were its row or token read, it would end stale.
  addRow("feedbin", "feedbin:reader", /*active=*/false);
  struct Case {
    std::string sourceNamespace;
    std::string type;
    Kind kind;
    std::string line;
  };
  const std::string skipped = " - skipping index session";
  const std::vector<Case> cases = {
      {missing, "obsidian", Kind::stale,
       error("sources", "Could not find source ID for namespace: " + missing + skipped)},
      {(files / "Off").string(), "folder", Kind::stale,
       error("sources", "Could not find source ID for namespace: " + (files / "Off").string() + skipped)},
      {"feedbin:reader", "feedbin", Kind::noWork,
       info("indexing", "Skipping index session for Feedbin source feedbin:reader (polling API source)")},
  };
  for (const Case& c : cases) {
    const Preparation result = prepare(c.sourceNamespace);
    EXPECT_EQ(result.kind, c.kind) << c.sourceNamespace;
    EXPECT_FALSE(result.session.has_value());
    EXPECT_TRUE(contains(
        lines,
        logLine("indexing", "", "Preparing index session for " + c.sourceNamespace + " [" + c.type + "]")))
        << c.sourceNamespace;
    EXPECT_TRUE(contains(lines, c.line)) << c.sourceNamespace;
    EXPECT_TRUE(notices.empty()) << c.sourceNamespace;
  }
  // Each prepare replaces lines, so they now hold the output of the loop's last case. Feedbin must
  // stay last in the list for this check to mean anything.
  EXPECT_FALSE(
      containsStartingWith(lines, error("sources", "Could not find source ID for namespace: feedbin")));
}

TEST_F(IndexSessionTest, AStaleWriteAtTheHundredAndFiftiethFileAnnouncesOnlyTheFirstChunk) {
  writeNotes(250);
  // The first chunk of 100 is stored and announced. In the second, 49 rows go in before the source
  // is switched off, and the 150th file meets a stale source. Those 49 rows stay stored but are
  // not announced, and the pipeline is not woken.
  deactivateAfter(sourceId(), 149);
  const Preparation result = prepare(ns());
  EXPECT_EQ(result.kind, Kind::stale);
  EXPECT_EQ(notices, Strings{mutated(100, ns())});
  EXPECT_EQ(rowCount(sourceId()), 149);
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(IndexSessionTest, AFailedWriteAnnouncesTheStoredPartOfItsChunkAndWakesThePipeline) {
  writeNotes(250);
  // The first chunk of 100 succeeds, then two rows of the second chunk, and the third insert
  // fails. Unlike a stale end, a failure announces the partial chunk, as mutated 2, and kicks the
  // pipeline so that the stored rows get processed.
  failInsertAt(sourceId(), 102);
  const Preparation result = prepare(ns());
  EXPECT_EQ(result.kind, Kind::persistenceFailed);
  EXPECT_EQ(notices, (Strings{mutated(100, ns()), mutated(2, ns())}));
  EXPECT_EQ(rowCount(sourceId()), 102);
  EXPECT_EQ(pipeline.calls, Strings{"kick"});
  const std::string failure =
      error("indexing", "Index persistence failed for sourceId=" + std::to_string(sourceId()) + ": ");
  // Only the start of the line is known exactly, since the store's error text follows it; the
  // message raised by the trigger is looked for in the rest.
  const auto line =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(failure); });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find("disk full"), std::string::npos) << *line;
}

TEST(IndexItemBuilding, WordsTitlesDisplayNamesAndMetadata) {
  // Builds an item for a Markdown path with namespace "ns" and source 7. No file exists at that
  // path, so all that is checked here comes from the arguments alone.
  const auto build = [](const std::string& content, Json metadata, std::optional<std::string> stableId = {}) {
    return SourcesCoordinator::buildIndexItem(
        IndexedFile{"/notes/Plan.v2.md", at(kEvening), content, std::move(metadata), std::move(stableId)},
        "ns", 7);
  };
  // Pins how words are split: runs of blanks give no empty words, so "one  two" counts 2 and pure
  // white space counts 0. A tab or a lone line feed separates words, but a carriage return with
  // line feed does not, so the fourth text counts 1.
  const std::vector<std::pair<std::string, std::int64_t>> words = {
      {"", 0}, {" \t\n", 0}, {"a\tb\nc d", 4}, {"a\r\nb", 1}, {"one  two", 2}};
  for (const auto& [content, count] : words)
    EXPECT_EQ(build(content, Json::object()).wordCount, count) << content;

  // The one title rule of folder and vault files: a Markdown file's front-matter title, else its
  // file name; a title the indexer gives (a clip's) comes first.
  const std::string frontMatter = "---\ntitle: The Plan\n---\nbody";
  EXPECT_EQ(build(frontMatter, nullptr).title, "The Plan");
  EXPECT_EQ(build(frontMatter, Json{{"title", "Clip title"}}).title, "Clip title");
  // The same text under a .txt name: front matter is not looked at, and only the last extension is
  // cut off, so Plan.v2.txt becomes "Plan.v2".
  EXPECT_EQ(
      SourcesCoordinator::buildIndexItem(
          IndexedFile{"/notes/Plan.v2.txt", at(kEvening), frontMatter, std::nullopt, std::nullopt}, "ns", 7)
          .title,
      "Plan.v2");
  // A title from the metadata is trimmed, and counts only if it is a string with something left:
  // three spaces or the number 3 fall back to the next rule.
  EXPECT_EQ(build("x", Json{{"title", "   "}}).title, "Plan.v2");
  EXPECT_EQ(build("x", Json{{"title", " T "}}).title, "T");
  EXPECT_EQ(build("x", Json{{"title", 3}}).title, "Plan.v2");
  // The display name is taken from display_name, then from url, then from the path of the file;
  // these lines go through the three in that order.
  EXPECT_EQ(build("x", Json{{"url", "https://example.com/a"}}).displayName, "https://example.com/a");
  EXPECT_EQ(build("x", Json{{"display_name", "Shown"}, {"url", "https://example.com/a"}}).displayName,
            "Shown");
  EXPECT_EQ(build("x", Json::object()).displayName, "/notes/Plan.v2.md");

  // The namespace of the source always replaces the one in the metadata, while a filepath already
  // given is kept. With null metadata, as for the note below, both keys are filled in.
  const Item clip = build("x", Json{{"namespace", "elsewhere"}, {"filepath", "/kept"}}, "url:abc");
  EXPECT_EQ(clip.itemId, "url:abc");
  EXPECT_EQ(*clip.metadata, (Json{{"namespace", "ns"}, {"filepath", "/kept"}}));
  const Item note = build("x", nullptr);
  // No file there: its identity falls back to its path.
  EXPECT_EQ(note.itemId, "path:/notes/Plan.v2.md");
  EXPECT_EQ(*note.metadata, (Json{{"namespace", "ns"}, {"filepath", "/notes/Plan.v2.md"}}));
  EXPECT_EQ(note.sourceId, 7);
  EXPECT_FALSE(note.id.has_value());
  EXPECT_EQ(note.createdAt, at(kEvening));
  EXPECT_EQ(note.modifiedAt, at(kEvening));
  EXPECT_FALSE(note.isStarred || note.isDeleted);
}

// ---- Identity repair and deletions ------------------------------------------------------------------

TEST_F(IndexSessionTest, UnresolvedHighChurnStoresAndDeletesNothing) {
  // 250 rows whose files are gone, and 250 files no row can be matched with.
  for (int i = 0; i < 250; ++i) {
    // The rows carry made-up ids, and their texts share nothing with the new files. None of the
    // 250 stored ids is found in the folder, so the overlap ratio is 0 of 250, printed as 0.000.
    // Going on would delete each row and store each file as new, losing what is attached to the
    // rows, so the preparation must end before either step.
    storeFileRow(sourceId(), ns(), root() / ("old" + std::to_string(i) + ".md"),
                 "old text " + std::to_string(i), "old:" + std::to_string(i));
    write("new" + std::to_string(i) + ".md", "a brand new note, number " + std::to_string(i));
  }
  const Preparation result = prepare(ns());
  EXPECT_EQ(result.kind, Kind::noWork);
  EXPECT_TRUE(contains(
      lines, warning("startup", "[IdentityRepair] Aborting prepareIndexSession mutations for " + ns() +
                                    " due to unresolved high churn (stable_id_overlap_ratio=0.000).")));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(rowCount(sourceId()), 250);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id LIKE 'old:%'"), "250");
  EXPECT_TRUE(deletedNotices.empty());
}

// The 97 rows with files keep the overlap high enough to go on. Three of the 100 rows cannot be
// settled, a ratio of 0.030, which is above the limit for deletions only. Storing still goes
// ahead: 100 old rows and 3 new ones make the 103 counted at the end.
TEST_F(IndexSessionTest, AnAmbiguityAboveTwoPercentSkipsTheDeletionButStoresTheChangedFiles) {
  for (int i = 0; i < 97; ++i) {
    const fs::path note = write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
    storeFileRow(sourceId(), ns(), note, "note " + std::to_string(i));
  }
  // Three rows whose files are gone, three files that are new: which is which cannot be told.
  for (int i = 0; i < 3; ++i) {
    storeFileRow(sourceId(), ns(), root() / ("gone" + std::to_string(i) + ".md"),
                 "vanished text " + std::to_string(i), "gone:" + std::to_string(i));
    write("fresh" + std::to_string(i) + ".md", "fresh content, a good deal longer, " + std::to_string(i));
  }
  const Preparation result = prepare(ns());
  ASSERT_EQ(result.kind, Kind::prepared);
  EXPECT_TRUE(contains(lines, warning("startup", "[IdentityRepair] Skipping reconcileDeletedItems for " +
                                                     ns() + " due to ambiguity ratio 0.030")));
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id LIKE 'gone:%' AND deleted = 0"), "3");
  EXPECT_TRUE(deletedNotices.empty());
  Strings listed;
  for (const IndexSessionItem& item : result.session->items)
    listed.push_back(fs::path(item.file.path).filename());
  // Sorted so that the comparison does not depend on the order in which the folder was scanned.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Strings{"fresh0.md", "fresh1.md", "fresh2.md"}));
  EXPECT_EQ(rowCount(sourceId()), 103);
}

TEST_F(IndexSessionTest, AVaultWhoseNotesWereAllReplacedUnderTheirPathsKeepsItsRowsAndStars) {
  const fs::path vault = files / "Vault";
  const testing_support::RegisteredSource vaultSource =
      testing_support::registerActiveSource(db, registry, "obsidian", vault.string(), "S", "Vault");
  const std::int64_t vaultId = vaultSource.identity.sourceId;
  std::vector<fs::path> notes;
  // Remembers which row belonged to which note before the replacement, so that the test can show
  // the same row carrying the new identity afterwards.
  std::map<std::string, std::int64_t> rowByPath;
  for (int i = 0; i < 300; ++i) {
    const fs::path note = vault / ("note" + std::to_string(i) + ".md");
    fs::create_directories(vault);
    platform::writeFileAtomically(note, "vault note " + std::to_string(i));
    notes.push_back(note);
    rowByPath[note.string()] = storeFileRow(vaultId, vault.string(), note, "vault note " + std::to_string(i));
  }
  // Stars are state that lives on the row alone. Had the repair deleted and inserted rows in place
  // of re-binding them, the list of starred row ids would change.
  exec("UPDATE items SET is_starred = 1, starred_at = 5 WHERE source_id = " + std::to_string(vaultId) +
       " AND id % 10 = 0");
  const std::string starredRows =
      "SELECT group_concat(id) FROM (SELECT id FROM items WHERE is_starred = 1 ORDER BY id)";
  const std::string stars = query(starredRows);
  // An editor saving by replacement: every copy is made while all originals still exist, so no copy
  // can take an original's file number, then each is renamed over its original.
  const fs::path staging = files / "staging";
  fs::create_directories(staging);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    platform::writeFileAtomically(staging / std::to_string(i), "vault note " + std::to_string(i));
  }
  // A rename keeps the file number of the copy, so each path now leads to a file with an identity
  // the store has never seen. All 300 stored ids are out of date at once, and only path and
  // content still tie the rows to their notes.
  for (std::size_t i = 0; i < notes.size(); ++i) fs::rename(staging / std::to_string(i), notes[i]);

  const Preparation result = prepare(vault.string());
  ASSERT_EQ(result.kind, Kind::prepared) << toString(result.kind);
  EXPECT_TRUE(result.session->items.empty());
  EXPECT_TRUE(deletedNotices.empty());
  EXPECT_EQ(rowCount(vaultId), 300);
  for (const fs::path& note : notes) {
    const std::string row = std::to_string(rowByPath[note.string()]);
    // The row id is the old one, while the item id is now computed from the replacing file.
    EXPECT_EQ(query("SELECT item_id FROM items WHERE id = " + row), SourcesCoordinator::generateItemId(note))
        << note;
  }
  EXPECT_EQ(query(starredRows), stars);
}

TEST_F(IndexSessionTest, HelpPagesAreReadAsAVaultAndNeverDeleteItems) {
  const fs::path help = files / "Help";
  const testing_support::RegisteredSource helpSource =
      testing_support::registerActiveSource(db, registry, "helpdocs", help.string(), "S", "Help");
  writeNotes(1, help);
  // A row whose page does not exist in the folder. For a folder source such a row would be a
  // candidate for deletion; for help pages it must stay.
  storeFileRow(helpSource.identity.sourceId, help.string(), help / "retired.md", "retired page",
               "help:retired");

  const Preparation result = prepare(help.string());
  ASSERT_EQ(result.kind, Kind::prepared);
  EXPECT_TRUE(contains(lines, info("indexing", "Scanning source(obsidian) at URL: " + help.string())));
  EXPECT_EQ(result.session->items.size(), 1u);
  EXPECT_EQ(query("SELECT deleted FROM items WHERE item_id = 'help:retired'"), "0");
  EXPECT_TRUE(deletedNotices.empty());
}

// ---- Folders that cannot be reached ----------------------------------------------------------------

TEST_F(IndexSessionTest, AFolderThatCannotBeReachedIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // In each case the indexer finds no files while three rows are stored, which looks just like a
  // folder the user emptied. Only the check of the source folder tells them apart, and each case
  // must end with the rows untouched. Compare the emptied folder further down, which does lose its
  // items.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove_all(root()); }, "does not exist"},
      {"unreadable",
       [&] {
         // The listing error is supplied through the option and not through file permissions,
         // which would not stop a test run as root.
         rootCheck.listingError = [](const fs::path&) {
           return std::optional<std::string>("Permission denied");
         };
       },
       "cannot be listed: Permission denied"},
      {"a disk that is not mounted",
       [&] {
         // The folder now reports a volume other than the "USB-DISK-VOLUME" in the stored ids, as
         // an empty mount point does when its disk is away.
         rootCheck.volumeUUID = [](const fs::path&) {
           return std::optional<std::string>("MOUNT-POINT-VOLUME");
         };
       },
       "no files found and no stored item lies on the folder's volume"},
  };
  for (const Case& c : cases) {
    // The previous case may have removed the folder, stored rows and changed rootCheck, so each
    // case starts from a fresh folder, an empty table and default checks.
    fs::create_directories(root());
    exec("DELETE FROM items");
    rootCheck = {};
    const std::vector<fs::path> paths = writeNotes(3);
    // The ids have the form volume:number, here "USB-DISK-VOLUME:0" to "USB-DISK-VOLUME:2", the
    // number cut from the names n0 to n2.
    for (const fs::path& path : paths)
      storeFileRow(sourceId(), ns(), path, "stored", "USB-DISK-VOLUME:" + path.stem().string().substr(1));
    // What the indexer meets: nothing at all.
    for (const fs::path& path : paths) fs::remove(path);
    c.arrange();
    // arrange changed rootCheck, which reaches a coordinator only when one is made.
    remake();

    const Preparation result = prepare(ns());
    EXPECT_EQ(result.kind, Kind::noWork) << c.name;
    EXPECT_TRUE(contains(lines, warning("indexing", "Skipping index session for " + ns() +
                                                        ": source folder not reachable (" + c.reason + ")")))
        << c.name;
    EXPECT_TRUE(notices.empty()) << c.name;
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE deleted = 0"), "3") << c.name;
    EXPECT_TRUE(deletedNotices.empty()) << c.name;
  }
}

// A folder that can be listed but not entered: its files' status fails (through the seam, as root
// enters any folder). They are unseen, not gone: the session deletes none of the source's items, and
// no row is re-bound to an identity made of its file's path, while the files it can read are stored.
TEST_F(IndexSessionTest, FilesWhoseStatusCannotBeReadKeepTheirItems) {
  const fs::path locked = root() / "locked";
  const std::vector<fs::path> inside = writeNotes(3, locked);
  for (const fs::path& path : inside) storeFileRow(sourceId(), ns(), path, "stored");
  const std::vector<fs::path> outside = writeNotes(2);
  for (const fs::path& path : outside) storeFileRow(sourceId(), ns(), path, "stored");
  // This file really is gone, and its row would normally be deleted. It stays, because one file
  // that could not be looked at is enough to call off the deletion for the whole source: all five
  // rows remain.
  fs::remove(outside[1]);
  remake([&](SourcesCoordinator::Options& o) {
    // Returns an errno for files directly in the locked folder and 0, meaning no error, for the
    // others.
    o.sourceFileStatusErrno = [locked](const fs::path& file) {
      return file.parent_path() == locked ? EACCES : 0;
    };
  });

  const Preparation result = prepare(ns());
  ASSERT_EQ(result.kind, Kind::prepared);
  EXPECT_TRUE(contains(lines, warning("startup", "[Index] Skipping reconcileDeletedItems for " + ns() +
                                                     ": 3 files or folders could not be looked at")));
  EXPECT_EQ(rowCount(sourceId()), 5);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id LIKE 'path:%'"), "0");
  EXPECT_TRUE(deletedNotices.empty());
}

TEST_F(IndexSessionTest, AFolderTheUserEmptiedLosesItsItems) {
  // Nothing stored and nothing found: a session without items.
  const Preparation empty = prepare(ns());
  ASSERT_EQ(empty.kind, Kind::prepared);
  EXPECT_TRUE(empty.session->items.empty());
  EXPECT_TRUE(empty.session->affectedDays.empty());
  EXPECT_EQ(notices, handOff(ns()));

  // The difference from the unmounted disk is in the ids: these rows are keyed by the real
  // identity of files that lay in this folder, so they belong to its volume and an empty listing
  // can be believed.
  const std::vector<fs::path> paths = writeNotes(3);
  for (const fs::path& path : paths) storeFileRow(sourceId(), ns(), path, "stored");
  for (const fs::path& path : paths) fs::remove(path);
  const Preparation emptied = prepare(ns());
  ASSERT_EQ(emptied.kind, Kind::prepared);
  // The query has no condition on deleted, so zero means that the rows were removed and not merely
  // marked. Each removal has its own deletion notice, and no mutation notice is posted beside the
  // hand-off.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "0");
  EXPECT_EQ(deletedNotices.size(), 3u);
  EXPECT_EQ(notices, handOff(ns()));
}

TEST_F(IndexSessionTest, CancellingTheTaskDuringTheScanEndsStaleWithNothingStored) {
  writeNotes(5);
  bool finished = false;
  std::optional<Preparation> result;
  captureOutput();
  const platform::TaskHandle task = platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    auto preparing = coordinator->prepareIndexSession(ns());
    result = co_await std::move(preparing);
    finished = true;
  });
  // Delivered at the task's first wait, a read before the scan.
  task.cancel();
  pump(finished);
  lines = output();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, Kind::stale);
  EXPECT_EQ(rowCount(sourceId()), 0);
  EXPECT_TRUE(notices.empty());
  // The scan ran to its end before the cancellation was looked at.
  const std::string scanned = "Scanning folder source at URL: " + root().string();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(scanned) != std::string::npos; }));
}

// ---- Browser Clips -------------------------------------------------------------------------------------

class IndexSessionClipsTest : public PreparationSteps<testing_support::BrowserClipWorld> {
 protected:
  // Each new coordinator needs its sources activated again, so activate follows remake here, and
  // also in the test that remakes the coordinator itself.
  IndexSessionClipsTest() {
    fs::create_directories(queue);
    remake();
    activate({kClips});
  }
  std::int64_t sourceId() const { return source.identity.sourceId; }
};

TEST_F(IndexSessionClipsTest, AClipIsStoredEveryTimeItIsFoundAndItsFileGoesOnlyAfterItsSafetyCopy) {
  const std::string url = "https://example.com/article";
  const fs::path file =
      writeClip("2025-01-01T00-00-00Z-article.json", clip(url, "Clipped words", "2025-01-01T00:00:00Z"));

  const Preparation first = prepare(kClips);
  ASSERT_EQ(first.kind, Kind::prepared) << toString(first.kind);
  ASSERT_EQ(first.session->items.size(), 1u);
  EXPECT_EQ(first.session->sourceType, "chrome");
  EXPECT_EQ(first.session->items[0].file.stableId, stableIdOf(url));
  EXPECT_EQ(notices.front(), mutated(1, kClips));
  // The clip file may go only once the words are stored and the safety copy exists, so the copy is
  // checked right after, with its text.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(fs::exists(safetyFile(url)));
  EXPECT_NE(platform::readWholeFile(safetyFile(url)).find("Clipped words"), std::string::npos);
  const std::string row = rowOf(url, "id");

  // The same clip again: stored (its last indexing renewed), counted, not listed, its file gone.
  writeClip("2025-01-01T00-00-00Z-article.json", clip(url, "Clipped words", "2025-01-01T00:00:00Z"));
  const Preparation again = prepare(kClips);
  ASSERT_EQ(again.kind, Kind::prepared);
  EXPECT_TRUE(again.session->items.empty());
  EXPECT_EQ(notices.front(), mutated(1, kClips));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(rowOf(url, "id"), row);

  // Its file is gone now, yet a Browser Clips session never deletes.
  const Preparation none = prepare(kClips);
  ASSERT_EQ(none.kind, Kind::prepared);
  EXPECT_EQ(notices, handOff(kClips));
  EXPECT_EQ(rowOf(url, "deleted"), "0");
}

TEST_F(IndexSessionClipsTest, AClipWhoseSafetyCopyCannotBeWrittenStaysForTheRecoveryPasses) {
  const std::string url = "https://example.com/kept";
  const fs::path file =
      writeClip("2025-01-01T00-00-00Z-kept.json", clip(url, "Kept words", "2025-01-01T00:00:00Z"));
  fs::create_directories(safetyFolder().parent_path());
  // A plain file where the safety folder belongs makes the write of the copy fail for real,
  // whatever rights the test runs with. The clip itself is stored and listed as usual; only the
  // removal of its file is held back.
  platform::writeFileAtomically(safetyFolder(), "not a folder");

  const Preparation result = prepare(kClips);
  ASSERT_EQ(result.kind, Kind::prepared);
  EXPECT_EQ(result.session->items.size(), 1u);
  EXPECT_TRUE(fs::exists(file));
  const std::string key = "safety-write:" + stableIdOf(url);
  const std::map<std::string, std::string> failures = clipFailures();
  ASSERT_TRUE(failures.contains(key));
  // The cause in the middle of the message is worded by the system, so only its start and end are
  // compared.
  const std::string start = "Browser Clips failed to write safety copy " +
                            BrowserClipsSafety::safetyFileName(stableIdOf(url)) + ": ";
  EXPECT_TRUE(failures.at(key).starts_with(start)) << failures.at(key);
  EXPECT_TRUE(failures.at(key).ends_with("; the envelope remains on disk")) << failures.at(key);
  EXPECT_TRUE(contains(lines, failureLine(failures.at(key))));
}

TEST_F(IndexSessionClipsTest, AScanThatThrowsIsPrintedAndEndsWithNoWork) {
  // With no compatible folders offered, the scan asks for the clips folder and meets the
  // exception. It must end inside prepareIndexSession as a printed line and a result of no work,
  // and not travel on to the caller.
  remake([](SourcesCoordinator::Options& o) {
    o.chromeIndexer.compatibleClipsDirectories = [](const std::optional<fs::path>&, bool) {
      return std::vector<fs::path>{};
    };
    o.chromeIndexer.clipsDirectory = []() -> fs::path {
      throw std::runtime_error("no clip folder is available");
    };
  });
  activate({kClips});
  const Preparation result = prepare(kClips);
  EXPECT_EQ(result.kind, Kind::noWork);
  EXPECT_TRUE(contains(
      lines, "Error preparing index session for " + std::string(kClips) + ": no clip folder is available"));
  EXPECT_TRUE(notices.empty());
}

// ---- Mail ---------------------------------------------------------------------------------------------

class IndexSessionMailTest : public IndexSessionTest {
 protected:
  static constexpr const char* kMail = "mail:work";
  static constexpr std::int64_t kSent = 1717200000;  // 2024-06-01 00:00:00 UTC

  // The base class has already made a coordinator with plain options. It is replaced here, once
  // the Mail fixture and the parser exist, by one that uses them. The probe reads readable at each
  // call, so a test can flip it without another remake.
  IndexSessionMailTest() {
    fs::create_directories(mail.accountFolder());
    remake([this](SourcesCoordinator::Options& o) {
      o.mailMessageParser = &parser;
      o.mailPermissionProbe = [this](const std::string&) {
        return readable ? MailPermissionProbeResult{} : MailPermissionProbeResult::fromErrno(EIO);
      };
    });
    MailSourceConfig config;
    config.accountPath = mail.accountFolder().string();
    config.accountName = "Work";
    config.dateRange = MailDateRange::all;
    mailSource = addRow("mail", kMail, true, config.toDictionary());
    activate({kMail});
  }

  // Messages 1 to count of the INBOX, an hour apart.
  void addMessages(std::int64_t count) {
    std::vector<testing_support::MailFixture::Message> messages;
    for (std::int64_t rowId = 1; rowId <= count; ++rowId) {
      testing_support::MailFixture::Message m;
      m.rowId = rowId;
      // Message 1 is sent at 01:00 UTC on 1 June and each further one an hour later, so three
      // messages lie on one day.
      m.dateSent = kSent + 3600 * rowId;
      m.dateReceived = m.dateSent;
      messages.push_back(m);
    }
    mail.addAll(messages);
  }
  // Drops the progress notices, so that expectations do not depend on how many the Mail worker
  // posts. This also drops the first notice of the hand-off, which has the same name; the test of
  // a full session checks that one separately.
  Strings withoutProgress() const {
    Strings kept;
    for (const std::string& notice : notices) {
      if (!notice.starts_with(std::string(quorvelIndexingProgress))) kept.push_back(notice);
    }
    return kept;
  }

  testing_support::MailFixture mail;  // the HOME the Mail indexer reads
  testing_support::FixtureMailParser parser;
  bool readable = true;
  SourceIdentity mailSource;
};

TEST_F(IndexSessionMailTest, TheIndexWorkersItemsBecomeTheSessionAndAreAnnouncedOnce) {
  addMessages(3);
  const Preparation result = prepare(kMail);
  ASSERT_EQ(result.kind, Kind::prepared) << toString(result.kind);
  EXPECT_EQ(result.session->sourceType, "mail");
  EXPECT_EQ(result.session->items.size(), 3u);
  EXPECT_EQ(result.session->affectedDays, std::set<DbDate>{at(kSent)});
  EXPECT_EQ(withoutProgress(), (Strings{mutated(3, kMail), std::string(quorvelSourceIndexingBegan) + " " +
                                                               Json{{"namespace", kMail}}.dump()}));
  // The hand-off must be the last two notices in full, after any progress of the worker itself.
  EXPECT_EQ(notices.back(), handOff(kMail).back());
  EXPECT_EQ(notices[notices.size() - 2], handOff(kMail).front());
  // Unlike a folder session, a successful Mail session kicks the pipeline, and does so once.
  EXPECT_EQ(pipeline.calls, Strings{"kick"});
}

TEST_F(IndexSessionMailTest, MailWithoutConfigurationOrReadableDataPostsNothing) {
  addMessages(2);
  // Added without the configuration dictionary that the fixture gives its own Mail source, which
  // is what makes this one end early.
  addRow("mail", "mail:bare");
  activate({kMail, "mail:bare"});
  const Preparation bare = prepare("mail:bare");
  EXPECT_EQ(bare.kind, Kind::noWork);
  EXPECT_TRUE(contains(lines, error("mail", "Missing mail config for mail:bare")));

  readable = false;
  const Preparation unreadable = prepare(kMail);
  EXPECT_EQ(unreadable.kind, Kind::noWork);
  EXPECT_TRUE(contains(lines, warning("mail", std::string("Skipping mail indexing for ") + kMail +
                                                  " because Mail data is currently not readable")));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(rowCount(mailSource.sourceId), 0);
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(IndexSessionMailTest, AMailWorkerStoppedByAStaleTokenEndsStale) {
  addMessages(5);
  // The source is switched off by the second stored message, so the worker meets a stale source at
  // the third of five. It ends without a mutation notice and without waking the pipeline.
  deactivateAfter(mailSource.sourceId, 2);
  const Preparation result = prepare(kMail);
  EXPECT_EQ(result.kind, Kind::stale);
  EXPECT_TRUE(contains(
      lines, info("mail", "Mail index stopped stale work sourceId=" + std::to_string(mailSource.sourceId))));
  EXPECT_TRUE(withoutProgress().empty());
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(IndexSessionMailTest, AMailWriteFailureAnnouncesWhatWasStoredAndWakesThePipeline) {
  addMessages(40);
  // 30 of the 40 messages are stored and the 31st insert fails. The stored part is announced as a
  // single mutation of 30, and the pipeline is kicked to process it, as with folders.
  failInsertAt(mailSource.sourceId, 30);
  const Preparation result = prepare(kMail);
  EXPECT_EQ(result.kind, Kind::persistenceFailed);
  EXPECT_EQ(withoutProgress(), Strings{mutated(30, kMail)});
  EXPECT_EQ(pipeline.calls, Strings{"kick"});
  EXPECT_EQ(rowCount(mailSource.sourceId), 30);
  EXPECT_TRUE(containsStartingWith(lines, error("mail", "Mail index persistence failed sourceId=" +
                                                            std::to_string(mailSource.sourceId) + ": ")));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
