// The file-system reconcile run end to end: the coordinator in manual mode over a real database
// file, real folders and vaults in a temporary folder, rows stored by a real index session, the real
// identity repair, planner comparison and batch applier, the recording pipeline and the manual
// executors and clock. What a test reads: the progress updates of the source, the printed lines,
// the trace marks, the item notices and the rows.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity/FilesystemIdentity.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/reconcile/ReconciliationWorld.h"
#include "sources/coordinator/watchers/UnreadableFileRetries.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using RepairMode = FilesystemIdentityRepairMode;

void setModified(const fs::path& path, DbDate at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const timespec times[2] = {
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Rewrites the file in place: same file, same stable id.
void editInPlace(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool containsStartingWith(const Strings& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}
Strings startingWith(const Strings& lines, const std::string& prefix) {
  Strings found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

class ReconcileRunTest : public testing_support::ReconciliationWorld {
 protected:
  ReconcileRunTest() {
    reconcileRun = [](SourcesCoordinator& c, std::string ns, std::string reason, bool force,
                      bool requireActive, RepairMode mode, SourceRunToken token) -> asio::awaitable<void> {
      auto running =
          c.reconcileSource(std::move(ns), std::move(reason), force, requireActive, mode, std::move(token));
      co_await std::move(running);
    };
    observations.push_back(
        center.addObserver(std::string(quorvelItemsMutated), [this](const platform::Notification& notice) {
          const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
          ASSERT_TRUE(event);
          notices.push_back("mutated " + std::to_string(event->changedCount) + " " +
                            std::string(toString(event->reason)) + (event->sourceId ? " sourceId" : " -") +
                            " " + event->setId);
          if (onMutated) onMutated();
        }));
    onItemDeleted = [this] { notices.push_back("deleted " + deletedNotices.back().value("filepath", "")); };
    addObserverNow();
    activate({ns()});
  }

  void addObserverNow() {
    onMain([this] { coordinator->addObserver(progressRecorder); });
  }

  // The coordinator made again with the options adjusted, for what it reads once when it is made.
  void remake(const std::function<void(SourcesCoordinator::Options&)>& adjust) {
    releaseCoordinator();
    makeCoordinator(Mode::manual, [this, adjust](SourcesCoordinator::Options& o) {
      o.reconcileSourceForTesting = [this](SourcesCoordinator& c, std::string ns, std::string reason,
                                           bool force, bool requireActive, RepairMode mode,
                                           SourceRunToken token) -> asio::awaitable<void> {
        auto running =
            reconcileRun(c, std::move(ns), std::move(reason), force, requireActive, mode, std::move(token));
        co_await std::move(running);
      };
      o.sourceRootCheck = rootCheck;
      if (adjust) adjust(o);
    });
    addObserverNow();
    activate(active);
  }

  // The queues run until the step is done, while the applier's file reads go on on real threads.
  void pump(const bool& finished) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished) {
      if (manual.runUntilIdle() + utility.runUntilIdle() > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the step did not finish";
        std::abort();
      }
      std::this_thread::sleep_for(1ms);
    }
    while (manual.runUntilIdle() + utility.runUntilIdle() > 0) {
    }
  }

  static asio::awaitable<bool> requestAndAwait(SourcesCoordinator& c, std::string ns, std::string reason,
                                               bool force, bool requireActive, RepairMode mode) {
    auto requesting =
        c.requestFilesystemReconcile(std::move(ns), std::move(reason), force, requireActive, mode);
    const platform::TaskHandle task = co_await std::move(requesting);
    co_await task.completion();
    co_return true;
  }

  // One reconcile request awaited to its end; the lines, progress and notices are those of the run.
  void reconcile(const std::string& reason, bool force, bool requireActive, RepairMode mode,
                 const std::string& sourceNamespace) {
    progressRecorder->updates.clear();
    notices.clear();
    traceMarks.clear();
    pipeline.calls.clear();
    captureOutput();
    StepOutcome<bool> outcome;
    startOnMain(requestAndAwait(*coordinator, sourceNamespace, reason, force, requireActive, mode), outcome);
    pump(outcome.finished);
    lines = output();
    (void)outcome.take();
  }
  void catchUp(const std::string& sourceNamespace) {
    reconcile("startup catch-up", false, true, RepairMode::dryRunEscalateOnHighChurn, sourceNamespace);
  }
  void catchUp() { catchUp(ns()); }
  void repair(const std::string& sourceNamespace) {
    reconcile("manual repair", true, false, RepairMode::live, sourceNamespace);
  }

  // The folder stored the way an index session stores it.
  void indexOnce() {
    StepOutcome<IndexSessionPreparationResult> outcome;
    startOnMain(coordinator->prepareIndexSession(ns()), outcome);
    pump(outcome.finished);
    ASSERT_EQ(outcome.take().kind, IndexSessionPreparationResult::Kind::prepared);
  }

  // The source's progress as "percent | detail", "-" for no percent.
  Strings progress(const std::string& sourceNamespace) const {
    Strings found;
    for (const StartupProgressUpdate& update : progressRecorder->updates) {
      if (update.sourceNamespace != sourceNamespace) continue;
      found.push_back((update.percent ? fixedDecimalText(*update.percent, 3) : std::string("-")) + " | " +
                      update.detail.value_or(""));
    }
    return found;
  }
  Strings progress() const { return progress(ns()); }

  std::string lastScanCompleted(std::int64_t ofSource) {
    return query("SELECT COALESCE((SELECT v FROM orchestrator_kv WHERE source_id = " +
                 std::to_string(ofSource) + " AND k = 'last_scan_completed'), '<none>')");
  }
  // The source's rows as "path=content", by path.
  Strings rows(std::int64_t ofSource) {
    const std::string text = query(
        "SELECT COALESCE(group_concat(p || '=' || content, '|'), '') FROM (SELECT "
        "json_extract(metadata_json, "
        "'$.filepath') AS p, content FROM items WHERE source_id = " +
        std::to_string(ofSource) + " AND deleted = 0 ORDER BY p)");
    Strings found;
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
      const std::size_t bar = text.find('|', start);
      found.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return found;
  }
  std::int64_t rowIdAt(const fs::path& path) {
    return std::stoll(query("SELECT id FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                            path.string() + "' AND deleted = 0"));
  }
  std::string info(const std::string& text) const { return CoordinatorWatcherWorld::info("startup", text); }
  std::string warning(const std::string& text) const {
    return CoordinatorWatcherWorld::warning("startup", text);
  }

  std::shared_ptr<testing_support::StartupProgressRecorder> progressRecorder =
      std::make_shared<testing_support::StartupProgressRecorder>();
  std::vector<platform::NotificationCenter::Observation> observations;
  SourceRootCheck::Options rootCheck;
  std::set<std::string> active{ns()};
  Strings notices;
  Strings lines;
  std::function<void()> onMutated;
};

// ---- End to end ------------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, ACatchUpBringsTheRowsInLineWithWhatChangedWhileNothingWatched) {
  for (const std::string name : {"keep", "edit1", "edit2", "move", "gone"})
    write(name + ".md", "text of " + name);
  // Enough unchanged notes that the one row the repair cannot pair stays below its 2 % ambiguity.
  for (int i = 0; i < 60; ++i) write("k/k" + std::to_string(100 + i) + ".md", "kept " + std::to_string(i));
  indexOnce();
  const std::int64_t movedRow = rowIdAt(root() / "move.md");

  for (const std::string name : {"new1", "new2", "new3"}) write(name + ".md", "text of " + name);
  for (const std::string name : {"edit1", "edit2"}) {
    editInPlace(root() / (name + ".md"), "edited " + name);
    setModified(root() / (name + ".md"), std::chrono::system_clock::now() + 60s);
  }
  fs::create_directories(root() / "sub");
  fs::rename(root() / "move.md", root() / "sub" / "moved.md");
  fs::remove(root() / "gone.md");

  catchUp();

  const std::string r = root().string() + "/";
  Strings expected{r + "edit1.md=edited edit1", r + "edit2.md=edited edit2"};
  for (int i = 0; i < 60; ++i)
    expected.push_back(r + "k/k" + std::to_string(100 + i) + ".md=kept " + std::to_string(i));
  for (const std::string line : {"keep.md=text of keep", "new1.md=text of new1", "new2.md=text of new2",
                                 "new3.md=text of new3", "sub/moved.md=text of move"})
    expected.push_back(r + line);
  EXPECT_EQ(rows(sourceId()), expected);
  EXPECT_EQ(rowIdAt(root() / "sub" / "moved.md"), movedRow);
  const Strings shown = progress();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "0.000 | Preparing…");
  EXPECT_TRUE(contains(shown, "0.900 | Applying changes (3 add, 2 mod, 1 move, 1 delete)…"));
  EXPECT_EQ(shown.back(), "1.000 | Updated 7 items");
  EXPECT_TRUE(containsStartingWith(lines, info("[Reconcile] Completed for " + ns() + " in ")));
  EXPECT_TRUE(
      containsStartingWith(lines, info("[ReconcileRenameTiming] namespace=" + ns() + " renamed=1 elapsed=")));
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
  // The slice's notices, then the moves' own after the completion.
  EXPECT_EQ(notices,
            (Strings{"deleted " + r + "gone.md", "mutated 6 delta sourceId S", "mutated 1 reconcile - S"}));
  EXPECT_TRUE(
      contains(traceMarks, "begin Reconcile." + std::to_string(sourceId()) + " | Notes — startup catch-up"));
  EXPECT_TRUE(
      contains(traceMarks, "end Reconcile." + std::to_string(sourceId()) + " | Notes — startup catch-up"));
  EXPECT_TRUE(coordinator->filesystemReconcileRuns().empty());
  EXPECT_FALSE(std::find(pipeline.calls.begin(), pipeline.calls.end(), "kick") == pipeline.calls.end());

  // Nothing changed since: the zero-change completion.
  catchUp();
  EXPECT_EQ(progress().back(), "1.000 | No changes detected");
}

TEST_F(ReconcileRunTest, AScanOf120FilesReportsItsShareUpTo085) {
  for (int i = 0; i < 120; ++i) write("n" + std::to_string(1000 + i) + ".md", "note " + std::to_string(i));
  indexOnce();
  catchUp();
  const Strings scanning = startingWith(progress(), "");
  EXPECT_TRUE(contains(scanning, "0.007 | Scanning 1/120 files…"));
  EXPECT_TRUE(contains(scanning, fixedDecimalText(50.0 / 120.0 * 0.85, 3) + " | Scanning 50/120 files…"));
  EXPECT_TRUE(contains(scanning, "0.708 | Scanning 100/120 files…"));
  EXPECT_TRUE(contains(scanning, "0.900 | Scanning 120/120 files…"));
  EXPECT_EQ(scanning.back(), "1.000 | No changes detected");
}

// ---- Admission
// ---------------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, TwoRequestsForOneNamespaceShareOneRun) {
  write("a.md", "a");
  captureOutput();
  StepOutcome<bool> first;
  StepOutcome<bool> second;
  startOnMain(requestAndAwait(*coordinator, ns(), "startup catch-up", false, true,
                              RepairMode::dryRunEscalateOnHighChurn),
              first);
  startOnMain(requestAndAwait(*coordinator, ns(), "manual repair", true, false, RepairMode::live), second);
  pump(first.finished);
  pump(second.finished);
  const Strings printed = output();
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) {
                            return line.find("[Reconcile] Completed for") != std::string::npos;
                          }),
            1);
  EXPECT_FALSE(containsStartingWith(printed, info("[Reconcile] Already running")));
  EXPECT_EQ(rows(sourceId()), (Strings{root().string() + "/a.md=a"}));
}

TEST_F(ReconcileRunTest, TheSkipSwitchStopsACatchUpButNotARepair) {
  arguments = {"Quorvel", "--skip-reconciliation"};
  remake(nullptr);
  write("a.md", "a");
  catchUp();
  EXPECT_TRUE(contains(lines, logLine("startup", "",
                                      "[Reconcile] Skipping reconciliation for " + ns() +
                                          " (startup catch-up) due to "
                                          "--skip-reconciliation/QUORVEL_SKIP_RECONCILIATION")));
  EXPECT_TRUE(contains(traceMarks, "event ReconcileSkipped | skip flag — " + ns()));
  EXPECT_EQ(lastScanCompleted(sourceId()), "<none>");
  EXPECT_TRUE(rows(sourceId()).empty());

  repair(ns());
  EXPECT_EQ(rows(sourceId()), (Strings{root().string() + "/a.md=a"}));
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
}

TEST_F(ReconcileRunTest, AnInactiveSourceIsSkippedByACatchUpAndAForcedRepairWritesNoCompletion) {
  write("a.md", "a");
  activate({});
  catchUp();
  EXPECT_TRUE(contains(
      lines, logLine("startup", "",
                     "[Reconcile] Skipping " + ns() + " (startup catch-up) because source is inactive")));
  EXPECT_TRUE(contains(traceMarks, "event ReconcileSkipped | inactive — " + ns()));

  // The row itself is switched off: the repair is admitted, but its writes find the row inactive.
  exec("UPDATE sources SET is_active = 0 WHERE id = " + std::to_string(sourceId()));
  repair(ns());
  EXPECT_TRUE(containsStartingWith(lines, logLine("startup", "", "[Reconcile] Skipping")) == false);
  EXPECT_EQ(lastScanCompleted(sourceId()), "<none>");
  EXPECT_TRUE(rows(sourceId()).empty());
}

TEST_F(ReconcileRunTest, AMailSourcePassesNoGateAndGoesToTheMailReconcile) {
  Strings mailRuns;
  arguments = {"Quorvel", "--skip-reconciliation"};
  remake([&mailRuns](SourcesCoordinator::Options& o) {
    o.mailReconcileRunBodyForTesting = [&mailRuns](std::string ns, std::string reason, std::int64_t,
                                                   std::string setId) -> asio::awaitable<void> {
      mailRuns.push_back(ns + " | " + reason + " | " + setId);
      co_return;
    };
  });
  const testing_support::RegisteredSource mail =
      testing_support::registerActiveSource(db, registry, "mail", "mail:acct", "S", "Mail");
  reconcile("startup catch-up", false, true, RepairMode::dryRunEscalateOnHighChurn, "mail:acct");
  EXPECT_EQ(mailRuns, (Strings{"mail:acct | startup catch-up | S"}));
  EXPECT_FALSE(containsStartingWith(lines, logLine("startup", "", "[Reconcile] Skipping")));
  (void)mail;
}

TEST_F(ReconcileRunTest, BrowserClipsNeedNoReconcileAndAFolderWithoutURLIsAnError) {
  const testing_support::RegisteredSource clips =
      testing_support::registerActiveSource(db, registry, "chrome", "chrome:S", "S", "Browser Clips");
  active = {ns(), "chrome:S"};
  activate(active);
  catchUp("chrome:S");
  EXPECT_TRUE(contains(lines, logLine("startup", "",
                                      "[Reconcile] Skipping reconciliation for chrome:S (Browser "
                                      "Clips) because source does not require it")));
  EXPECT_EQ(progress("chrome:S"), (Strings{"1.000 | No reconciliation needed"}));
  EXPECT_NE(lastScanCompleted(clips.identity.sourceId), "<none>");

  const testing_support::RegisteredSource lost = testing_support::registerActiveSource(
      db, registry, "folder", (files / "nowhere").string(), "S", "Lost");
  active.insert(lost.identity.sourceNamespace);
  activate(active);
  catchUp(lost.identity.sourceNamespace);
  EXPECT_TRUE(contains(lines, error("sources", "[Reconcile] Could not resolve URL for namespace: " +
                                                   lost.identity.sourceNamespace)));
  EXPECT_TRUE(contains(traceMarks, "event ReconcileFailed | bookmark/URL resolution failed — " +
                                       lost.identity.sourceNamespace));
  EXPECT_TRUE(coordinator->filesystemReconcileRuns().empty());
}

// ---- Reachability
// ------------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, AnUnreadableRootEndsTheRunBeforeItDeletesAnything) {
  write("a.md", "a");
  write("b.md", "b");
  indexOnce();
  rootCheck.listingError = [](const fs::path&) { return std::optional<std::string>("Permission denied"); };
  remake(nullptr);
  catchUp();
  EXPECT_TRUE(contains(lines, error("sources", "[Reconcile] Source folder not reachable for namespace: " +
                                                   ns() + " (cannot be listed: Permission denied)")));
  EXPECT_TRUE(contains(traceMarks, "event ReconcileFailed | unreachable folder — " + ns()));
  EXPECT_EQ(rows(sourceId()).size(), 2u);
  EXPECT_EQ(lastScanCompleted(sourceId()), "<none>");
  EXPECT_FALSE(containsStartingWith(lines, "[IdentityRepair]"));
}

TEST_F(ReconcileRunTest, AnUnreadableSubfolderKeepsItsItemsAndTheRestApplies) {
  for (const std::string name : {"locked/x", "locked/y", "locked/z", "a"}) write(name + ".md", name);
  indexOnce();
  editInPlace(root() / "a.md", "edited");
  setModified(root() / "a.md", std::chrono::system_clock::now() + 60s);
  rootCheck.listingError = [this](const fs::path& folder) -> std::optional<std::string> {
    if (folder == root() / "locked") return "Permission denied";
    return std::nullopt;
  };
  remake(nullptr);
  catchUp();
  EXPECT_TRUE(contains(lines, warning("[Reconcile] Suppressing 3 reconcile deletions for " + ns() +
                                      ": 1 folders could not be read")));
  EXPECT_EQ(rows(sourceId()).size(), 4u);
  EXPECT_EQ(column(rowIdAt(root() / "a.md"), "content"), "edited");
  EXPECT_EQ(progress().back(), "1.000 | Updated 1 items");
}

// ---- Plan and guard
// ----------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, TheBuiltInComparisonReadsAFileAgainOnlyWhenMoreThanASecondNewer) {
  const fs::path same = write("same.md", "same");
  const fs::path newer = write("newer.md", "newer");
  const fs::path moved = write("old.md", "old");
  const fs::path legacy = write("legacy.md", std::string(100000, 'x'));
  for (const fs::path& path : {same, newer, moved, legacy}) {
    storeRow(FilesystemIdentity::stableIdWithPathFallback(path), path, "stored");
  }
  // A truncated text of an earlier version is exactly 100000 characters long.
  exec("UPDATE items SET content = '" + std::string(100000, 'x') + "' WHERE item_id = '" +
       FilesystemIdentity::stableIdWithPathFallback(legacy) + "'");
  setModified(same, kStored + 1s);
  setModified(newer, kStored + 1001ms);
  setModified(legacy, kStored);
  fs::rename(moved, root() / "moved.md");
  setModified(root() / "moved.md", kStored + 5s);
  catchUp();
  EXPECT_TRUE(contains(lines, info("[Reconcile] Found 1 legacy-truncated items for " + ns() + " (Notes)")));
  EXPECT_TRUE(contains(progress(), "0.900 | Applying changes (0 add, 3 mod, 1 move, 0 delete)…"));
  EXPECT_EQ(column(rowIdAt(same), "content"), "stored");
  EXPECT_EQ(column(rowIdAt(newer), "content"), "newer");
  EXPECT_EQ(column(rowIdAt(root() / "moved.md"), "content"), "old");
}

TEST_F(ReconcileRunTest, UnresolvedChurnDropsTheAddsAndDeletesAndKeepsModifiedAndMoves) {
  for (int i = 0; i < 300; ++i) {
    storeRow("v:gone" + std::to_string(i), root() / ("gone" + std::to_string(i) + ".md"),
             "gone " + std::to_string(i));
  }
  for (int i = 0; i < 12; ++i) {
    const fs::path path = write("kept" + std::to_string(i) + ".md", "new text " + std::to_string(i));
    storeRow(FilesystemIdentity::stableIdWithPathFallback(path), path, "old text");
    setModified(path, kStored + 10s);
  }
  for (int i = 0; i < 40; ++i) write("added" + std::to_string(i) + ".md", "added " + std::to_string(i));
  catchUp();
  EXPECT_TRUE(
      containsStartingWith(lines, warning("[IdentityRepair] Suppressing reconcile adds/deletes for " + ns() +
                                          " due to unresolved high churn (stable_id_overlap_ratio=")));
  EXPECT_EQ(std::stoll(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId()))),
            312);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE content LIKE 'new text %'"), "12");
  EXPECT_EQ(progress().back(), "1.000 | Updated 12 items");
}

TEST_F(ReconcileRunTest, APlanTheGuardEmptiedEndsWithNoChangesDetected) {
  for (int i = 0; i < 300; ++i) {
    storeRow("v:gone" + std::to_string(i), root() / ("gone" + std::to_string(i) + ".md"),
             "gone " + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) write("added" + std::to_string(i) + ".md", "added " + std::to_string(i));
  catchUp();
  EXPECT_EQ(progress().back(), "1.000 | No changes detected");
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
}

// ---- Apply
// -------------------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, TwoHundredFiftyChangesGoInSlicesOf100) {
  for (int i = 0; i < 250; ++i) write("n" + std::to_string(1000 + i) + ".md", "note " + std::to_string(i));
  catchUp();
  const Strings timing = startingWith(lines, info("[ReconcileBatchTiming] namespace=" + ns()));
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_TRUE(timing[0].find(" batch=1/3 size=100 elapsed=") != std::string::npos);
  EXPECT_TRUE(timing[1].find(" batch=2/3 size=100 elapsed=") != std::string::npos);
  EXPECT_TRUE(timing[2].find(" batch=3/3 size=50 elapsed=") != std::string::npos);
  const Strings shown = progress();
  EXPECT_TRUE(contains(shown, "0.936 | Applying changes (100/250)…"));
  EXPECT_TRUE(contains(shown, "0.972 | Applying changes (200/250)…"));
  EXPECT_TRUE(contains(shown, "0.990 | Applying changes (250/250)…"));
  EXPECT_EQ(shown.back(), "1.000 | Updated 250 items");
  EXPECT_TRUE(containsStartingWith(lines, info("[Reconcile] Completed for " + ns() + " in ")));
  EXPECT_TRUE(lines.end() != std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("— scanned: 250, db items: 0, applied: 250") != std::string::npos;
              }));
}

// Writes that fail (not for the library's disk) take nothing else with them: each file is set aside
// with its error line, the run goes on to its end, and the files are tried again a while later.
TEST_F(ReconcileRunTest, FailingWritesOfASliceAreSetAsideTheRunEndsAndTheyAreTriedAgainLater) {
  for (int i = 0; i < 250; ++i) write("n" + std::to_string(1000 + i) + ".md", "note " + std::to_string(i));
  exec(
      "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON items WHEN (SELECT COUNT(*) FROM items) = 150 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  catchUp();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) {
                      return line.starts_with(error(
                                 "startup", "Reconcile batch persistence failed namespace=" + ns() + ": ")) &&
                             line.find("refused by test") != std::string::npos;
                    }),
      100);
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
  EXPECT_TRUE(containsStartingWith(lines, info("[Reconcile] Completed for")));
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[0], "mutated 100 delta sourceId S");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "150");

  // The files are tried again while their source is active.
  exec("DROP TRIGGER temp.fail_insert");
  onMain([&] { coordinator->setActiveSourceNamespaces({ns()}); });
  const std::size_t announced = notices.size();
  clock.advance(UnreadableFileRetries::retryDelay(1));
  // Each file by a batch of its own, announced once stored.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (notices.size() < announced + 100 && std::chrono::steady_clock::now() < deadline) {
    if (manual.runUntilIdle() + utility.runUntilIdle() == 0) std::this_thread::sleep_for(1ms);
  }
  while (manual.runUntilIdle() + utility.runUntilIdle() > 0) {
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "250");
}

TEST_F(ReconcileRunTest, MovesAloneAreAnnouncedBeforeTheCompletion) {
  const fs::path a = write("a.md", "a");
  indexOnce();
  fs::rename(a, root() / "b.md");
  std::string completionAtNotice;
  onMutated = [&] { completionAtNotice = lastScanCompleted(sourceId()); };
  catchUp();
  EXPECT_EQ(notices, (Strings{"mutated 1 reconcile - S"}));
  EXPECT_EQ(completionAtNotice, "<none>");
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
  EXPECT_EQ(progress().back(), "1.000 | Updated 1 items");
  EXPECT_TRUE(
      containsStartingWith(lines, info("[ReconcileRenameTiming] namespace=" + ns() + " renamed=1 elapsed=")));
  EXPECT_TRUE(startingWith(lines, info("[ReconcileBatchTiming]")).empty());
}

TEST_F(ReconcileRunTest, AStaleCompletionReportsNothingMoreAndAnnouncesNoMoves) {
  const fs::path a = write("a.md", "a");
  indexOnce();
  fs::rename(a, root() / "b.md");
  write("c.md", "c");
  // The source is switched off by the time the completion is written.
  exec(
      "CREATE TEMP TRIGGER switch_off AFTER INSERT ON items BEGIN UPDATE sources SET is_active = 0 WHERE id "
      "= " +
      std::to_string(sourceId()) + "; END;");
  catchUp();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "mutated 1 reconcile - S"), 0);
  EXPECT_FALSE(containsStartingWith(lines, info("[Reconcile] Completed for")));
  EXPECT_NE(progress().back(), "1.000 | Updated 2 items");
  EXPECT_EQ(lastScanCompleted(sourceId()), "<none>");
}

TEST_F(ReconcileRunTest, ThreeDeletionsAndTwoUpsertsPostThreeDeletedNoticesThenOneMutatedNotice) {
  for (const std::string name : {"d1", "d2", "d3", "u1", "u2"}) write(name + ".md", name);
  indexOnce();
  for (const std::string name : {"d1", "d2", "d3"}) fs::remove(root() / (name + ".md"));
  for (const std::string name : {"u1", "u2"}) {
    editInPlace(root() / (name + ".md"), "edited");
    setModified(root() / (name + ".md"), std::chrono::system_clock::now() + 60s);
  }
  catchUp();
  const std::string r = root().string() + "/";
  ASSERT_EQ(notices.size(), 4u);
  Strings deleted(notices.begin(), notices.begin() + 3);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (Strings{"deleted " + r + "d1.md", "deleted " + r + "d2.md", "deleted " + r + "d3.md"}));
  EXPECT_EQ(notices[3], "mutated 5 delta sourceId S");
  EXPECT_EQ(progress().back(), "1.000 | Updated 5 items");
}

// ---- Replace-saves
// -----------------------------------------------------------------------------------------

TEST_F(ReconcileRunTest, ReplaceSavedNotesKeepTheirRowsThroughTheRepairBeforeThePlan) {
  for (int i = 0; i < 300; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t firstRow = rowIdAt(root() / "n0.md");
  // Each note replaced by a copy under its own name, as editors save: new file, new stable id, the
  // same date. The copies are all made before any is moved in, so no new file takes the number of
  // an old one.
  fs::create_directories(files / "copies");
  for (int i = 0; i < 300; ++i) {
    const fs::path copy = files / "copies" / ("n" + std::to_string(i) + ".md");
    platform::writeFileAtomically(copy, "note " + std::to_string(i));
    setModified(copy, *platform::contentModificationTime(root() / ("n" + std::to_string(i) + ".md")));
  }
  for (int i = 0; i < 300; ++i)
    fs::rename(files / "copies" / ("n" + std::to_string(i) + ".md"),
               root() / ("n" + std::to_string(i) + ".md"));
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "n0.md"), firstRow);
  EXPECT_EQ(column(firstRow, "item_id"), FilesystemIdentity::stableIdWithPathFallback(root() / "n0.md"));
  EXPECT_EQ(std::stoll(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId()))),
            300);
  EXPECT_EQ(progress().back(), "1.000 | No changes detected");
}

TEST_F(ReconcileRunTest, AStarredReplaceSavedNoteKeepsItsStarSummaryAndCitation) {
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t row = rowIdAt(root() / "n0.md");
  const std::string id = std::to_string(row);
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + id +
       ";INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" + id +
       ", 'en', 'h', 'S');" +
       "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, context_item_ids, "
       "context_metadata, citation_numbers_json, created_at, updated_at) VALUES ('S', '[]', '', 'm', '[" +
       id + "]', '{}', '[]', 1, 1);INSERT INTO chat_messages (session_id, role, content, citations_json, " +
       "created_at) VALUES (last_insert_rowid(), 'assistant', 'see', '[{\"itemId\":" + id + "}]', 1)");
  write("n0.md", "new text of note 0");
  setModified(root() / "n0.md", std::chrono::system_clock::now() + 60s);
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "n0.md"), row);
  EXPECT_EQ(column(row, "is_starred"), "1");
  EXPECT_EQ(column(row, "content"), "new text of note 0");
  EXPECT_EQ(column(row, "item_id"), FilesystemIdentity::stableIdWithPathFallback(root() / "n0.md"));
  EXPECT_NE(query("SELECT citations_json FROM chat_messages").find("\"itemId\":" + id), std::string::npos);
  EXPECT_EQ(std::stoll(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId()))),
            20);
}

// Replace-saves let ext4 hand a freed file number to the next new file, so notes can end up with
// each other's former numbers. Renamed round a ring and written back in place, the files come out
// the same way: each note's text at its path, under the next note's number.
// As after a Set switch while files came and went: 4 % of the files deleted and as many made, so
// that the unmatched rows and files put the ambiguity above its limit, and one new file got a
// deleted file's number, as ext4 hands them back (through the identity seam).
TEST_F(ReconcileRunTest, SureDeletionsApplyWhateverTheAmbiguityAndANewFileOnAFreedNumberIsANewItem) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 100; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t starredRow = rowIdAt(note(0));
  const std::string freedNumber = column(starredRow, "item_id");
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(starredRow));
  // Stored a minute before the switch.
  exec("UPDATE items SET processing_state_updated_at = processing_state_updated_at - 60");
  std::string newOnFreedNumber;
  remake([&](SourcesCoordinator::Options& o) {
    o.sourceFileIdentity = [&](const std::string& path) {
      return path == newOnFreedNumber ? freedNumber : FilesystemIdentity::stableIdWithPathFallback(path);
    };
  });

  for (int i = 0; i < 4; ++i) fs::remove(note(i));
  for (int i = 0; i < 4; ++i) write("new" + std::to_string(i) + ".md", "a new note " + std::to_string(i));
  newOnFreedNumber = (root() / "new0.md").string();
  // Written after the deleted note was read.
  setModified(root() / "new0.md", DbDate(std::chrono::system_clock::now() + 1h));
  catchUp();

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                    note(i).string() + "'"),
              "0")
        << "n" << i << " went";
  }
  EXPECT_EQ(column(starredRow, "count(*)"), "0");
  for (int i = 0; i < 4; ++i) {
    const std::int64_t row = rowIdAt(root() / ("new" + std::to_string(i) + ".md"));
    ASSERT_GT(row, 0) << "new" << i;
    EXPECT_NE(row, starredRow);
    EXPECT_EQ(column(row, "content || '|' || is_starred"), "a new note " + std::to_string(i) + "|0");
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "100");
  EXPECT_FALSE(containsStartingWith(lines, "[IdentityRepair] Suppressing")) << testing::PrintToString(lines);
}

// A vault copied back by a copy that keeps modification times but not birth times (cp -a, rsync -a):
// the repair re-binds each row to its copy by path and records when. A note renamed and edited
// later, while nothing watches, is born before that moment: the same file moved, not a new file on
// a deleted file's number, so it keeps its item.
TEST_F(ReconcileRunTest, ANoteRenamedAndEditedAfterItsVaultWasCopiedBackKeepsItsItem) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 10; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t starredRow = rowIdAt(note(0));
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(starredRow));
  // Stored a minute before the copy was made.
  exec(
      "UPDATE items SET processing_state_updated_at = processing_state_updated_at - 60, "
      "last_indexed = last_indexed - 60");

  const fs::path copy = files / "copy";
  fs::copy(root(), copy, fs::copy_options::recursive);
  for (int i = 0; i < 10; ++i) {
    fs::last_write_time(copy / note(i).filename(), fs::last_write_time(note(i)));
  }
  fs::remove_all(root());
  fs::rename(copy, root());
  clock.setWallNow(std::chrono::system_clock::now() + 1s);
  catchUp();
  ASSERT_EQ(rowIdAt(note(0)), starredRow);
  EXPECT_EQ(column(starredRow, "item_id"), FilesystemIdentity::stableIdWithPathFallback(note(0)));

  fs::rename(note(0), root() / "renamed.md");
  std::ofstream(root() / "renamed.md", std::ios::app) << ", edited";
  setModified(root() / "renamed.md", DbDate(std::chrono::system_clock::now() + 1h));
  clock.setWallNow(std::chrono::system_clock::now() + 2h);
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "renamed.md"), starredRow);
  EXPECT_EQ(column(starredRow, "is_starred || '|' || content"), "1|note 0, edited");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "10");
}

// A folder that can be listed but not entered: its files' status fails with EACCES (through the seam,
// as root may enter any folder). They are unseen, not gone: none of their items is deleted, and no
// file is stored under an identity made of its path.
TEST_F(ReconcileRunTest, FilesWhoseStatusCannotBeReadKeepTheirItems) {
  for (int i = 0; i < 5; ++i) write("locked/n" + std::to_string(i) + ".md", "locked " + std::to_string(i));
  write("open.md", "open");
  indexOnce();
  remake([this](SourcesCoordinator::Options& o) {
    o.sourceFileStatusErrno = [this](const fs::path& file) {
      return file.parent_path() == root() / "locked" ? EACCES : 0;
    };
  });
  write("new.md", "new");
  catchUp();
  EXPECT_EQ(
      query("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') LIKE '%/locked/%'"),
      "5");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id LIKE 'path:%'"), "0");
  EXPECT_GT(rowIdAt(root() / "new.md"), 0);
  EXPECT_TRUE(containsStartingWith(lines, warning("[Reconcile] Suppressing 5 reconcile deletions for " +
                                                  ns() + ": 5 files could not be read")))
      << testing::PrintToString(lines);
}

// A row whose file number a replace-saved note's new file got, its own file gone: the repair takes
// the number for the note's row and the gone row goes, in one write, and the run goes on to its end.
TEST_F(ReconcileRunTest, ARowOfAGoneFileStillHoldingANotesNewNumberGoesAndTheRunEnds) {
  const fs::path note = write("a.md", "the note");
  for (int i = 0; i < 200; ++i) write("n" + std::to_string(i) + ".md", "other " + std::to_string(i));
  indexOnce();
  const std::int64_t noteRow = rowIdAt(note);
  exec(
      "UPDATE items SET is_starred = 1, starred_at = 10, item_id = 'vol:old', stable_uuid = NULL WHERE id "
      "= " +
      std::to_string(noteRow));
  // The row of a deleted file still holds the number the note's file has now.
  const std::int64_t gone =
      storeRow(FilesystemIdentity::stableIdWithPathFallback(note), root() / "deleted.md", "deleted");
  catchUp();
  EXPECT_FALSE(containsStartingWith(lines, error("startup", "")));
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
  EXPECT_EQ(rowIdAt(note), noteRow);
  EXPECT_EQ(column(noteRow, "item_id || '|' || is_starred"),
            FilesystemIdentity::stableIdWithPathFallback(note) + "|1");
  EXPECT_EQ(column(gone, "COUNT(*)"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "201");
}

TEST_F(ReconcileRunTest, NotesThatTradedFileNumbersKeepTheirRowsThroughTheRepair) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  std::vector<std::int64_t> rowOf;
  for (int i = 0; i < 20; ++i) rowOf.push_back(rowIdAt(note(i)));
  const std::string starred = std::to_string(rowOf[0]);
  const std::string cited = std::to_string(rowOf[3]);
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + starred +
       ";INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, context_item_ids, "
       "context_metadata, citation_numbers_json, created_at, updated_at) VALUES ('S', '[]', '', 'm', '[" +
       cited +
       "]', '{}', '[]', 1, 1);INSERT INTO chat_messages (session_id, role, content, citations_json, " +
       "created_at) VALUES (last_insert_rowid(), 'assistant', 'see', '[{\"itemId\":" + cited + "}]', 1)");

  // Each path keeps its modification time through the trade: a file newer than its row by more than
  // the planner's tolerance counts as modified, and on a loaded machine the trade can take longer.
  const auto trade = [&](const std::vector<int>& ring) {
    std::map<int, fs::file_time_type> modified;
    for (const int i : ring) modified[i] = fs::last_write_time(note(i));
    fs::create_directories(files / "ring");
    for (const int i : ring) fs::rename(note(i), files / "ring" / std::to_string(i));
    for (std::size_t k = 0; k < ring.size(); ++k)
      fs::rename(files / "ring" / std::to_string(ring[(k + 1) % ring.size()]), note(ring[k]));
    for (const int i : ring) {
      editInPlace(note(i), "note " + std::to_string(i));
      fs::last_write_time(note(i), modified[i]);
    }
  };
  const auto expectEachRowWithItsFile = [&](const std::string& round) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(rowIdAt(note(i)), rowOf[i]) << round << " n" << i;
      EXPECT_EQ(column(rowOf[i], "item_id"), FilesystemIdentity::stableIdWithPathFallback(note(i)))
          << round << " n" << i;
      EXPECT_EQ(column(rowOf[i], "content"), "note " + std::to_string(i)) << round << " n" << i;
    }
    EXPECT_EQ(column(rowOf[0], "is_starred"), "1") << round;
    EXPECT_EQ(query("SELECT citations_json FROM chat_messages"), "[{\"itemId\":" + cited + "}]") << round;
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "20")
        << round;
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Identity repair persistence failed") != std::string::npos;
    })) << round;
    EXPECT_EQ(progress().back(), "1.000 | No changes detected") << round;
  };

  const std::string before = FilesystemIdentity::stableIdWithPathFallback(note(0));
  trade({0, 1});
  ASSERT_NE(FilesystemIdentity::stableIdWithPathFallback(note(0)), before);
  catchUp();
  expectEachRowWithItsFile("a trade of two");
  trade({2, 3, 4});
  catchUp();
  expectEachRowWithItsFile("a ring of three");
}

// ---- A slow clock, two names of one key and a copied vault ------------------------------------------

// The program's clock (and the store's own) an hour behind while two notes were stored, then both
// renamed and edited while nothing watched: the same files moved, as their birth times are the ones
// their rows were bound to. Only file-system times are compared; the clock decides nothing.
TEST_F(ReconcileRunTest, NotesStoredWhileTheClockWasAnHourBehindKeepTheirItemsThroughARenameAndAnEdit) {
  for (int i = 0; i < 10; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  clock.setWallNow(std::chrono::system_clock::now() - 1h);
  indexOnce();
  exec("UPDATE items SET processing_state_updated_at = processing_state_updated_at - 3600");
  const std::int64_t first = rowIdAt(root() / "n0.md");
  const std::int64_t second = rowIdAt(root() / "n1.md");
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id IN (" + std::to_string(first) + ", " +
       std::to_string(second) + ")");

  clock.setWallNow(std::chrono::system_clock::now());
  for (const std::string& name : {std::string("n0"), std::string("n1")}) {
    fs::rename(root() / (name + ".md"), root() / (name + "-renamed.md"));
    std::ofstream(root() / (name + "-renamed.md"), std::ios::app) << ", edited";
    setModified(root() / (name + "-renamed.md"), DbDate(std::chrono::system_clock::now() + 1min));
  }
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "n0-renamed.md"), first);
  EXPECT_EQ(rowIdAt(root() / "n1-renamed.md"), second);
  EXPECT_EQ(column(first, "is_starred || '|' || content"), "1|note 0, edited");
  EXPECT_EQ(column(second, "is_starred || '|' || content"), "1|note 1, edited");
  EXPECT_FALSE(containsStartingWith(lines, info("[Reconcile] 2 new files on the numbers of deleted files")))
      << testing::PrintToString(lines);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "10");
}

// A row bound before birth times were kept has only the moment it was last stored: a file renamed
// and edited on its number is the same file when born before that moment, and a new one when born
// after it (here, the row stored a minute before the file was made).
TEST_F(ReconcileRunTest, ARowBoundBeforeBirthTimesWereKeptIsJudgedByWhenItWasLastStored) {
  for (const bool storedBeforeTheFile : {false, true}) {
    SCOPED_TRACE(storedBeforeTheFile ? "stored before the file was made" : "stored after");
    exec("DELETE FROM items");
    for (const fs::directory_entry& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    write("a.md", "note a");
    indexOnce();
    const std::int64_t row = rowIdAt(root() / "a.md");
    exec("UPDATE items SET file_born_at = NULL" +
         std::string(storedBeforeTheFile
                         ? ", processing_state_updated_at = processing_state_updated_at - 60, "
                           "last_indexed = last_indexed - 60"
                         : ""));
    fs::rename(root() / "a.md", root() / "b.md");
    std::ofstream(root() / "b.md", std::ios::app) << ", edited";
    setModified(root() / "b.md", DbDate(std::chrono::system_clock::now() + 1min));
    catchUp();
    EXPECT_EQ(rowIdAt(root() / "b.md") == row, !storedBeforeTheFile);
    EXPECT_EQ(containsStartingWith(lines, info("[Reconcile] 1 new files on the numbers of deleted files")),
              storedBeforeTheFile)
        << testing::PrintToString(lines);
  }
}

// Linux names are bytes: "café" precomposed (NFC) and decomposed (NFD), and "x\y.md" beside the file
// y.md of the folder x, are four files that fold to two keys. The starred NFD note and x\y.md deleted
// while nothing watched: their rows go, and the other two files keep their own rows and texts.
TEST_F(ReconcileRunTest, TwoNamesOfOneFoldedKeyKeepTheirOwnRowsWhenOneOfThemIsDeleted) {
  const std::string composed = "names/caf\xC3\xA9.md";
  const std::string decomposed = "names/cafe\xCC\x81.md";
  const fs::path nfc = write(composed, "the precomposed note");
  const fs::path nfd = write(decomposed, "the decomposed note");
  const fs::path slash = write("x/y.md", "the note in x");
  const fs::path backslash = write("x\\y.md", "the note named with a backslash");
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t nfcRow = rowIdAt(nfc);
  const std::int64_t nfdRow = rowIdAt(nfd);
  const std::int64_t slashRow = rowIdAt(slash);
  const std::int64_t backslashRow = rowIdAt(backslash);
  ASSERT_EQ(std::set<std::int64_t>({nfcRow, nfdRow, slashRow, backslashRow}).size(), 4u);
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id IN (" + std::to_string(nfdRow) + ", " +
       std::to_string(backslashRow) + ")");

  fs::remove(nfd);
  fs::remove(backslash);
  catchUp();
  EXPECT_EQ(rowIdAt(nfc), nfcRow);
  EXPECT_EQ(rowIdAt(slash), slashRow);
  EXPECT_EQ(column(nfcRow, "is_starred || '|' || content || '|' || item_id"),
            "0|the precomposed note|" + FilesystemIdentity::stableIdWithPathFallback(nfc));
  EXPECT_EQ(column(slashRow, "is_starred || '|' || content || '|' || item_id"),
            "0|the note in x|" + FilesystemIdentity::stableIdWithPathFallback(slash));
  EXPECT_EQ(column(nfdRow, "COUNT(*)"), "0");
  EXPECT_EQ(column(backslashRow, "COUNT(*)"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE is_starred = 1"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "22");
  const Strings repairs = startingWith(lines, info("[IdentityRepair] namespace=" + ns()));
  ASSERT_EQ(repairs.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(repairs[0].find(" rewrites=0 merges=0 "), std::string::npos) << repairs[0];
}

// A vault replaced by a copy that keeps modification times (cp -a), then a note renamed without an
// edit while nothing watched: its row's file is gone, so only its stored text can find it, and the
// renamed file is found by its text; two notes renamed and edited beside it change nothing of that.
TEST_F(ReconcileRunTest, ANoteRenamedWithoutAnEditAfterItsVaultWasCopiedBackKeepsItsItem) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 150; ++i) write("n" + std::to_string(i) + ".md", "note number " + std::to_string(i));
  indexOnce();
  const std::int64_t kept = rowIdAt(note(121));
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(kept));

  const fs::path copy = files / "copy";
  fs::copy(root(), copy, fs::copy_options::recursive);
  for (int i = 0; i < 150; ++i) fs::last_write_time(copy / note(i).filename(), fs::last_write_time(note(i)));
  fs::remove_all(root());
  fs::rename(copy, root());
  fs::rename(note(121), root() / "n121-renamed.md");
  for (const int i : {7, 8}) {
    fs::rename(note(i), root() / ("n" + std::to_string(i) + "-renamed.md"));
    std::ofstream(root() / ("n" + std::to_string(i) + "-renamed.md"), std::ios::app) << ", edited";
  }
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "n121-renamed.md"), kept);
  EXPECT_EQ(column(kept, "is_starred || '|' || content || '|' || item_id"),
            "1|note number 121|" + FilesystemIdentity::stableIdWithPathFallback(root() / "n121-renamed.md"));
  EXPECT_GT(rowIdAt(note(0)), 0);
}

// ---- Files on the numbers of rows, a repair that meets a change ------------------------------------------

// What the file system answers for a file's status while a test says it records no birth times, as
// ext4 made with 128-byte inodes and many network and FUSE file systems do.
class WithoutBirthTimes {
 public:
  WithoutBirthTimes()
      : call_([](int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
          const int result = ::statx(directory, path, flags, mask, status);
          status->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
          return result;
        }) {}

 private:
  platform::StatxCallForTesting call_;
};

bool linksToARow(testing_support::TestDatabase& db, const std::string& uuid) {
  return db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); }).has_value();
}

// With the program stopped on a file system without birth times: a starred note deleted and an
// unrelated file made, which the file system gave the note's number (through the identity seam, as
// ext4 hands freed numbers back); a note renamed and only touched; a note renamed and edited. Only a
// file's text can say it is a row's file: the note renamed and touched keeps its item, the new file
// is a new item, and the deleted note's row goes with its star and UUID; so does the row of the note
// renamed and edited, whose file comes in as a new item.
TEST_F(ReconcileRunTest, WithoutBirthTimesAFileOnARowsNumberIsTheRowsFileOnlyWhenItHoldsTheRowsText) {
  const WithoutBirthTimes withoutBirthTimes;
  for (int i = 0; i < 10; ++i) write("nb-note-00" + std::to_string(i) + ".txt", "note " + std::to_string(i));
  indexOnce();
  const auto note = [this](int i) { return root() / ("nb-note-00" + std::to_string(i) + ".txt"); };
  const std::int64_t deletedRow = rowIdAt(note(7));
  const std::int64_t touchedRow = rowIdAt(note(1));
  const std::int64_t editedRow = rowIdAt(note(2));
  ASSERT_EQ(column(deletedRow, "file_born_at IS NULL"), "1");
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id IN (" + std::to_string(deletedRow) + ", " +
       std::to_string(touchedRow) + ")");
  const std::string deletedUUID = column(deletedRow, "stable_uuid");
  const std::string freedNumber = column(deletedRow, "item_id");
  const fs::path other = root() / "zz-other-9.md";
  remake([&](SourcesCoordinator::Options& o) {
    o.sourceFileIdentity = [&](const std::string& path) {
      return path == other.string() ? freedNumber : FilesystemIdentity::stableIdWithPathFallback(path);
    };
  });

  fs::remove(note(7));
  write("zz-other-9.md", "an unrelated file");
  fs::rename(note(1), root() / "touched.txt");
  setModified(root() / "touched.txt", DbDate(std::chrono::system_clock::now() + 1h));
  fs::rename(note(2), root() / "edited.txt");
  std::ofstream(root() / "edited.txt", std::ios::app) << ", edited";
  setModified(root() / "edited.txt", DbDate(std::chrono::system_clock::now() + 1h));
  catchUp();

  EXPECT_EQ(rowIdAt(root() / "touched.txt"), touchedRow);
  EXPECT_EQ(column(touchedRow, "is_starred || '|' || content"), "1|note 1");
  const std::int64_t otherRow = rowIdAt(other);
  EXPECT_NE(otherRow, deletedRow);
  EXPECT_EQ(column(otherRow, "is_starred || '|' || content"), "0|an unrelated file");
  EXPECT_NE(column(otherRow, "stable_uuid"), deletedUUID);
  EXPECT_EQ(column(deletedRow, "COUNT(*)"), "0");
  EXPECT_FALSE(linksToARow(db, deletedUUID));
  EXPECT_EQ(column(editedRow, "COUNT(*)"), "0");
  EXPECT_EQ(column(rowIdAt(root() / "edited.txt"), "content"), "note 2, edited");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "10");
  EXPECT_TRUE(containsStartingWith(lines, info("[Reconcile] 2 new files on the numbers of deleted files")))
      << testing::PrintToString(lines);
}

// Notes written in one moment share their date (a script wrote them, an archive was unpacked). With
// the program stopped on a file system without birth times that numbers files afresh at each mount
// (unionfs-fuse), a starred note was deleted and another renamed, which the next mount handed the
// deleted note's number (the identity seam). The date the renamed file shares with the deleted
// note's row proves nothing: its text is another, so it is no file of that row.
TEST_F(ReconcileRunTest, WithoutBirthTimesADateSharedWithARowDoesNotMakeAFileOnItsNumberItsFile) {
  const WithoutBirthTimes withoutBirthTimes;
  for (int i = 0; i < 10; ++i) {
    const fs::path note = write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
    setModified(note, kStored);
  }
  indexOnce();
  const std::int64_t deletedRow = rowIdAt(root() / "n7.md");
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(deletedRow));
  const std::string deletedUUID = column(deletedRow, "stable_uuid");
  const std::string freedNumber = column(deletedRow, "item_id");
  const fs::path renamed = root() / "a-renamed.md";
  remake([&](SourcesCoordinator::Options& o) {
    o.sourceFileIdentity = [&](const std::string& path) {
      return path == renamed.string() ? freedNumber : FilesystemIdentity::stableIdWithPathFallback(path);
    };
  });

  fs::remove(root() / "n7.md");
  fs::rename(root() / "n2.md", renamed);
  catchUp();

  const std::int64_t renamedRow = rowIdAt(renamed);
  EXPECT_NE(renamedRow, deletedRow);
  EXPECT_EQ(column(renamedRow, "is_starred || '|' || content"), "0|note 2");
  EXPECT_EQ(column(deletedRow, "COUNT(*)"), "0");
  EXPECT_FALSE(linksToARow(db, deletedUUID));
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "9");
}

// A note renamed, edited and then dated back before its row was stored (a copy of an older version
// put in its place, its date kept): the same file, by its birth time, and its row reads the text it
// holds now instead of keeping the one it had.
TEST_F(ReconcileRunTest, ARowThatFollowsItsRenamedFileTakesItsTextWhateverTheFilesDate) {
  for (int i = 0; i < 10; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t row = rowIdAt(root() / "n0.md");
  fs::rename(root() / "n0.md", root() / "older.md");
  editInPlace(root() / "older.md", "the older version");
  setModified(root() / "older.md", kStored - 24h);
  catchUp();
  EXPECT_EQ(rowIdAt(root() / "older.md"), row);
  EXPECT_EQ(column(row, "content"), "the older version");
}

// The folder was not watched (another Set was current) while three notes were deleted and one was
// saved by an editor that writes a new file (a new number under its path). The watcher, running
// again, takes the save in just before the repair writes: the repair meets a row it did not read. It
// is planned again from the rows as they are, and the run goes on: the deleted notes' rows go, and
// their UUIDs lead nowhere.
TEST_F(ReconcileRunTest, ARepairThatMeetsAChangeMadeMeanwhileIsPlannedAgainAndTheRunGoesOn) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t savedRow = rowIdAt(note(0));
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(savedRow));
  Strings deletedUUIDs;
  for (int i = 1; i <= 3; ++i) deletedUUIDs.push_back(column(rowIdAt(note(i)), "stable_uuid"));
  int writes = 0;
  remake([&](SourcesCoordinator::Options& o) {
    o.identityRepairWriteBeginsForTesting = [&](SourcesDatabase& database) {
      if (++writes > 1) return;
      database.executeSQLThrowing("UPDATE items SET content = 'note 0, saved', item_id = '" +
                                      FilesystemIdentity::stableIdWithPathFallback(note(0)) +
                                      "' WHERE id = " + std::to_string(savedRow),
                                  "test.watcher");
    };
  });

  write("n0.md", "note 0, saved");
  for (int i = 1; i <= 3; ++i) fs::remove(note(i));
  catchUp();

  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(containsStartingWith(
      lines, warning("[IdentityRepair] Rows of " + ns() + " changed while their repair was written (")))
      << testing::PrintToString(lines);
  EXPECT_FALSE(containsStartingWith(lines, error("database", "Identity repair persistence failed")));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                    note(i).string() + "'"),
              "0")
        << "n" << i;
    EXPECT_FALSE(linksToARow(db, deletedUUIDs[i - 1])) << "n" << i;
  }
  EXPECT_EQ(rowIdAt(note(0)), savedRow);
  EXPECT_EQ(column(savedRow, "is_starred || '|' || content"), "1|note 0, saved");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "17");
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
}

// A row that changes again before every write: after the last try the repair is left for the next
// pass, and the rest of the run still goes on. The row and the file the repair would have bound it to
// are left as they are (no deletion, no new item), the deleted notes' rows go.
TEST_F(ReconcileRunTest, ARepairThatKeepsMeetingChangesIsLeftForTheNextPassAndTheDeletionsStillRun) {
  const auto note = [this](int i) { return root() / ("n" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  indexOnce();
  const std::int64_t savedRow = rowIdAt(note(0));
  exec("UPDATE items SET is_starred = 1, starred_at = 10 WHERE id = " + std::to_string(savedRow));
  const std::string deletedUUID = column(rowIdAt(note(1)), "stable_uuid");
  int writes = 0;
  remake([&](SourcesCoordinator::Options& o) {
    o.identityRepairWriteBeginsForTesting = [&](SourcesDatabase& database) {
      database.executeSQLThrowing("UPDATE items SET item_id = 'elsewhere:" + std::to_string(++writes) +
                                      "' WHERE id = " + std::to_string(savedRow),
                                  "test.watcher");
    };
  });

  write("n0.md", "note 0, saved");
  fs::remove(note(1));
  catchUp();

  EXPECT_EQ(writes, 3);
  EXPECT_EQ(
      startingWith(lines, error("database", "Identity repair persistence failed namespace=" + ns() + ": "))
          .size(),
      1u)
      << testing::PrintToString(lines);
  EXPECT_TRUE(containsStartingWith(lines, warning("[Reconcile] Leaving ")));
  EXPECT_EQ(column(savedRow, "is_starred || '|' || item_id"), "1|elsewhere:3");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                  note(0).string() + "'"),
            "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                  note(1).string() + "'"),
            "0");
  EXPECT_FALSE(linksToARow(db, deletedUUID));
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId())), "19");
  EXPECT_NE(lastScanCompleted(sourceId()), "<none>");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
