// The preview's copy and open actions over a model on virtual time: what the copy button copies
// for the shown content, the open button that shows its menu only for a file inside the item's
// source folder (else opens the item at once), nothing while stale, and the reveal that asks the
// file manager for the secured file and gives the folder access back exactly once.
#include "ui/preview/OriginalPreviewModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/Url.h"
#include "core/shell/Pasteboard.h"
#include "platform/Clock.h"
#include "support/DesktopOpenTexts.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "ui/ItemOpening.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = OriginalPreviewModel;
using Entries = std::vector<OriginalPreviewMenuEntry>;
namespace fs = std::filesystem;

// Files below "/notes/" belong to their item's source; the check takes a virtual millisecond.
class FakeOpening final : public ItemOpening {
 public:
  explicit FakeOpening(platform::Clock& clock) : clock_(clock) {}
  void openItem(std::int64_t itemId) override { opened.push_back(itemId); }
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
  asio::awaitable<std::optional<std::string>> fileInsideItemSource(std::int64_t itemId,
                                                                   std::string path) override {
    checked.push_back({itemId, path});
    // Keeps the caller waiting until the test advances the clock by 1 ms, which leaves room to
    // change the item or destroy the model in between.
    co_await clock_.sleep(1ms);
    if (!path.starts_with("/notes/")) co_return std::nullopt;
    // Gives back the normalized path, so "/notes/sub/../b.md" becomes "/notes/b.md" and callers
    // can be seen to use the answer rather than the path they sent.
    co_return fs::path(path).lexically_normal().string();
  }
  std::vector<std::int64_t> opened;
  std::vector<std::pair<std::int64_t, std::string>> checked;

 private:
  platform::Clock& clock_;
};

// Holds the model and all it talks to on a manual executor and a virtual clock: nothing queued
// runs until a test advances the time and calls runUntilIdle(). A test registers items with add(),
// shows one with showItem(), then presses a button and reads the effects from pasteboard, opening,
// revealed and alerts.
class OriginalPreviewActionsTest : public ::testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  OriginalPreviewActionsTest() {
    OriginalPreviewActionServices actions;
    actions.pasteboard = &pasteboard;
    actions.opening = &opening;
    actions.securedURLForFile = [this](std::string path) -> asio::awaitable<std::optional<SecuredFileURL>> {
      // No secured file means no access was opened, so the counter stays and stopAccessing must
      // not be called for it.
      if (!securesFiles) co_return std::nullopt;
      ++accessesOpened;
      // "/notes/a.md" becomes "/secured/notes/a.md", while the folder whose access is to be
      // stopped is "/secured/notes", the one stopAccessing expects.
      co_return SecuredFileURL{"/secured" + path, fs::path("/secured/notes")};
    };
    actions.stopAccessing = [this](const fs::path& folder) {
      EXPECT_EQ(folder, "/secured/notes");
      ++accessesStopped;
    };
    actions.revealFile = [this](const fs::path& file) {
      // Asked off the main queue, while the access is still open.
      EXPECT_FALSE(main.isCurrent());
      // With secured files exactly one access is open now: on the first reveal 0 stopped equals 1
      // opened minus 1. Without them nothing may be open: after that reveal, 1 equals 1.
      EXPECT_EQ(accessesStopped, accessesOpened - (securesFiles ? 1 : 0));
      revealed.push_back(file);
      return revealResult;
    };
    // The reveal runs on the manual executor outside the main queue, so it too waits for
    // runUntilIdle().
    actions.revealExecutor = manual.executor();
    actions.alerts = &alerts;
    onMain([&] {
      model = std::make_unique<Model>(Model::Services{
          main,
          clock,
          [this](std::int64_t itemId) -> asio::awaitable<std::optional<OriginalItemDescriptor>> {
            // Looks with count() first, because operator[] alone would add a zero delay for an
            // item without one. The usual 10 ms is just what showItem() advances.
            co_await clock.sleep(delays.count(itemId) ? delays[itemId] : 10ms);
            // at() throws for an item that was never added, instead of showing an empty one.
            co_return descriptors.at(itemId);
          },
          [this](OriginalItemDescriptor d) -> asio::awaitable<OriginalLoadedContent> {
            // The function is called on every load, so showing an item again makes its content
            // anew.
            co_return contents.at(d.itemId)();
          },
          center,
          [](std::int64_t) -> asio::awaitable<std::string> { co_return std::string(); },
          {},
          OriginalPreviewModel::PresentationMode::standard,
          actions});
    });
  }
  ~OriginalPreviewActionsTest() override {
    // The model goes first and on the main queue; then the work it left behind is run out while
    // the fakes it uses still exist.
    onMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // A null revealPath stands for an item without a file. Adding the same id again replaces the
  // item.
  void add(std::int64_t id, std::string stored, std::optional<std::string> revealPath,
           std::function<OriginalLoadedContent()> content) {
    OriginalItemDescriptor d;
    d.itemId = id;
    d.content = std::move(stored);
    d.finderRevealFilePath = std::move(revealPath);
    descriptors[id] = d;
    contents[id] = std::move(content);
  }

  void showItem(std::int64_t id) {
    onMain([&] { model->show(id, Model::LoadPolicy::immediate); });
    clock.advance(10ms);
    manual.runUntilIdle();
    // Fails for an item with a delay above 10 ms. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(model->currentItemId(), id);
  }

  // The open button's outcome: the menu it popped up, if any.
  std::optional<Entries> pressOpen() {
    std::optional<Entries> menu;
    // The callback writes to a local by reference, so it has to come before this method returns;
    // advancing by the 1 ms of the source check sees to that. An empty result means that no menu
    // came up, and opening.opened tells whether the item was opened instead.
    onMain([&] { model->handleOpenButton([&menu](Entries entries) { menu = std::move(entries); }); });
    clock.advance(1ms);
    manual.runUntilIdle();
    return menu;
  }

  InMemoryPasteboard pasteboard;
  FakeOpening opening{clock};
  platform::NotificationCenter center;
  std::unique_ptr<Model> model;
  std::map<std::int64_t, OriginalItemDescriptor> descriptors;
  std::map<std::int64_t, std::function<OriginalLoadedContent()>> contents;
  // Items not listed here take 10 ms.
  std::map<std::int64_t, std::chrono::milliseconds> delays;
  // Set to false, it makes securedURLForFile find nothing, and the reveal works with the plain
  // path.
  bool securesFiles = true;
  int accessesOpened = 0;
  int accessesStopped = 0;
  std::vector<fs::path> revealed;
  platform::FileRevealer::Result revealResult{platform::FileRevealer::Outcome::shownByFileManager,
                                              std::nullopt};
  testing_support::HeldAlerts alerts;
};

// An image with both its bytes, which the copy action puts on the pasteboard, and a file path.
OriginalLoadedContent image() { return OriginalImageContent{"PNGBYTES", fs::path("/notes/a.png")}; }

TEST_F(OriginalPreviewActionsTest, CopyButtonByShownContent) {
  // A stored text of white space only counts as no text, so item 1 has just its image to copy.
  add(1, "  \n", std::nullopt, image);
  // Text and image together leave a choice, so the button asks for the menu instead of copying.
  add(2, "a caption", std::nullopt, image);
  add(3, "stored page text", std::nullopt, [] {
    return OriginalLoadedContent{OriginalHtmlContent{fs::path("/notes/p.html"), "<p>page</p>", {}}};
  });

  // Nothing shown: nothing copies.
  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::none);

  showItem(1);
  // No menu is needed with a single thing to copy: the call itself fills the pasteboard.
  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::copyOriginal);
  EXPECT_EQ(pasteboard.dataType(), "image");
  EXPECT_EQ(pasteboard.data(), "PNGBYTES");

  showItem(2);
  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::showMenu);
  EXPECT_EQ(model->copyMenuEntries(),
            (Entries{{"Copy text content", OriginalPreviewMenuAction::copyTextContent, true, std::nullopt},
                     {"Copy original", OriginalPreviewMenuAction::copyOriginal, true, std::nullopt}}));
  // The first entry is the text one, so the caption is copied and not the image.
  model->performMenuAction(model->copyMenuEntries().front());
  EXPECT_EQ(pasteboard.string(), "a caption");

  showItem(3);
  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::copyText);
  // What is copied is the item's stored text, not the markup "<p>page</p>" of the loaded page.
  EXPECT_EQ(pasteboard.string(), "stored page text");
}

TEST_F(OriginalPreviewActionsTest, OpenButtonShowsTheMenuOnlyForAFileOfTheItemsSource) {
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  add(2, "x", std::nullopt, [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  // This item has a path too, but outside "/notes/", so the source check answers with nothing.
  add(3, "x", "/etc/passwd", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });

  showItem(1);
  EXPECT_EQ(
      pressOpen(),
      (Entries{{"Open in default app", OriginalPreviewMenuAction::openInDefaultApp, true, std::nullopt},
               {"Show file in folder", OriginalPreviewMenuAction::showFileInFolder, true, "/notes/a.md"}}));
  // Showing the menu must not open the item as well; only the chosen entry does.
  EXPECT_TRUE(opening.opened.empty());
  onMain([&] {
    // An entry without a path is enough here, since the item is opened by its id.
    model->performMenuAction({"Open in default app", OriginalPreviewMenuAction::openInDefaultApp});
  });
  EXPECT_EQ(opening.opened, (std::vector<std::int64_t>{1}));

  // Without a file path, or with one outside the item's source, the item opens at once.
  showItem(2);
  EXPECT_EQ(pressOpen(), std::nullopt);
  showItem(3);
  EXPECT_EQ(pressOpen(), std::nullopt);
  // Item 1 came from the menu entry, items 2 and 3 from the button itself, each opened once.
  EXPECT_EQ(opening.opened, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(OriginalPreviewActionsTest, AnOpenPressAnsweredAfterTheItemChangedDoesNothing) {
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  add(2, "y", std::nullopt, [] { return OriginalLoadedContent{OriginalPlainTextContent{"y"}}; });
  showItem(1);
  std::optional<Entries> menu;
  onMain([&] {
    // Press and change of item happen in one turn of the main queue, so the source check is still
    // waiting for its 1 ms when item 2 takes over.
    model->handleOpenButton([&menu](Entries entries) { menu = std::move(entries); });
    model->show(2, Model::LoadPolicy::immediate);
  });
  // Enough for both: the check for item 1 answers at 1 ms, item 2 is loaded at 10 ms. The late
  // answer must neither show a menu nor open either item.
  clock.advance(10ms);
  manual.runUntilIdle();
  EXPECT_EQ(model->currentItemId(), 2);
  EXPECT_EQ(menu, std::nullopt);
  EXPECT_TRUE(opening.opened.empty());
}

TEST_F(OriginalPreviewActionsTest, NoActionWhileStale) {
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"text"}}; });
  add(2, "y", std::nullopt, [] { return OriginalLoadedContent{OriginalPlainTextContent{"y"}}; });
  showItem(1);
  // Item 2 is still loading after 200 ms, so item 1's content stays on screen under the stale
  // overlay.
  delays[2] = 500ms;
  onMain([&] { model->show(2, Model::LoadPolicy::immediate); });
  clock.advance(200ms);
  manual.runUntilIdle();
  // Without the overlay the checks below would test nothing, so the test stops here if it is
  // missing.
  ASSERT_TRUE(model->isStaleOverlayEngaged());
  EXPECT_EQ(model->handleCopyButton(), OriginalCopyButtonAction::none);
  // pressOpen() moves the clock to 201 ms, still short of the 500 ms, so the content is stale
  // throughout.
  EXPECT_EQ(pressOpen(), std::nullopt);
  onMain([&] {
    model->performMenuAction({"Copy text content", OriginalPreviewMenuAction::copyTextContent});
  });
  EXPECT_TRUE(opening.opened.empty());
  // The menu action is refused as well, not just the buttons: an entry from a menu opened earlier
  // must not copy stale text.
  EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST_F(OriginalPreviewActionsTest, RevealAsksTheFileManagerForTheSecuredFileAndStopsTheAccessOnce) {
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  showItem(1);
  // With no path given, the item's own "/notes/a.md" is used.
  onMain([&] { model->showFileInFolderFromMenu(std::nullopt); });
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(revealed, (std::vector<fs::path>{"/secured/notes/a.md"}));
  EXPECT_EQ(accessesOpened, 1);
  EXPECT_EQ(accessesStopped, 1);

  // Unsecured: the path as it is, no access to stop.
  securesFiles = false;
  onMain([&] { model->showFileInFolderFromMenu("/notes/sub/../b.md"); });
  clock.advance(1ms);
  manual.runUntilIdle();
  // The second path comes without "/secured" and in the normalized form the source check returned.
  EXPECT_EQ(revealed, (std::vector<fs::path>{"/secured/notes/a.md", "/notes/b.md"}));

  // A path outside the item's source is never shown, whatever the menu entry carried.
  onMain([&] { model->showFileInFolderFromMenu("/etc/passwd"); });
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(revealed.size(), 2u);
  // Still the one stop from the first reveal: neither the unsecured file nor the refused path had
  // an access to give back.
  EXPECT_EQ(accessesStopped, 1);
}

// No file manager answered and xdg-open did not open the folder (where no application opens
// folders it ends with status 3): the user is told, with what was tried. A folder xdg-open opened
// is not.
TEST_F(OriginalPreviewActionsTest, AFileNeitherTheFileManagerNorXdgOpenShowedIsTold) {
  // Keeps the plain path, so the alerts name "/notes" and not "/secured/notes".
  securesFiles = false;
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  showItem(1);
  // The folder was opened, so the user sees something and no alert is due.
  revealResult = {platform::FileRevealer::Outcome::folderOpened, platform::LaunchOutcome::exitedWith(0)};
  onMain([&] { model->showFileInFolderFromMenu(std::nullopt); });
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_TRUE(alerts.shown.empty());

  revealResult = {platform::FileRevealer::Outcome::failed, platform::LaunchOutcome::exitedWith(3)};
  onMain([&] { model->showFileInFolderFromMenu(std::nullopt); });
  clock.advance(1ms);
  manual.runUntilIdle();
  // Both attempts reached the revealer, so the single alert belongs to the second one.
  EXPECT_EQ(revealed.size(), 2u);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Could not show the file in its folder");
  EXPECT_EQ(alerts.shown[0].message, testing_support::noApplicationOpensText("/notes"));

  // xdg-open found nothing there: the folder is gone, and the alert says so.
  revealResult = {platform::FileRevealer::Outcome::failed, platform::LaunchOutcome::exitedWith(2)};
  onMain([&] { model->showFileInFolderFromMenu(std::nullopt); });
  clock.advance(1ms);
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].message,
            "Nothing was opened: its folder \u201c/notes\u201d cannot be found; it was renamed, moved or "
            "deleted, or its drive is not mounted.");
}

TEST_F(OriginalPreviewActionsTest, RevealOutlivesTheModel) {
  add(1, "x", "/notes/a.md", [] { return OriginalLoadedContent{OriginalPlainTextContent{"x"}}; });
  showItem(1);
  onMain([&] {
    model->showFileInFolderFromMenu(std::nullopt);
    // Destroyed in the same turn, before the source check has answered, so the rest of the reveal
    // has to manage without the model.
    model.reset();
  });
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(revealed.size(), 1u);
  // The access opened after the model was gone is still given back, once.
  EXPECT_EQ(accessesStopped, 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
