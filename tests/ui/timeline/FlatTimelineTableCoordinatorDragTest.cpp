// Drag-out against a real SQLite file and real folders: which rows a drag takes, the payload cache
// following the selection by generations, the document at the start of a drag from the cache or
// from a build on a pool thread that answers in time, late or never (the wait measured on a manual
// clock), the drag files in their private folders with their removal two minutes after the drag,
// names and links that must not lead elsewhere, and the teardown.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/SystemPaths.h"
#include "sources/export/DragCombinedExport.h"
#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
namespace fs = std::filesystem;

// Items 1 to 4 of one folder source; 1 has an English summary.
constexpr std::string_view kLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES(1, 'folder', 'a', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
    "processing_state) VALUES"
    "  (1, 1, 'one', 'one', 'Quarterly report', 'Revenue rose.', 1735600000, 8),"
    "  (2, 1, 'two', 'two', 'Budget', 'Costs fell.', 1735600000, 8),"
    "  (3, 1, 'three', 'three', 'Roadmap', 'Next steps.', 1735600000, 8),"
    "  (4, 1, 'four', 'four', 'Notes', 'Loose ends.', 1735600000, 8);"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(1, 'en', 'h', 'Revenue is up.');";

std::string block(const std::string& title, const std::string& summary, const std::string& content) {
  return "## " + title + "\n## Summary\n" + summary + "\n\n---\n\n## Content\n" + content;
}
const std::string kReportBlock = block("Quarterly report", "Revenue is up.", "Revenue rose.");
const std::string kBudgetBlock = block("Budget", "No summary yet.", "Costs fell.");
const std::string kRoadmapBlock = block("Roadmap", "No summary yet.", "Next steps.");

Row itemWithoutId(std::int64_t rowId) {
  Row row = itemRow(rowId);
  std::get<FlatTimelineSnapshot::ItemRow>(row.value).itemId.reset();
  return row;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The builds at the start of a drag run on the pool's one thread and are held there until virtual
// time reaches the due time of the arming they started under (for ever when it has none; a new
// arming lets an older held build go without an answer); builds elsewhere (the warm-ups) are not
// held. As the coordinator's clock it forwards to the manual clock, and its blocking sleeps, with
// which the start of a drag waits in steps, let a due build answer before they return: the build's
// database read runs on the test thread then, as the database's own queue would run it, and the
// answer has reached the waiting side once a job posted after it on the pool has run.
class HeldDragBuilds final : public platform::Clock {
 public:
  HeldDragBuilds(platform::ManualClock& clock, platform::ManualExecutor& dbQueues)
      : clock_(clock), dbQueues_(dbQueues) {}
  ~HeldDragBuilds() override {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    pool_.join();
  }

  // The next builds on the pool answer this long from now; never when none.
  void answerAfter(std::optional<std::chrono::milliseconds> delay) {
    {
      const std::lock_guard lock(mutex_);
      due_ = delay ? std::optional(clock_.steadyNow() + *delay) : std::nullopt;
      answered_ = false;
      ++arming_;
    }
    changed_.notify_all();
  }
  int heldBuilds() const {
    const std::lock_guard lock(mutex_);
    return heldBuilds_;
  }
  asio::any_io_executor executor() { return pool_.get_executor(); }

  Coordinator::DragDocumentBuilder wrap(Coordinator::DragDocumentBuilder inner) {
    return [this, inner = std::move(inner)](std::vector<std::int64_t> ids, std::string lang,
                                            Coordinator::Date timestamp) {
      return held(this, inner, std::move(ids), std::move(lang), timestamp);
    };
  }

  std::chrono::steady_clock::time_point steadyNow() const override { return clock_.steadyNow(); }
  std::chrono::system_clock::time_point wallNow() const override { return clock_.wallNow(); }
  std::unique_ptr<platform::Timer> makeTimer(asio::any_io_executor executor) override {
    return clock_.makeTimer(std::move(executor));
  }
  void sleepBlocking(std::chrono::nanoseconds duration) override {
    clock_.sleepBlocking(duration);
    std::unique_lock lock(mutex_);
    if (!due_ || answered_ || clock_.steadyNow() < *due_) return;
    changed_.notify_all();
    while (!answered_) {
      lock.unlock();
      dbQueues_.runUntilIdle();
      lock.lock();
      changed_.wait_for(lock, 1ms, [this] { return answered_; });
    }
    lock.unlock();
    std::promise<void> passed;
    asio::post(pool_, [&passed] { passed.set_value(); });
    passed.get_future().wait();
  }

 private:
  static asio::awaitable<std::optional<DragCombinedExportDocument>> held(
      HeldDragBuilds* self, Coordinator::DragDocumentBuilder inner, std::vector<std::int64_t> ids,
      std::string lang, Coordinator::Date timestamp) {
    const bool onPool = self->pool_.get_executor().running_in_this_thread();
    const std::optional<std::uint64_t> arming = onPool ? self->waitUntilDue() : std::nullopt;
    if (onPool && !arming) co_return std::nullopt;
    auto build = inner(std::move(ids), std::move(lang), timestamp);
    std::optional<DragCombinedExportDocument> document = co_await std::move(build);
    if (arming) self->noteAnswered(*arming);
    co_return document;
  }
  // The arming it answers under; none when released or superseded before it was due.
  std::optional<std::uint64_t> waitUntilDue() {
    std::unique_lock lock(mutex_);
    ++heldBuilds_;
    const std::uint64_t arming = arming_;
    const std::optional<std::chrono::steady_clock::time_point> due = due_;
    changed_.wait(lock,
                  [&] { return released_ || arming_ != arming || (due && clock_.steadyNow() >= *due); });
    if (released_ || arming_ != arming) return std::nullopt;
    return arming;
  }
  void noteAnswered(std::uint64_t arming) {
    {
      const std::lock_guard lock(mutex_);
      if (arming == arming_) answered_ = true;
    }
    changed_.notify_all();
  }

  platform::ManualClock& clock_;
  platform::ManualExecutor& dbQueues_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool answered_ = false;
  bool released_ = false;
  std::uint64_t arming_ = 0;
  int heldBuilds_ = 0;
  asio::thread_pool pool_{1};
};

class FlatTimelineTableCoordinatorDragTest : public testing::Test,
                                             public TimelineCoordinatorDatabase,
                                             public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorDragTest()
      : TimelineCoordinatorDatabase(kLibrary), TimelineCoordinatorWorld(&db.db()) {
    // 2025-03-14 09:30 in Berlin.
    clock.setWallNow(berlinTime(std::chrono::year{2025} / 3 / 14, 9h + 30min));
    coordinator =
        parts.makeCoordinator(builder, &berlinCache(), &db.db(), [this](Coordinator::Options& options) {
          options.clock = &builds;
          options.dragDocumentBuilder = builds.wrap(
              [this](std::vector<std::int64_t> ids, std::string lang, Coordinator::Date timestamp) {
                return DragCombinedExport::buildDragCombinedExportDocumentDetached(
                    db.db(), std::move(ids), std::move(lang), timestamp, berlinCache());
              });
          options.dragBuildExecutor = builds.executor();
          options.dragTemporaryDirectory = privateTemp.path();
        });
    install();
    // Rows: 0 day, 1 daypart, 2 to 4 items 3, 1 and 2, 5 an item without id, 6 item 4.
    show(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(3), itemRow(1),
                     itemRow(2), itemWithoutId(50), itemRow(4)}));
  }
  ~FlatTimelineTableCoordinatorDragTest() override {
    coordinator.reset();
    settle();
  }

  // Everything the main queue and the database queues have to do, without moving time.
  void settle() {
    while (manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
    }
  }
  // Selects the rows as the user would, the warm-up left unrun.
  void select(const std::vector<std::int64_t>& rows) {
    onMain([&] {
      table.selectRowIndexes(rows, /*byExtendingSelection=*/false);
      coordinator->tableViewSelectionDidChange(table);
    });
  }
  Coordinator::DragPayload drag(std::int64_t pressedRow, std::vector<std::string>* lines = nullptr) {
    std::optional<Coordinator::DragPayload> payload;
    const std::vector<std::string> printed =
        printedLines([&] { onMain([&] { payload = coordinator->dragPayload(pressedRow); }); });
    if (lines != nullptr) *lines = printed;
    EXPECT_TRUE(payload.has_value());
    return payload.value_or(Coordinator::DragPayload{});
  }
  std::vector<std::string> onMainLogged(const std::function<void()>& body) {
    return printedLines([&] { onMain(body); });
  }
  fs::path root() const { return privateTemp.path() / "ch.halvenor.Quorvel.drag"; }
  static DragCombinedExportDocument document(std::string filename = "2025-03-14-0930-Note.md") {
    return DragCombinedExportDocument{std::move(filename), "## Note", 1};
  }

  TempDir privateTemp;
  HeldDragBuilds builds{clock, dbQueues};
};

const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// ---- Rows and ids ----

TEST_F(FlatTimelineTableCoordinatorDragTest, ADragTakesTheSelectionItWasPressedInElseThePressedRowAlone) {
  struct Case {
    std::vector<std::int64_t> selected;
    std::int64_t pressed;
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {{2, 3, 4}, 3, {2, 3, 4}, {3, 1, 2}},
      {{2, 3, 4}, 6, {6}, {4}},
      // A header and an item without id are never dragged, selected or pressed.
      {{1, 3, 4}, 4, {3, 4}, {1, 2}},
      {{3, 5}, 3, {3}, {1}},
      {{}, 5, {}, {}},
      {{}, 0, {}, {}},
      {{}, -1, {}, {}},
      {{}, 7, {}, {}},
  };
  for (const Case& c : cases) {
    onMain([&] { table.selectRowIndexes(c.selected, false); });
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> ids;
    onMain([&] {
      rows = coordinator->draggedItemRows(c.pressed);
      ids = coordinator->itemIds(rows);
    });
    EXPECT_EQ(rows, c.rows) << "pressed " << c.pressed;
    EXPECT_EQ(ids, c.ids) << "pressed " << c.pressed;
  }
  std::optional<Coordinator::DragPayload> none;
  onMain([&] { none = coordinator->dragPayload(0); });
  EXPECT_FALSE(none.has_value());
}

// ---- The document at the start of a drag ----

TEST_F(FlatTimelineTableCoordinatorDragTest, ThreeSelectedItemsDragAsOneDocumentInRowOrderNamedByTheSession) {
  builds.answerAfter(0ms);
  select({2, 3, 4});
  const Coordinator::DragPayload payload = drag(3);
  EXPECT_EQ(payload.rows, (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(payload.session.anchorRow, 2);
  EXPECT_EQ(payload.session.orderedItemIds, (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(payload.session.timestamp, berlinTime(std::chrono::year{2025} / 3 / 14, 9h + 30min));
  EXPECT_EQ(payload.tokenItemIds, (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(payload.document.has_value());
  EXPECT_EQ(payload.document->filename, "2025-03-14-0930-Roadmap-and-2-more.md");
  EXPECT_EQ(payload.document->itemCount, 3);
  EXPECT_EQ(payload.document->markdown, kRoadmapBlock + "\n\n" + kReportBlock + "\n\n" + kBudgetBlock);
  EXPECT_EQ(builds.heldBuilds(), 1);
}

TEST_F(FlatTimelineTableCoordinatorDragTest, ACachedDocumentIsUsedWithoutWaitOrLogAndWrittenToAPrivateFile) {
  select({3, 4});
  settle();
  ASSERT_TRUE(peer().dragPayloadCacheDocument().has_value());
  const auto before = clock.steadyNow();
  std::vector<std::string> lines;
  const Coordinator::DragPayload payload = drag(4, &lines);
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(clock.steadyNow(), before);
  EXPECT_EQ(builds.heldBuilds(), 0);
  ASSERT_TRUE(payload.document.has_value());
  EXPECT_EQ(payload.document->markdown, kReportBlock + "\n\n" + kBudgetBlock);
  EXPECT_EQ(payload.tokenItemIds, std::vector<std::int64_t>{2});

  ASSERT_TRUE(payload.temporaryFile.has_value());
  const fs::path file = *payload.temporaryFile;
  EXPECT_EQ(file.parent_path().parent_path(), root());
  EXPECT_TRUE(std::regex_match(file.parent_path().filename().string(), kUpperUuid)) << file;
  EXPECT_EQ(file.filename(), payload.document->filename);
  EXPECT_EQ(contentsOf(file), payload.document->markdown);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(peer().activeDragTempFile(), file);
}

TEST_F(FlatTimelineTableCoordinatorDragTest, TheWaitAtDragStartEndsWithTheBuildOrAfter1200msOnTheClock) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> selected;
    std::optional<std::chrono::milliseconds> answerAfter;
    std::chrono::milliseconds waited;
    std::vector<std::string> lines;
    bool document;
  };
  const std::string unavailable =
      ".timeline - \u26A0\uFE0F Drag payload string representation unavailable; "
      "continuing with file promise only.";
  const std::string timedOut =
      ".timeline - \u26A0\uFE0F Drag payload sync build timed out after 1200ms (timeout 1200ms); "
      "falling back to file promise only.";
  const Case cases[] = {
      {"in time",
       {3, 4},
       300ms,
       300ms,
       {".debug - \U0001F50D [Timeline] Drag payload sync build resolved in 300ms"},
       true},
      {"never", {3, 4}, std::nullopt, 1200ms, {timedOut, unavailable}, false},
      {"too late", {3}, 1201ms, 1200ms, {timedOut, unavailable}, false},
      // Answered in time with nothing: no item of the drag can be loaded.
      {"nothing", {6}, 40ms, 40ms, {unavailable}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "nothing")
      db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM items WHERE id = 4", "test"); });
    builds.answerAfter(c.answerAfter);
    select(c.selected);
    const auto before = clock.steadyNow();
    std::vector<std::string> lines;
    const Coordinator::DragPayload payload = drag(c.selected.front(), &lines);
    EXPECT_EQ(clock.steadyNow() - before, c.waited);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(payload.document.has_value(), c.document);
    EXPECT_EQ(payload.temporaryFile.has_value(), c.document);
    // The built document is kept for the next drag; the ids travel whatever came of the build.
    EXPECT_EQ(peer().dragPayloadCacheDocument().has_value(), c.document);
    EXPECT_EQ(payload.itemIds.size(), c.selected.size());
    onMain([&] { coordinator->finishDragSession(); });
    select({});
  }
}

// ---- The payload cache ----

TEST_F(FlatTimelineTableCoordinatorDragTest, TheCacheFollowsTheSelectedIdsAndTheirPatchesOnly) {
  select({3, 4});
  EXPECT_EQ(peer().dragSelectionItemIds(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(peer().dragPayloadGeneration(), 1);
  settle();
  const Coordinator::DragPayloadCacheKey warmed{{1, 2}, 1};
  EXPECT_EQ(peer().dragPayloadCacheKey(), warmed);

  // The same ids again, a new snapshot, a tag patch and a patch of an item outside the selection
  // leave it alone.
  select({3, 4});
  show(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(3), itemRow(1, 2),
                   itemRow(2), itemWithoutId(50), itemRow(4)}),
       2);
  onMain([&] {
    coordinator->applyProcessingState(3, 8);
    coordinator->applyTitleUpdate("Roadmap 2", 8, 4);
  });
  settle();
  EXPECT_EQ(peer().dragPayloadGeneration(), 1);
  EXPECT_EQ(peer().dragPayloadCacheKey(), warmed);

  // A title, processing or summary patch of a selected item prepares the document again.
  onMain([&] { coordinator->applyTitleUpdate("Quarterly report 2", 8, 1); });
  EXPECT_EQ(peer().dragPayloadGeneration(), 2);
  EXPECT_FALSE(peer().dragPayloadCacheDocument().has_value());
  EXPECT_TRUE(peer().hasDragPayloadWarmTask());
  settle();
  EXPECT_EQ(peer().dragPayloadCacheKey(), (Coordinator::DragPayloadCacheKey{{1, 2}, 2}));
}

TEST_F(FlatTimelineTableCoordinatorDragTest, AWarmUpOvertakenByTheSelectionIsNeverStored) {
  select({3, 4});
  // The warm-up's read waits on the database queue while the selection moves on.
  manual.runUntilIdle();
  select({});
  EXPECT_EQ(peer().dragPayloadGeneration(), 2);
  settle();
  EXPECT_FALSE(peer().dragPayloadCacheKey().has_value());
  EXPECT_FALSE(peer().dragPayloadCacheDocument().has_value());

  select({3, 4});
  manual.runUntilIdle();
  select({2});
  settle();
  EXPECT_EQ(peer().dragPayloadCacheKey(), (Coordinator::DragPayloadCacheKey{{3}, 4}));
  EXPECT_EQ(peer().dragPayloadCacheDocument()->markdown, kRoadmapBlock);

  // A late answer under a stale key is turned away.
  onMain([&] { coordinator->storeDragDocumentInCache(document(), {{3}, 3}); });
  EXPECT_EQ(peer().dragPayloadCacheDocument()->markdown, kRoadmapBlock);
}

// ---- The drag's file ----

TEST_F(FlatTimelineTableCoordinatorDragTest, TheFileAndItsFolderGo120sAfterTheDragEndedAndTheRootStays) {
  select({3});
  settle();
  const Coordinator::DragPayload payload = drag(3);
  ASSERT_TRUE(payload.temporaryFile.has_value());
  const fs::path file = *payload.temporaryFile;
  // A refused or cancelled drop ends the drag the same way.
  onMain([&] { coordinator->finishDragSession(); });
  EXPECT_FALSE(peer().activeDragTempFile().has_value());
  EXPECT_FALSE(peer().pendingDragSession().has_value());
  clock.advance(119s);
  EXPECT_TRUE(fs::exists(file));
  clock.advance(1s);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(peer().pendingDragTempCleanups(), 0u);
}

TEST_F(FlatTimelineTableCoordinatorDragTest, ADragNeverFinishedLeavesItsFileToTheUsualRemoval) {
  select({3});
  settle();
  const fs::path unfinished = *drag(3).temporaryFile;
  const fs::path next = *drag(3).temporaryFile;
  EXPECT_EQ(peer().activeDragTempFile(), next);
  clock.advance(120s);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(next));
}

TEST_F(FlatTimelineTableCoordinatorDragTest, WritingTheSameTokenAgainTakesBackItsPendingRemoval) {
  const std::string token = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::optional<fs::path> file;
  onMain([&] {
    file = coordinator->writeDragTempFile(document(), token);
    coordinator->scheduleDragTempFileCleanup(token, *file, 120s);
  });
  clock.advance(100s);
  onMain([&] { file = coordinator->writeDragTempFile(document(), token); });
  ASSERT_EQ(file, root() / token / "2025-03-14-0930-Note.md");
  clock.advance(300s);
  EXPECT_TRUE(fs::exists(*file));
  EXPECT_EQ(peer().pendingDragTempCleanups(), 0u);
}

TEST_F(FlatTimelineTableCoordinatorDragTest, NamesAndLinksThatWouldLeadElsewhereWriteNothing) {
  const std::string token = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string prefix =
      ".timeline - \u26A0\uFE0F Failed to materialize temporary drag file URL representation: ";
  for (const std::string name : {"../escape.md", "a/b.md", "/tmp/abs.md", "", ".", ".."}) {
    std::optional<fs::path> file;
    const std::vector<std::string> lines =
        onMainLogged([&] { file = coordinator->writeDragTempFile(document(name), token); });
    EXPECT_FALSE(file.has_value()) << name;
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  }
  EXPECT_EQ(sortedEntryNames(privateTemp.path()), std::vector<std::string>{});

  // A link planted at the token's folder is not followed.
  TempDir elsewhere;
  fs::create_directory(root());
  ::chmod(root().c_str(), 0700);
  fs::create_directory_symlink(elsewhere.path(), root() / token);
  std::optional<fs::path> file;
  const std::vector<std::string> lines =
      onMainLogged([&] { file = coordinator->writeDragTempFile(document(), token); });
  EXPECT_FALSE(file.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_EQ(sortedEntryNames(elsewhere.path()), std::vector<std::string>{});

  // Nor one at the root: the drag keeps its text and goes without a file.
  fs::remove(root() / token);
  fs::remove(root());
  fs::create_directory_symlink(elsewhere.path(), root());
  select({3});
  settle();
  std::vector<std::string> dragLines;
  const Coordinator::DragPayload payload = drag(3, &dragLines);
  EXPECT_TRUE(payload.document.has_value());
  EXPECT_FALSE(payload.temporaryFile.has_value());
  ASSERT_EQ(dragLines.size(), 1u);
  EXPECT_TRUE(dragLines[0].starts_with(prefix)) << dragLines[0];
  EXPECT_EQ(sortedEntryNames(elsewhere.path()), std::vector<std::string>{});
}

TEST_F(FlatTimelineTableCoordinatorDragTest, AFileThatCannotBeDeletedStaysWithItsFolderAndAWarning) {
  const std::string token = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::optional<fs::path> file;
  onMain([&] { file = coordinator->writeDragTempFile(document(), token); });
  ASSERT_TRUE(file.has_value());
  // What has the file's name now is a folder with something in it.
  fs::remove(*file);
  fs::create_directories(*file / "inside");
  onMain([&] { coordinator->scheduleDragTempFileCleanup(token, *file, 120s); });
  const std::vector<std::string> lines = printedLines([&] { clock.advance(120s); });
  EXPECT_EQ(lines, std::vector<std::string>{".timeline - \u26A0\uFE0F Failed deleting temporary drag file "
                                            "'2025-03-14-0930-Note.md': Directory not empty"});
  EXPECT_TRUE(fs::exists(*file / "inside"));
}

TEST_F(FlatTimelineTableCoordinatorDragTest, ABuildThatFailsIsADragWithoutDocument) {
  asio::thread_pool pool(1);
  coordinator = parts.makeCoordinator(builder, &berlinCache(), &db.db(), [&](Coordinator::Options& options) {
    options.dragDocumentBuilder =
        [](std::vector<std::int64_t>, std::string,
           Coordinator::Date) -> asio::awaitable<std::optional<DragCombinedExportDocument>> {
      throw std::runtime_error("disk I/O error");
    };
    options.dragBuildExecutor = pool.get_executor();
    options.dragTemporaryDirectory = privateTemp.path();
  });
  install();
  show(dayOfItems("2025-03-14", {1}));
  // The warm-up fails quietly; the build at the start of the drag answers nothing, in time or not.
  select({2});
  settle();
  EXPECT_FALSE(peer().dragPayloadCacheDocument().has_value());
  std::vector<std::string> lines;
  const Coordinator::DragPayload payload = drag(2, &lines);
  EXPECT_FALSE(payload.document.has_value());
  EXPECT_FALSE(payload.temporaryFile.has_value());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            ".timeline - \u26A0\uFE0F Drag payload string representation unavailable; continuing with file "
            "promise only.");
  coordinator.reset();
  pool.join();
}

// ---- Teardown ----

TEST_F(FlatTimelineTableCoordinatorDragTest, TeardownDeletesTheActiveFileAndStopsEveryTimer) {
  select({3});
  settle();
  const fs::path ended = *drag(3).temporaryFile;
  onMain([&] { coordinator->finishDragSession(); });
  const fs::path active = *drag(3).temporaryFile;
  ASSERT_NE(ended, active);
  select({3, 4});
  EXPECT_TRUE(peer().hasDragPayloadWarmTask());
  coordinator.reset();
  settle();
  EXPECT_FALSE(fs::exists(active));
  EXPECT_FALSE(fs::exists(active.parent_path()));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(300s);
  // The ended drag's file was left to its receiver; nothing removes it any more.
  EXPECT_TRUE(fs::exists(ended));
}

TEST_F(FlatTimelineTableCoordinatorDragTest, WithoutOptionsTheDatabaseAndThePrivateTemporaryFolderServe) {
  coordinator = parts.makeCoordinator(builder, &berlinCache(), &db.db());
  install();
  show(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(1)}));
  select({2});
  settle();
  const Coordinator::DragPayload payload = drag(2);
  ASSERT_TRUE(payload.document.has_value());
  EXPECT_EQ(payload.document->markdown, kReportBlock);
  ASSERT_TRUE(payload.temporaryFile.has_value());
  EXPECT_EQ(payload.temporaryFile->parent_path().parent_path(),
            platform::privateTemporaryDirectory() / "ch.halvenor.Quorvel.drag");
  onMain([&] { coordinator->finishDragSession(); });
  clock.advance(120s);
  EXPECT_FALSE(fs::exists(payload.temporaryFile->parent_path()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
