// The original preview bound to the program's parts over a real database file and real files: a
// folder item's Markdown file read through the coordinator's lookup and copied, and "Show file in
// folder" checked by the program's item opener before the file manager is asked; the
// coordinator's lookup always gives a file.
#include "app/composition/OriginalPreviewServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analytics/AnalyticsService.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/deeplinks/AppItemOpening.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/items/ItemStore.h"
#include "database/sources/PublicDemoManager.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLauncher.h"
#include "support/RecordingLauncher.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Model = OriginalPreviewModel;

using NoLaunches = testing_support::RecordingLauncher;

// Drops each alert together with its choice handler, so the tests in this fixture cannot see one
// being shown.
struct NoAlerts : AlertPresenter {
  void present(const Alert&, ChoiceHandler) override {}
};

// Overrides nothing, so reports go to whatever the base class does with them.
struct QuietAnalytics : AnalyticsService {};

class OriginalPreviewServicesTest : public ::testing::Test {
 protected:
  // Everything is built over one manual executor, so nothing moves until a test runs it. The
  // source's folder is the temporary folder, and the item opener later compares paths with it.
  OriginalPreviewServicesTest()
      : mainQueue(executor),
        clock(executor),
        db(options()),
        demo(db.db()),
        opener(db.db(), demo, alerts, launcher, mainQueue),
        links(analytics, launcher, executor.executor()),
        opening(opener, links) {
    executor.runUntilIdle();
    const std::string config = "{\"path\":\"" + folder.path().string() + "\"}";
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace, config, is_active) VALUES (1, 'folder', '" +
              folder.path().string() + "', '" + config + "', 1);",
          "test.sources");
    });
    // The parts are given pointers to members of this fixture, which therefore have to outlive the
    // model built from them.
    OriginalPreviewProgramParts parts{coordinator, db.db(), mainQueue, clock, center, &opening, &pasteboard};
    // Records the file and answers that the file manager showed it, so no real one is started. A
    // path in the list means the request got past the check.
    parts.revealFile = [this](const fs::path& file) {
      revealed.push_back(file);
      return platform::FileRevealer::Result{platform::FileRevealer::Outcome::shownByFileManager,
                                            std::nullopt};
    };
    // Files are read, and the file manager asked, on the test's executor.
    parts.fileExecutor = executor.executor();
    // Comes last because the services are made from the parts as they stand here; the replaced
    // functions have to be set before.
    model = std::make_unique<Model>(originalPreviewModelServices(parts));
  }
  // The model goes first and the executor is drained afterwards, so work still queued for it ends
  // while the database and the other members exist.
  ~OriginalPreviewServicesTest() override {
    model.reset();
    executor.runUntilIdle();
  }

  SourcesDatabase::Options options() {
    SourcesDatabase::Options value;
    value.mainQueue = &mainQueue;
    value.queueExecutor = &executor;
    return value;
  }

  // The stored content differs from the file's bytes: for "notes.md" it is "stored notes.md". A
  // preview that showed the database text instead of the file would be noticed.
  std::int64_t addFile(const std::string& name, const std::string& bytes) {
    platform::writeFileAtomically(folder.path() / name, bytes);
    Item item;
    item.sourceId = 1;
    item.itemId = name;
    item.displayName = name;
    item.content = "stored " + name;
    item.metadata = nlohmann::json{{"filepath", (folder.path() / name).string()}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }

  // Loads without a delay and checks that the item really became the current one; if not, the
  // placeholder text is printed as the reason. The check ends only this helper, not the test that
  // called it.
  void show(std::int64_t itemId) {
    model->show(itemId, Model::LoadPolicy::immediate);
    executor.runUntilIdle();
    ASSERT_EQ(model->currentItemId(), itemId) << model->presentation().placeholderText;
  }

  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  platform::ManualClock clock;
  testing_support::TempDir folder;
  testing_support::TestDatabase db;
  PublicDemoManager demo;
  NoAlerts alerts;
  NoLaunches launcher;
  QuietAnalytics analytics;
  ItemOpener opener;
  ExternalLinkOpener links;
  AppItemOpening opening;
  testing_support::FakeSourcesCoordinator coordinator;
  platform::NotificationCenter center;
  InMemoryPasteboard pasteboard;
  std::vector<fs::path> revealed;
  std::unique_ptr<Model> model;
};

TEST_F(OriginalPreviewServicesTest, CoordinatorLookupAlwaysGivesAFile) {
  // The outer optional tells that the lookup finished, the inner one what it found.
  std::optional<std::optional<SecuredFileURL>> answer;
  auto lookup = originalPreviewSecuredURLForFile(coordinator);
  // The lookup and the result are passed as parameters because the lambda is a temporary and gone
  // before the coroutine runs; the coroutine's frame keeps its parameters.
  platform::coSpawn(
      executor.executor(),
      [](decltype(lookup) find, std::optional<std::optional<SecuredFileURL>>& out) -> asio::awaitable<void> {
        out = co_await find("/elsewhere/a.md");
      }(lookup, answer));
  executor.runUntilIdle();
  ASSERT_TRUE(answer);
  // The path lies outside the source's folder and was never created, yet it comes back unchanged:
  // this lookup checks neither. The second member stays empty.
  EXPECT_EQ(*answer, (SecuredFileURL{"/elsewhere/a.md", std::nullopt}));
}

TEST_F(OriginalPreviewServicesTest, FilesAreReadThroughTheProgramsParts) {
  // The file opens with a front matter block and a blank line. Both are left out of the shown
  // text, so only "# H" remains.
  const std::int64_t note = addFile("notes.md", "---\ntitle: x\n---\n\n# H");
  show(note);
  // Gives null if the content is of another kind, so the next check fails before the text is read.
  const auto* markdown = std::get_if<OriginalMarkdownContent>(&*model->shownContent());
  ASSERT_NE(markdown, nullptr);
  EXPECT_EQ(markdown->text, "# H");
  // The base is the folder that holds the file, not the file's own path.
  EXPECT_EQ(markdown->baseURL, folder.path());

  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::copyText);
  // What is copied is the shown text, again without the front matter, and not the raw bytes of the
  // file.
  EXPECT_EQ(pasteboard.string(), "# H");
}

TEST_F(OriginalPreviewServicesTest, ShowFileInFolderOnlyForFilesOfTheItemsSource) {
  const std::int64_t note = addFile("notes.md", "# N");
  show(note);
  // Stays empty until the callback runs, so a menu that never came is told apart from one without
  // entries.
  std::optional<std::vector<OriginalPreviewMenuEntry>> menu;
  model->handleOpenButton(
      [&menu](std::vector<OriginalPreviewMenuEntry> entries) { menu = std::move(entries); });
  executor.runUntilIdle();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 2u);
  // The last of the two entries is the one that shows the file in its folder.
  model->performMenuAction(menu->back());
  executor.runUntilIdle();
  EXPECT_EQ(revealed, (std::vector<fs::path>{folder.path() / "notes.md"}));

  // Asks directly with a path outside the source's folder. The list keeps its one earlier entry,
  // so the request was stopped before the file manager was asked.
  model->showFileInFolderFromMenu("/etc/passwd");
  executor.runUntilIdle();
  EXPECT_EQ(revealed.size(), 1u);
  // Showing a file goes through the reveal function alone, so the launcher is not used for the
  // allowed file or the refused one.
  EXPECT_TRUE(launcher.launched.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
