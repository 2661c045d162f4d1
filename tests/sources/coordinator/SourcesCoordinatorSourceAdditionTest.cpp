// Adding folder and vault sources end to end: the coordinator in manual mode over a real database
// file, real folders in a temporary folder, real bookmarks and watchers, a scripted folder panel
// and alerts, and recording stand-ins for the mixed-mode recommendation and the online cost meter.
// Work off the main queue runs on a second manual executor, so that a test can hold it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ai/AIModeRecommendationPolicy.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/ManualExecutor.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing_support::ScriptedAlerts;
using testing_support::ScriptedFolderPicker;

// Keeps the timeline load updates in the order they arrive and drops the other two callbacks. A
// test can then check which phase came first, and also that a refused addition announced no load
// at all.
struct TimelineLoads : SourcesCoordinatorObserver {
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) override {}
  void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& update) override {
    updates.push_back(update);
  }
  std::vector<SourceTimelineLoadUpdate> updates;
};

class SourceAdditionTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  struct AdditionAIServices : RecordingAIServices {
    // Records the numbers first, then runs the hook, then answers. The hook therefore sees the
    // state as it is while the question is open, and addAnyway is read last, so a hook could still
    // change the answer. False plays the user who declines.
    asio::awaitable<bool> runSourceAdditionWarning(std::int64_t current, std::optional<std::int64_t> final,
                                                   std::int64_t threshold) override {
      additionWarnings.push_back({current, final, threshold});
      if (onWarning) onWarning();
      co_return addAnyway;
    }
    struct Warning {
      std::int64_t current;
      std::optional<std::int64_t> final;
      std::int64_t threshold;
      bool operator==(const Warning&) const = default;
    };
    std::vector<Warning> additionWarnings;
    std::function<void()> onWarning;
    bool addAnyway = true;
  };

  struct AdditionMeter : RecordingMeter {
    // Takes over the registration and finishes at once, so a test can compare the fields that were
    // handed over without any metering taking place.
    asio::awaitable<void> registerSource(OnlineSourceCostWarningRegistration registration) override {
      registrations.push_back(std::move(registration));
      co_return;
    }
    std::vector<OnlineSourceCostWarningRegistration> registrations;
  };

  // Adds three Sets: S and W have names, while the name of B is only two blanks, for the case
  // where an alert has no Set name to show. The observer is set here, before any test calls make.
  SourceAdditionTest() {
    // Done in the body because the member utility is built only after the base class, so the base
    // could not take this executor itself.
    utilityExecutor = utility.executor();
    db.onWriteQueue([&] {
      db->executeSQL(
          "INSERT INTO sets (id, name, created_at) VALUES ('S', 'Side', 1), ('W', 'Work', 2), "
          "('B', '  ', 3);");
    });
    observer = loads;
  }
  // The coordinator holds plain pointers to the picker, alerts, AI services and meter of this
  // class. These members are destroyed before the base destructor runs, so the coordinator has to
  // be let go here, while they still exist.
  ~SourceAdditionTest() override { releaseCoordinator(); }

  // recordingCatchUps: index runs record their work kind in place of preparing a session.
  void make(bool recordingCatchUps = true) {
    // The options get addresses of fixture members, not copies, so a test may change an answer or
    // a hook after make and the coordinator sees it on its next call.
    makeCoordinator(Mode::manual, [this, recordingCatchUps](SourcesCoordinator::Options& o) {
      if (recordingCatchUps) recordCatchUps(o);
      o.alertPresenter = &alerts;
      o.folderPicker = &picker;
      o.aiServices = &aiServices;
      o.costWarningMeter = &additionMeter;
    });
  }
  // Both executors until nothing is left on either.
  void settle() {
    // The sum makes both executors run in each round, since work on one may queue work on the
    // other. The loop ends only after a round in which neither ran anything.
    while (manual.runUntilIdle() + utility.runUntilIdle() > 0) {
    }
  }
  // Chooses the folder in the panel and lets everything after the choice run.
  void choose(const fs::path& folder, bool vaultPanel = false) {
    // The answer has to be in place before the panel is opened, because the scripted picker
    // replies with whatever it holds at that time.
    picker.answer = folder;
    onMain([&] { vaultPanel ? coordinator->selectNoteSource() : coordinator->selectFolderSource(); });
    settle();
  }
  // Starts a step on the main queue, runs both executors dry and hands back its result. A step
  // that waits for something else, such as the clock, is still unfinished at that point and fails
  // the expectation.
  template <class T>
  T settled(asio::awaitable<T> step) {
    StepOutcome<T> outcome;
    startOnMain(std::move(step), outcome);
    settle();
    EXPECT_TRUE(outcome.finished);
    return outcome.take();
  }

  // Creates the folder with its parents, so a name such as "real/Docs" works, and fills it with
  // f0, f1 and so on. Calling it again for an existing folder is harmless: the files are simply
  // rewritten.
  fs::path makeFolder(const std::string& name, int files = 0, const std::string& extension = "txt") {
    // The parameter files hides the base member of the same name, which is the temporary root;
    // this-> reaches the member.
    const fs::path folder = this->files / name;
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i)
      std::ofstream(folder / ("f" + std::to_string(i) + "." + extension)) << "x";
    return folder;
  }
  std::vector<SourceStore::SourceInfo> rows() {
    return db.onReadQueue([&] { return db->sources().listSources(true, std::nullopt); });
  }
  // Looks the row up by its exact namespace, with no clean-up of the path. That lets tests tell
  // apart a row stored under the chosen spelling and one stored under the resolved path.
  std::optional<SourceStore::SourceInfo> row(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(sourceNamespace); });
  }
  // The key is built by the same settings class that the product code offers, so the tests do not
  // repeat its format.
  void setMode(const std::string& setId, const std::string& mode) {
    db.defaults().setString(AIOperationalModeSettings::userDefaultsKey(setId), mode);
  }
  // Items of an ordinary source in the Set, written straight into the store.
  void addItems(const std::string& setId, std::int64_t count) {
    // The holder's namespace contains the Set id, so each Set gets its own holder row and the
    // folders added by a test never collide with it.
    const SourceIdentity holder =
        addRow("folder", "/items-of-" + setId, false, std::nullopt, std::nullopt, setId);
    // One statement writes all items: the recursion starts at 1 and adds one while i is below
    // count, so 990 gives i1 to i990. Because the first row comes before the test on count, count
    // must be at least 1.
    db.onWriteQueue([&] {
      db->executeSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) +
                     ") INSERT INTO items (source_id, item_id, display_name) SELECT " +
                     std::to_string(holder.sourceId) + ", 'i' || i, 'Item ' || i FROM n;");
    });
  }

  // Other phases of a load are left out, so the size of the result is the number of loads that
  // were started, in order.
  std::vector<SourceTimelineLoadUpdate> beganLoads() const {
    std::vector<SourceTimelineLoadUpdate> began;
    for (const SourceTimelineLoadUpdate& update : loads->updates) {
      if (update.phase == SourceTimelineLoadUpdate::Phase::began) began.push_back(update);
    }
    return began;
  }

  platform::ManualExecutor utility;
  ScriptedFolderPicker picker;
  ScriptedAlerts alerts;
  AdditionAIServices aiServices;
  AdditionMeter additionMeter;
  // Shared ownership, because the same object is also handed to the base as the observer.
  std::shared_ptr<TimelineLoads> loads = std::make_shared<TimelineLoads>();
};

// ---- Duplicates ------------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, AFolderOfAnotherSetIsRefusedBeforeAnyTypeAlertWhateverItsSpelling) {
  const fs::path notes = makeFolder("Notes");
  // Makes the folder look like a vault. Without the duplicate check coming first, the folder panel
  // would raise its vault alert here.
  fs::create_directory(notes / ".obsidian");
  addRow("obsidian", notes.string(), true, std::nullopt, std::nullopt, "W");
  fs::create_directory_symlink(notes, files / "link");
  make();
  const std::size_t before = rows().size();

  // The row in W holds the plain path. The four choices reach that same folder with a trailing
  // slash, through a symlink in either panel, and by the exact path in the vault panel. Exactly
  // one alert each time shows that the duplicate was found first and ended the addition.
  for (const auto& [chosen, vaultPanel] : std::vector<std::pair<fs::path, bool>>{
           {notes.string() + "/", false}, {files / "link", false}, {files / "link", true}, {notes, true}}) {
    alerts.shown.clear();
    choose(chosen, vaultPanel);
    ASSERT_EQ(alerts.shown.size(), 1u) << chosen;
    EXPECT_EQ(alerts.shown[0].title, "Source Already Added");
    EXPECT_EQ(alerts.shown[0].message, "This source already belongs to the Set “Work”.");
    EXPECT_EQ(alerts.shown[0].buttons, Strings{"OK"});
    EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  }
  // A refused addition must leave the table as it was, not merely lack a row under one spelling.
  EXPECT_EQ(rows().size(), before);
  EXPECT_TRUE(aiServices.additionWarnings.empty());

  // A Set without a name is "another Set"; letter case makes another folder on this file system.
  const fs::path blank = makeFolder("Blank");
  addRow("folder", blank.string(), true, std::nullopt, std::nullopt, "B");
  alerts.shown.clear();
  choose(blank);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "This source already exists in another Set.");
  // "Notes" is already registered in W, so an alert here would mean that paths were compared
  // without regard to case. The new folder goes to S, the current Set, instead.
  const fs::path lower = makeFolder("notes");
  alerts.shown.clear();
  choose(lower);
  EXPECT_TRUE(alerts.shown.empty());
  ASSERT_TRUE(row(lower.string()).has_value());
  EXPECT_EQ(row(lower.string())->setId, "S");
}

// ---- Type alerts and panels ------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, TheFolderPanelOffersAVaultItFindsAsEitherType) {
  make();
  // Pairs the index of the pressed button with the type the row should then have. Index 2 is
  // Cancel, which must leave no row.
  const std::vector<std::pair<std::size_t, std::optional<std::string>>> answers = {
      {0, "obsidian"}, {1, "folder"}, {2, std::nullopt}};
  // Each round uses a new folder. A second round on the same one would meet the row of the first
  // and end as a duplicate before the type alert.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const fs::path vault = makeFolder("Vault" + std::to_string(i));
    fs::create_directory(vault / ".obsidian");
    alerts.shown.clear();
    alerts.answers = {answers[i].first};
    choose(vault);
    ASSERT_EQ(alerts.shown.size(), 1u);
    const Alert& alert = alerts.shown[0];
    EXPECT_EQ(alert.title, "This Folder Looks Like an Obsidian Vault");
    EXPECT_EQ(alert.style, Alert::Style::informational);
    EXPECT_TRUE(alert.message.starts_with("This folder contains a “.obsidian” directory.")) << alert.message;
    EXPECT_EQ(alert.buttons, (Strings{"Add as Obsidian Vault", "Add as Folder Anyway", "Cancel"}));
    const std::optional<SourceStore::SourceInfo> added = row(vault.string());
    // Turns a missing row into an empty optional, so the cancelled round and the two adding rounds
    // share one comparison.
    EXPECT_EQ(added ? std::optional<std::string>(added->type) : std::nullopt, answers[i].second);
  }
  ASSERT_FALSE(picker.requests.empty());
  EXPECT_EQ(picker.requests[0].title, "Select Folder");
  EXPECT_EQ(picker.requests[0].message, "Choose a folder to add as a source");
  EXPECT_FALSE(picker.requests[0].canCreateDirectories);

  // A plain folder needs no alert.
  const fs::path plain = makeFolder("Plain");
  alerts.shown.clear();
  choose(plain);
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(row(plain.string())->type, "folder");
}

TEST_F(SourceAdditionTest, TheVaultPanelAlwaysAsksAndAFileNamedObsidianMakesNoVault) {
  make();
  const fs::path vault = makeFolder("Vault");
  fs::create_directory(vault / ".obsidian");
  // Index 1 is the middle of three buttons. Even for a real vault the user may pick a folder
  // source, and that choice decides the stored type.
  alerts.answers = {1};
  choose(vault, true);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Obsidian Vaults Index Notes Only");
  EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Add as Obsidian Vault", "Add as Folder Source", "Cancel"}));
  EXPECT_EQ(row(vault.string())->type, "folder");
  EXPECT_EQ(picker.requests.back().title, "Select Obsidian Vault");
  EXPECT_EQ(picker.requests.back().message, "Choose your Obsidian vault folder");
  EXPECT_FALSE(picker.requests.back().canCreateDirectories);

  const fs::path notAVault = makeFolder("NotAVault");
  // A regular file with the marker's name: the vault check has to ask for a directory, not just
  // for an existing entry.
  std::ofstream(notAVault / ".obsidian") << "a file";
  const fs::path cancelled = makeFolder("Cancelled");
  // This alert puts Cancel first, unlike the two vault alerts, so 0 cancels and 1 adds the folder.
  // The same index means different things depending on which alert is shown.
  for (const auto& [folder, answer] :
       std::vector<std::pair<fs::path, std::size_t>>{{cancelled, 0}, {notAVault, 1}}) {
    alerts.shown.clear();
    alerts.answers = {answer};
    choose(folder, true);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Not an Obsidian Vault");
    EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
    EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Cancel", "Add as Folder Source"}));
  }
  EXPECT_FALSE(row(cancelled.string()).has_value());
  EXPECT_EQ(row(notAVault.string())->type, "folder");

  // A cancelled panel does nothing at all.
  alerts.shown.clear();
  // An empty answer is a panel closed without a choice. The panel is opened directly, since choose
  // would set an answer again.
  picker.answer.reset();
  onMain([&] { coordinator->selectNoteSource(); });
  settle();
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SourceAdditionTest, AFolderWithoutABookmarkIsOnlyLogged) {
  make();
  // The folder is never created, so making a bookmark for it fails and the addition stops there.
  const fs::path gone = files / "Gone";
  for (const bool vaultPanel : {false, true}) {
    captureOutput();
    choose(gone, vaultPanel);
    const Strings lines = output();
    // Only the start of the line is compared, because the text after it comes from the underlying
    // error. The two panels log different words, which also shows which path was taken.
    const std::string expected =
        error("sources", vaultPanel ? "Failed to create bookmark: " : "Failed to create folder bookmark: ");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(expected); }),
              1)
        << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_FALSE(row(gone.string()).has_value());
}

// ---- The row ---------------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, TheNewRowKeepsThePanelsPathIsActivatedAndQueuesItsFirstFullIndex) {
  make();
  const fs::path real = makeFolder("real/Docs");
  fs::create_directory(real / ".obsidian");
  fs::create_directory_symlink(files / "real", files / "alias");
  // The same folder has two paths: alias/Docs through the link and real/Docs directly. The checks
  // below require the first to be the namespace and the second to have no row.
  const fs::path chosen = files / "alias" / "Docs";
  const std::string ns = chosen.string();
  alerts.answers = {0};
  captureOutput();
  choose(chosen);
  const Strings lines = output();

  const std::optional<SourceStore::SourceInfo> added = row(ns);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->type, "obsidian");
  EXPECT_EQ(added->displayName, "Docs");
  EXPECT_EQ(added->setId, "S");
  EXPECT_TRUE(added->isActive);
  EXPECT_FALSE(added->isInternal);
  EXPECT_FALSE(row(real.string()).has_value());
  const std::optional<platform::Bookmark::Data> bookmark =
      db.onReadQueue([&] { return db->sources().getSourceBookmark(ns); });
  ASSERT_TRUE(bookmark.has_value());
  // The bookmark too leads back to the chosen spelling. If it resolved to real/Docs, the bookmark
  // and the namespace of one source would disagree.
  EXPECT_EQ(platform::Bookmark::resolve(*bookmark).path, chosen);
  EXPECT_EQ(count(lines, info("sources", "Stored security-scoped bookmark for obsidian source: " + ns)), 1);

  // The first update must be the began phase and there must be only one of that phase, whatever
  // later phases follow it.
  ASSERT_FALSE(loads->updates.empty());
  EXPECT_EQ(beganLoads().size(), 1u);
  const SourceTimelineLoadUpdate& began = loads->updates[0];
  EXPECT_EQ(began.phase, SourceTimelineLoadUpdate::Phase::began);
  EXPECT_EQ(began.sourceId, added->id);
  EXPECT_EQ(began.sourceNamespace, ns);
  EXPECT_EQ(began.setId, "S");
  EXPECT_EQ(began.displayName, std::optional<std::string>("Docs"));

  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(ns));
  EXPECT_NE(handle(ns), nullptr);
  // The default make records index requests as a work kind followed by the namespace. Exactly one
  // full request means that activation did not queue the first index a second time.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "full " + ns), 1)
      << ::testing::PrintToString(requests);
  ASSERT_EQ(coordinator->noteSources().size(), 1u);
  EXPECT_EQ(coordinator->noteSources()[0].name, "Docs");
}

TEST_F(SourceAdditionTest, ASetSwitchDuringATypeAlertSendsTheSourceToTheSetCurrentWhenItIsWritten) {
  make();
  const fs::path vault = makeFolder("Vault");
  fs::create_directory(vault / ".obsidian");
  // The switch happens while the alert is open, after the folder was chosen. The blanks around W
  // are deliberate: the row must carry "W", so the stored id is trimmed before use.
  alerts.onPresent = [&](const Alert&) { db.defaults().setString("dataSets.currentSetId", " W "); };
  choose(vault);
  ASSERT_TRUE(row(vault.string()).has_value());
  EXPECT_EQ(row(vault.string())->setId, "W");
}

TEST_F(SourceAdditionTest, TheRowIsWrittenOnlyInTheSetReadFirstAndFailuresAreShown) {
  make();
  const std::string ns = makeFolder("Late").string();
  captureOutput();
  // The Set moves on after the registration read it and before the guarded insert runs.
  std::optional<SourceIdentity> created = SourceIdentity();
  bool finished = false;
  // Spawning and switching share one turn of the main queue, so the new Set is in place before
  // settle runs what is left of the registration. The lambda captures nothing and takes parameters
  // instead: those live in the coroutine's frame, while captures would be gone with the temporary
  // lambda. The referenced locals outlast the settle call.
  onMain([&] {
    platform::coSpawn(main.executor(),
                      [](SourcesCoordinator& c, std::string ns, std::optional<SourceIdentity>& into,
                         bool& done) -> asio::awaitable<void> {
                        auto registering =
                            c.registerSourceCreateOnly("folder", ns, "Late", std::nullopt, std::nullopt);
                        into = co_await std::move(registering);
                        done = true;
                      }(*coordinator, ns, created, finished));
    db.defaults().setString("dataSets.currentSetId", "W");
  });
  settle();
  ASSERT_TRUE(finished);
  EXPECT_EQ(created, std::nullopt);
  EXPECT_FALSE(row(ns).has_value());
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("sources", "Source registration abandoned after Set switch namespace=" + ns)),
            1);
  EXPECT_TRUE(alerts.shown.empty());

  // No current Set: nothing, silently.
  db.defaults().remove("dataSets.currentSetId");
  captureOutput();
  EXPECT_EQ(settled(coordinator->registerSourceCreateOnly("folder", ns, "Late", std::nullopt, std::nullopt)),
            std::nullopt);
  EXPECT_TRUE(output().empty());
  EXPECT_TRUE(alerts.shown.empty());

  // A throwing insert is shown under its own title; an exact namespace of another Set is a duplicate.
  db.defaults().setString("dataSets.currentSetId", "S");
  // The name of three blanks is what makes the insert fail; the namespace and the Set are fine.
  EXPECT_EQ(settled(coordinator->registerSourceCreateOnly("folder", ns, "   ", std::nullopt, std::nullopt)),
            std::nullopt);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Could not add Source");
  // In words: never the error's debug form.
  EXPECT_EQ(alerts.shown[0].message.rfind("tessaro could not save this change to your library: ", 0), 0u)
      << alerts.shown[0].message;
  EXPECT_EQ(alerts.shown[0].message.find("DBWriteError"), std::string::npos) << alerts.shown[0].message;
  EXPECT_FALSE(row(ns).has_value());
  // A disk that takes no writes says so in SQLite's words.
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  EXPECT_EQ(settled(coordinator->registerSourceCreateOnly("folder", ns, "Notes", std::nullopt, std::nullopt)),
            std::nullopt);
  // Has to happen before addRow further down, which needs to write again.
  db->stopFailingWritesForTesting();
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].message,
            "tessaro could not save this change to your library: database or disk is full");
  EXPECT_FALSE(row(ns).has_value());
  // Drops the disk alert, so that the duplicate alert below is again the second entry and the size
  // check of 2 holds.
  alerts.shown.erase(alerts.shown.begin() + 1);
  // The namespace names no folder on disk, so the match rests on the stored text alone, and it
  // counts although the types differ.
  addRow("mail", "/mail/account", true, std::nullopt, std::nullopt, "W");
  EXPECT_EQ(settled(coordinator->registerSourceCreateOnly("folder", "/mail/account", "x", std::nullopt,
                                                          std::nullopt)),
            std::nullopt);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].message, "This source already belongs to the Set “Work”.");
  // None of the failed attempts in this test may announce a load, or an observer would wait for a
  // source that has no row.
  EXPECT_TRUE(loads->updates.empty());
}

// ---- The estimate ----------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, TheEstimateCountsSupportedFilesAndNeverEntersHiddenOrPackageFolders) {
  const fs::path root = makeFolder("Tree");
  // The list mixes accepted files with ones that must drop out: hidden names, an unsupported
  // "markdown" ending, a name without an ending, and files below node_modules, .git and .obsidian.
  // Upper-case endings such as N.MD must count like lower-case ones.
  for (const char* name :
       {"a.txt", "N.MD", "S.PDF", "x.markdown", ".DS_Store", ".hidden.md", "note.md",
        "Quorvel_Tag_Exceptions.md", "sub/b.png", "sub/deeper/c.md", "node_modules/d.md",
        "sub/node_modules/e.txt", ".git/f.md", ".obsidian/a.md", "image.HEIC", "noextension"}) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << "x";
  }
  // Following this link would count sub/b.png and sub/deeper/c.md a second time. Not following it
  // adds just one, for the link's own name.
  fs::create_directory_symlink(root / "sub", root / "linked-sub.md");
  using C = SourcesCoordinator;
  // Folder: a.txt N.MD S.PDF note.md Quorvel_Tag_Exceptions.md sub/b.png sub/deeper/c.md image.HEIC and
  // the link, whose name ends in ".md" and which is not followed.
  EXPECT_EQ(C::countSupportedFilesystemItems(root, "folder", std::nullopt), 9);
  // Vault: N.MD note.md sub/deeper/c.md and the link.
  EXPECT_EQ(C::countSupportedFilesystemItems(root, "obsidian", std::nullopt), 4);
  // A type that is not read from files gives 0, whatever the folder holds.
  EXPECT_EQ(C::countSupportedFilesystemItems(root, "mail", std::nullopt), 0);
  // The limit ends the count: 9 files match, but only 3 are reported. The mixed-mode confirmation
  // relies on this to keep its walk short.
  EXPECT_EQ(C::countSupportedFilesystemItems(root, "folder", 3), 3);
  // A missing root, and below it a root that is a file, give 0 and no exception.
  EXPECT_EQ(C::countSupportedFilesystemItems(root / "missing", "folder", std::nullopt), 0);
  EXPECT_EQ(C::countSupportedFilesystemItems(root / "a.txt", "folder", std::nullopt), 0);
  // A folder chosen inside a package folder holds nothing a folder source would take.
  EXPECT_EQ(C::countSupportedFilesystemItems(root / "node_modules", "folder", std::nullopt), 0);
  // For a vault the chosen root itself may be a package folder, so d.md counts. From the tree
  // above, the same folder was not entered.
  EXPECT_EQ(C::countSupportedFilesystemItems(root / "node_modules", "obsidian", std::nullopt), 1);
}

// ---- The mixed-mode confirmation
// ---------------------------------------------------------------------------

class MixedModeTest : public SourceAdditionTest {
 protected:
  // Blanks at both ends and the characters ".", ":" and "/" test how the id is turned into keys.
  // The mode is stored under the trimmed id, and the shown marker also replaces those three
  // characters with underscores.
  static constexpr const char* kSet = " my.set:1/a ";
  MixedModeTest() {
    db.defaults().setString("dataSets.currentSetId", kSet);
    setMode("my.set:1/a", "mixed");
    make();
  }
  const std::string shownKey = "aiModeRecommendation.mixedModeThresholdWarningShown.my_set_1_a.1000";
  // The confirmation started on the main queue; the estimate waits on the utility executor until
  // the test runs it.
  struct Confirmation {
    StepOutcome<bool> outcome;
  };
  // Runs the main executor only. If a walk of the folder is needed it stays queued on utility,
  // which lets a test change the Set or its mode in between.
  void start(Confirmation& c, const fs::path& folder) {
    startOnMain(coordinator->confirmMixedModeSourceAdditionIfNeeded(folder, "folder"), c.outcome);
    manual.runUntilIdle();
  }
};

TEST_F(MixedModeTest, ASetAboutToReachItsThresholdIsWarnedOnceWithTheCappedEstimate) {
  addItems("my.set:1/a", 990);
  // Holds 50 files, far more than the 10 that fit below the threshold. A walk without a limit
  // would give a final count of 1040 instead of 1000.
  const fs::path big = makeFolder("Big", 50);
  bool markedBeforeAsked = false;
  // Reads the marker while the question is open, which shows that it is stored before the answer
  // and not after it.
  aiServices.onWarning = [&] { markedBeforeAsked = db.defaults().boolean(shownKey); };
  aiServices.addAnyway = false;
  EXPECT_FALSE(settled(coordinator->confirmMixedModeSourceAdditionIfNeeded(big, "folder")));
  // 990 items and an estimate stopped at the 10 that were left.
  ASSERT_EQ(aiServices.additionWarnings.size(), 1u);
  EXPECT_EQ(aiServices.additionWarnings[0], (AdditionAIServices::Warning{990, 1000, 1000}));
  EXPECT_TRUE(markedBeforeAsked);
  // The final number equals the threshold because the walk stopped there, so the text must say "at
  // least" and not name an exact total.
  EXPECT_NE(AIModeRecommendationPolicy::sourceAdditionWarning(990, 1000, 1000).find("at least 1,000 items"),
            std::string::npos);
  // Shown once: the next addition passes silently.
  EXPECT_TRUE(settled(coordinator->confirmMixedModeSourceAdditionIfNeeded(big, "folder")));
  EXPECT_EQ(aiServices.additionWarnings.size(), 1u);
}

TEST_F(MixedModeTest, AFolderThatStaysBelowTheThresholdPassesUnwarned) {
  addItems("my.set:1/a", 990);
  // 990 and 5 make 995, below 1000. The marker stays unset, so a later addition that does reach
  // the threshold can still warn.
  EXPECT_TRUE(settled(coordinator->confirmMixedModeSourceAdditionIfNeeded(makeFolder("Small", 5), "folder")));
  EXPECT_TRUE(aiServices.additionWarnings.empty());
  EXPECT_FALSE(db.defaults().boolean(shownKey));
}

TEST_F(MixedModeTest, ASetAlreadyAboveTheThresholdIsWarnedWithoutAnEstimate) {
  addItems("my.set:1/a", 1005);
  Confirmation c;
  start(c, makeFolder("Any", 3));
  // Finished without the utility executor: no walk was started.
  ASSERT_TRUE(c.outcome.finished);
  // True comes from the default answer of the recorder. The warning gives 1005 both as current and
  // as final count, as the 3 files in the folder were never counted.
  EXPECT_TRUE(c.outcome.take());
  ASSERT_EQ(aiServices.additionWarnings.size(), 1u);
  EXPECT_EQ(aiServices.additionWarnings[0], (AdditionAIServices::Warning{1005, 1005, 1000}));
}

TEST_F(MixedModeTest, TheEstimateRunsOffTheMainQueueAndASetSwitchMeanwhileDropsTheAddition) {
  addItems("my.set:1/a", 990);
  Confirmation c;
  start(c, makeFolder("Big", 50));
  // Still pending, because the walk waits on the utility executor. This is the gap in which the
  // Set is switched.
  EXPECT_FALSE(c.outcome.finished);
  db.defaults().setString("dataSets.currentSetId", "S");
  settle();
  ASSERT_TRUE(c.outcome.finished);
  // False drops the addition without a question: the count belonged to a Set that is no longer
  // current.
  EXPECT_FALSE(c.outcome.take());
  EXPECT_TRUE(aiServices.additionWarnings.empty());

  // Back in the mixed Set, a switch to online mode meanwhile lets the addition go ahead.
  db.defaults().setString("dataSets.currentSetId", kSet);
  Confirmation online;
  // The first attempt never got as far as the warning and so left no marker. Without the change of
  // mode below, this one would ask.
  start(online, files / "Big");
  setMode("my.set:1/a", "online");
  settle();
  EXPECT_TRUE(online.outcome.take());
  EXPECT_TRUE(aiServices.additionWarnings.empty());
}

TEST_F(MixedModeTest, OpenAISettingsLeavesNoSourceAndAMixedSetIsNeverMetered) {
  // 995 items leave room for 5, so the folder of 20 reaches the threshold. Its 20 files are also
  // more than the meter's limit of ten, so the empty registrations at the end are due to the mode
  // and not to the size.
  addItems("my.set:1/a", 995);
  aiServices.addAnyway = false;
  const fs::path big = makeFolder("Big", 20);
  choose(big);
  EXPECT_EQ(aiServices.additionWarnings.size(), 1u);
  EXPECT_FALSE(row(big.string()).has_value());
  // Once shown, the same folder is added without asking, and the meter never hears of it.
  choose(big);
  EXPECT_EQ(aiServices.additionWarnings.size(), 1u);
  ASSERT_TRUE(row(big.string()).has_value());
  EXPECT_TRUE(additionMeter.registrations.empty());
}

TEST_F(SourceAdditionTest, AnOnlineSetIsNeverAskedToSwitch) {
  make();
  // One more item would reach the threshold and the folder has 50, so in a mixed Set this would
  // warn. The test stores no mode for S.
  addItems("S", 999);
  EXPECT_TRUE(settled(coordinator->confirmMixedModeSourceAdditionIfNeeded(makeFolder("Big", 50), "folder")));
  EXPECT_TRUE(aiServices.additionWarnings.empty());
}

// ---- The cost meter --------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, ANewSourceOfMoreThanTenSupportedFilesIsMetered) {
  make();
  const fs::path ten = makeFolder("Ten", 10);
  // An eleventh file with an unsupported ending. If it counted, the folder would pass the limit;
  // with 10 supported files it stays just within it.
  std::ofstream(ten / "skipped.markdown") << "x";
  choose(ten);
  ASSERT_TRUE(row(ten.string()).has_value());
  EXPECT_TRUE(additionMeter.registrations.empty());

  // Eleven is the smallest number that is metered, and the upper-case ending shows that the count
  // ignores case.
  const fs::path eleven = makeFolder("Eleven", 11, "MD");
  choose(eleven);
  const std::optional<SourceStore::SourceInfo> added = row(eleven.string());
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(additionMeter.registrations.size(), 1u);
  const OnlineSourceCostWarningRegistration& registration = additionMeter.registrations[0];
  EXPECT_EQ(registration.sourceId, added->id);
  // The folder of ten was announced first, so index 1 is this one. Its generation must match the
  // one in the registration, which ties the meter entry to this very life of the source.
  ASSERT_EQ(beganLoads().size(), 2u);
  EXPECT_EQ(beganLoads()[1].sourceNamespace, eleven.string());
  EXPECT_EQ(registration.sourceLifecycleGeneration, beganLoads()[1].sourceLifecycleGeneration);
  EXPECT_EQ(registration.setId, "S");
  EXPECT_EQ(registration.sourceNamespace, eleven.string());
  EXPECT_EQ(registration.displayName, "Eleven");
  EXPECT_EQ(registration.sourceType, "folder");
  EXPECT_EQ(registration.totalItemCount, 11);
  EXPECT_EQ(registration.thresholdUSD, 5.0);
  EXPECT_EQ(registration.registeredAt, clock.wallNow());
}

TEST_F(SourceAdditionTest, ASourceWithoutAPipelineTokenIsNotMetered) {
  make();
  // The 12 files are enough to be metered and no row is ever added, so only the missing source id
  // can stop the registration.
  const fs::path big = makeFolder("Unregistered", 12);
  captureOutput();
  // The wrapper returns a bool to give settled a value to take. The folder is passed by value and
  // so stays alive in the coroutine's frame while the inner step runs.
  settled([](SourcesCoordinator& c, fs::path folder) -> asio::awaitable<bool> {
    auto registering =
        c.registerOnlineSourceCostWarningIfNeeded(folder, "folder", folder.string(), "Unregistered");
    co_await std::move(registering);
    co_return true;
  }(*coordinator, big));
  EXPECT_EQ(
      count(output(), warning("sources",
                              "Online source cost warning skipped: source id not found for " + big.string())),
      1);
  EXPECT_TRUE(additionMeter.registrations.empty());
}

// ---- End to end ------------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, AFolderOfTwelveFilesBecomesAnActiveSourceWhoseFirstSessionStoresThem) {
  // With catch-ups not recorded, the index run does its real work and the files end up as items in
  // the store.
  make(/*recordingCatchUps=*/false);
  const fs::path folder = makeFolder("Twelve");
  for (int i = 0; i < 12; ++i) std::ofstream(folder / ("note" + std::to_string(i) + ".md")) << "Note " << i;
  choose(folder);
  // Counts the items of S anew at each call, so it serves both as the condition of the wait and as
  // the final check.
  auto stored = [&] {
    return db.onReadQueue([&] { return db->sources().countNonDeletedNonInternalItems("S"); });
  };
  // settle would not be enough here, because pauses end only when the test moves the clock. Each
  // check therefore runs utility and advances 200 ms. Twelve stored items alone do not end the
  // wait: the session must have closed as well.
  runUntilFinished(
      [&] {
        // The turns of the run pause on the clock.
        utility.runUntilIdle();
        clock.advance(std::chrono::milliseconds(200));
        return stored() == 12 && !coordinator->isIndexing();
      },
      "the first index session");
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(folder.string()));
  EXPECT_EQ(stored(), 12);
}

// ---- Mail accounts ---------------------------------------------------------------------------------------

TEST_F(SourceAdditionTest, MailAccountsAreDiscoveredBelowTheHomeFolder) {
  make();
  // Without a Mail folder below the home folder the result is an empty list, not an error.
  EXPECT_TRUE(coordinator->discoverMailAccounts().empty());
  const std::string guid = "11111111-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
  // The account folder is left empty, so the candidate gets the plain name "Mail account". Its
  // identifier keeps the version folder in front of the account folder's name.
  fs::create_directories(files / "home" / "Library" / "Mail" / "V10" / guid);
  EXPECT_EQ(coordinator->discoverMailAccounts(),
            (std::vector<MailAccountCandidate>{{"V10/" + guid, "Mail account"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
