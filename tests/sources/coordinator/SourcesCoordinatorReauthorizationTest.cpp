/*
 * Checks how the coordinator finds the folder that grants access to a file, and how it restores
 * access to a source through a folder panel. The panel and the alerts are scripted: a test sets
 * the picker's answer, runs the request to its end, then inspects the recorded requests and
 * alerts. What was stored is read back from the database, and a per-namespace convergence token
 * shows whether the source was brought up to date afterwards. Folders are real directories under
 * the test's file root, so renames and path comparisons work on actual paths.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "platform/Bookmark.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing_support::ScriptedAlerts;
using testing_support::ScriptedFolderPicker;

// Adds a scripted picker and scripted alerts to the watcher world and builds the coordinator
// around them.
class ReauthorizationTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  ReauthorizationTest() {
    // This runs in the constructor body, when picker and alerts are already constructed, so their
    // addresses can go into the options.
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      o.alertPresenter = &alerts;
      o.folderPicker = &picker;
    });
  }

  // A source row named as its folder, which exists on disk.
  SourceStore::SourceInfo addSourceFolder(const std::string& name, const std::string& type = "folder",
                                          bool active = true) {
    const fs::path folder = files / name;
    fs::create_directories(folder);
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = folder.string();
    request.setId = "S";
    request.displayName = name;
    request.isActive = active;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    // Reads the row back so that the result carries its database id, which the stale-row test
    // needs. The dereference relies on the registration having succeeded.
    return *db.onReadQueue([&] { return db->sources().getSourceInfo(folder.string()); });
  }
  std::optional<platform::Bookmark::Data> storedBookmark(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceBookmark(sourceNamespace); });
  }
  // A namespace without an entry counts as 0, so a test can tell a source that was not converged
  // from one that was, without checking for the key.
  std::int64_t convergenceToken(const std::string& sourceNamespace) const {
    const auto& tokens = coordinator->sourceConvergenceTokens();
    const auto it = tokens.find(sourceNamespace);
    return it == tokens.end() ? 0 : it->second;
  }

  SecuredFileURL secured(const std::string& filepath) {
    return run(coordinator->securedURLForFile(filepath));
  }
  // Returns once the panel's answer and the stored part have run.
  void reauthorize(SourceStore::SourceInfo source) {
    // The panel's answer may be handled after this call has returned, so the queues are drained as
    // well before a test looks at the results.
    run(coordinator->reauthorizeFilesystemSource(std::move(source)));
    manual.runUntilIdle();
  }

  ScriptedFolderPicker picker;
  ScriptedAlerts alerts;
};

TEST_F(ReauthorizationTest, AFileWithoutAnItemRowBelongsToTheLongestActiveFolderHoldingIt) {
  const std::string data = addBookmarkedFolder("data");
  const std::string inner = addBookmarkedFolder("data/inner");
  activate({data, inner});

  // Both folders contain this file; the inner one wins because its path is longer.
  const SecuredFileURL found = secured(inner + "/a/x.md");
  EXPECT_EQ(found.url, fs::path(inner) / "a/x.md");
  EXPECT_EQ(found.accessURL, fs::path(inner));
  // The lookup has started access to the folder it returns, and the caller has to end it, as the
  // next line does. A result without an accessURL, like the sibling's below, leaves nothing to
  // stop.
  EXPECT_EQ(platform::Bookmark::accessCount(inner), 1);
  platform::Bookmark::stopAccessing(inner);

  // A sibling whose name only begins the same is no part of "data".
  const std::string sibling = (files / "data2" / "x.md").string();
  EXPECT_EQ(secured(sibling), (SecuredFileURL{sibling, std::nullopt}));
  EXPECT_EQ(secured(data + "/b.md"), (SecuredFileURL{fs::path(data) / "b.md", fs::path(data)}));
  platform::Bookmark::stopAccessing(data);
}

TEST_F(ReauthorizationTest, AFileWithAnItemRowFollowsItsRenamedFolder) {
  const std::string old = addBookmarkedFolder("Old");
  const SourceStore::SourceInfo row = *db.onReadQueue([&] { return db->sources().getSourceInfo(old); });
  Item item;
  item.sourceId = row.id;
  item.itemId = "n";
  item.title = "n";
  item.metadata = nlohmann::json{{"filepath", old + "/sub/n.md"}};
  db.onWriteQueue([&] { (void)db->items().upsertItemThrowing(item, "test.insert"); });
  const fs::path renamed = files / "New";
  // The item's metadata and the source's namespace still hold the old path after this; only the
  // folder on disk has moved.
  fs::rename(old, renamed);

  // Not active, yet found through its item.
  const SecuredFileURL found = secured(old + "/sub/n.md");
  // The part below the source folder, sub/n.md, is kept and placed under the folder's new
  // location.
  EXPECT_EQ(found.url, renamed / "sub/n.md");
  EXPECT_EQ(found.accessURL, renamed);
  platform::Bookmark::stopAccessing(renamed);
  // The row is still found under the old path: the lookup refreshed its display name and left its
  // namespace alone.
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getSourceInfo(old); })->displayName, "New");
}

TEST_F(ReauthorizationTest, ADemoSourceIsOnlyExplained) {
  // Built by hand and not stored. Its namespace is a synthetic identifier, not a path, so there is
  // no folder to ask for and the panel must stay closed.
  SourceStore::SourceInfo demo{7, "folder", "public-demo-folder:1", "Demo Notes", "demo", true, false};
  captureOutput();
  reauthorize(demo);
  const Strings lines = output();
  EXPECT_TRUE(picker.requests.empty());
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::informational);
  EXPECT_EQ(alerts.shown[0].title, "Reauthorization not required");
  EXPECT_EQ(alerts.shown[0].message,
            "Demo Notes is a bundled Demo source and does not map to a real filesystem location.\n"
            "To refresh Demo content, remove and re-add the Demo set.");
  EXPECT_EQ(count(lines, info("sources",
                              "Skipping reauthorization for synthetic bundled demo source "
                              "public-demo-folder:1")),
            1);
}

TEST_F(ReauthorizationTest, ThePanelAsksForTheStoredFolderAndAnotherOneIsRefused) {
  const SourceStore::SourceInfo notes = addSourceFolder("Notes");
  const std::string expected = notes.sourceNamespace;
  // Differs from the stored folder Notes only in the case of its first letter, which is enough for
  // a refusal: the comparison is case-sensitive.
  picker.answer = files / "notes";
  reauthorize(notes);

  ASSERT_EQ(picker.requests.size(), 1u);
  const FolderPickerRequest& request = picker.requests[0];
  EXPECT_EQ(request.title, "Reauthorize Notes");
  EXPECT_EQ(request.message, "tessaro needs permission to access \"" + expected +
                                 "\". Please confirm the folder to restore access.");
  EXPECT_EQ(request.prompt, "Authorize");
  EXPECT_FALSE(request.canCreateDirectories);
  // The panel opens in the parent directory with the folder's name filled in, so the user can
  // confirm the folder itself.
  EXPECT_EQ(request.startFolder, files.path());
  EXPECT_EQ(request.nameFieldValue, "Notes");

  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Choose the original folder");
  EXPECT_EQ(alerts.shown[0].message, "The selected location \"" + (files / "notes").string() +
                                         "\" does not match the stored source path \"" + expected +
                                         "\".\nPlease pick the original folder to restore access.");
  // A refused folder leaves no trace: no bookmark is stored and no convergence begins.
  EXPECT_EQ(storedBookmark(expected), std::nullopt);
  EXPECT_EQ(convergenceToken(expected), 0);

  // Cancelled: nothing at all.
  picker.answer.reset();
  reauthorize(notes);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(storedBookmark(expected), std::nullopt);
}

TEST_F(ReauthorizationTest, TheOriginalFolderGetsANewBookmarkAndTheSourceConverges) {
  const SourceStore::SourceInfo notes = addSourceFolder("Notes");
  const std::string ns = notes.sourceNamespace;
  activate({ns});
  // The watcher has to run beforehand, or the stop message expected below could not appear.
  ASSERT_EQ(start(ns), Result::started);
  const std::int64_t before = convergenceToken(ns);
  // The trailing slash checks that the picked path is normalised before it is compared with the
  // stored one.
  picker.answer = fs::path(ns + "/");

  captureOutput();
  reauthorize(notes);
  const Strings lines = output();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(storedBookmark(ns), platform::Bookmark::create(ns));
  const auto row = db.onReadQueue([&] { return db->sources().getSourceInfo(ns); });
  EXPECT_EQ(row->displayName, "Notes");
  // Activation and start may already have moved the token, so the test compares with the value
  // taken before and expects exactly one more.
  EXPECT_EQ(convergenceToken(ns), before + 1);
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + ns), 1);
  EXPECT_EQ(count(lines, info("sources", "Reauthorized source Notes at " + ns)), 1);
  // The convergence started the watcher again.
  EXPECT_NE(handle(ns), nullptr);
}

TEST_F(ReauthorizationTest, ARowThatNoLongerMatchesIsLeftAloneAndNotConverged) {
  SourceStore::SourceInfo notes = addSourceFolder("Notes");
  // Only the copy in memory changes; the stored row stays in set S. The picked folder matches, so
  // it is the mismatch with the row that stops the bookmark from being written.
  notes.setId = "Elsewhere";
  picker.answer = fs::path(notes.sourceNamespace);
  captureOutput();
  reauthorize(notes);
  EXPECT_EQ(count(output(), info("sources", "Ignored stale source reauthorization sourceId=" +
                                                std::to_string(notes.id))),
            1);
  EXPECT_EQ(storedBookmark(notes.sourceNamespace), std::nullopt);
  EXPECT_EQ(convergenceToken(notes.sourceNamespace), 0);
}

TEST_F(ReauthorizationTest, AMailRowWritesNothingButStillConverges) {
  // The folder exists and the picked path matches, so the request gets past the panel and the
  // source type alone decides what is stored.
  const SourceStore::SourceInfo mailbox = addSourceFolder("Mailbox", "mail", /*active=*/false);
  picker.answer = fs::path(mailbox.sourceNamespace);
  captureOutput();
  reauthorize(mailbox);
  const Strings lines = output();
  EXPECT_EQ(count(lines, error("sources", "Unsupported source type for filesystem reauthorization: mail")),
            1);
  // The type error stops the bookmark but not the rest: the success line is still logged and the
  // token goes from 0 to 1.
  EXPECT_EQ(count(lines, info("sources", "Reauthorized source Mailbox at " + mailbox.sourceNamespace)), 1);
  EXPECT_EQ(storedBookmark(mailbox.sourceNamespace), std::nullopt);
  EXPECT_EQ(convergenceToken(mailbox.sourceNamespace), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
