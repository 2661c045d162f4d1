// The delegate's deep links over a launched delegate: the queue (links before the launch, malformed
// links, one request at a time, a quit before the launch), the readiness wait, and the six requests
// over a real database with Sets, sources, items and chat sessions, real files in a temporary
// folder, the real main window controller, the real search controller and Set manager, and alerts
// the test answers. Everything runs on one manual executor and a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "MainMenuTestSupport.h"
#include "app/deeplinks/DeepLinkRequest.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "ui/UIModeController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::MenuWorld;
using testing_support::TempDir;
using Notices = std::vector<std::pair<std::string, nlohmann::json>>;

// One test writes this UUID in capitals in its link and must still find the item stored under the
// lower-case form.
constexpr std::string_view kUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kOtherUUID = "11111111-2222-4333-8444-555555555555";

// Alerts stay open until the test answers them, oldest first.
struct AnsweringAlerts : AlertPresenter {
  // Keeps the handler without calling it, so the request behind the alert stays suspended. shown
  // is the history that tests count and clear, while open holds only what is still unanswered.
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    open.push_back(std::move(onChoice));
  }
  std::vector<Alert> shown;
  std::vector<ChoiceHandler> open;
};

// A sidebar whose chat loads the test decides, recording what it was asked.
struct DeepLinkSidebar : testing_support::MenuTestSidebar {
  // The id is recorded whatever the answer, so a load that is refused still shows up in loads.
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId) override {
    loads.push_back(sessionId);
    co_return loadable;
  }
  asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext) override {
    freshChats.push_back(preservingContext);
    co_return;
  }
  bool loadable = true;
  std::vector<std::int64_t> loads;
  std::vector<bool> freshChats;
};

// The real controller over the menu tests' recording parts and the sidebar above.
struct DeepLinkWindow : testing_support::ControllerWindowHandle {
  // The controller is made in the body because it takes pointers to the parts below, which exist
  // by then.
  DeepLinkWindow(AppEnvironment& environment, AlertPresenter& alerts, MainWindowController::Options options) {
    controller = std::make_unique<MainWindowController>(
        MainWindowServices::of(environment),
        MainWindowParts{&surface, &splitView, &timeline, &sidebar, &toolbar, &statusBar, &walkthrough,
                        &onboarding},
        alerts, pipeline, options);
  }
  // controller belongs to the base class and would be destroyed after this class's parts, while
  // still holding pointers to them. Resetting it here ends it while they are alive.
  ~DeepLinkWindow() override { controller.reset(); }

  testing_support::MenuTestSurface surface;
  testing_support::MenuTestSplitView splitView;
  testing_support::MenuTestTimeline timeline;
  DeepLinkSidebar sidebar;
  testing_support::MenuTestToolbar toolbar;
  testing_support::MenuTestStatusBar statusBar;
  testing_support::MenuTestWalkthrough walkthrough;
  testing_support::MenuTestOnboarding onboarding;
  testing_support::MenuTestPipeline pipeline;
};

// The menu tests' world with alerts that wait for an answer, a window whose chats load, and Set
// switches awaited on the manual clock; without a window when asked.
class DeepLinkWorld : public MenuWorld {
 public:
  explicit DeepLinkWorld(bool withWindow = true) {
    AppDelegate::Options options = delegateOptions();
    options.alertPresenter = &answers;
    // The wait runs on the manual clock, so a switch that nobody reports ends only when a test has
    // advanced by the whole timeout.
    options.waitForSetSwitch = [this](std::uint64_t requestId) {
      return setSwitches.waitForCompletion(requestId, SetSwitchAwaiter::kStandardTimeout);
    };
    options.makeMainWindow = nullptr;
    if (withWindow) {
      // linkWindow is a borrowed pointer to the window that is handed over here. It is null until
      // this function has run, and it stays null in a world without a window.
      options.makeMainWindow = [this](AppEnvironment& environment) -> std::unique_ptr<MainWindowHandle> {
        auto made = std::make_unique<DeepLinkWindow>(environment, answers, windowOptions());
        linkWindow = made.get();
        return made;
      };
    }
    delegate = std::make_unique<AppDelegate>(std::move(options));
    observation = center.addObserver("", [this](const platform::Notification& notice) {
      // A notice without a JSON payload is recorded with a null JSON value, which lets a test tell
      // "no user info" from an object.
      const auto* payload = notice.payloadAs<nlohmann::json>();
      notices.emplace_back(notice.name, payload != nullptr ? *payload : nlohmann::json());
    });
  }
  // The delegate is destroyed on the main queue. settle() then runs what that left queued while
  // answers and setSwitches, which such work may use, still exist.
  ~DeepLinkWorld() {
    onMain([&] { delegate.reset(); });
    settle();
  }

  void open(const std::vector<std::string>& links) {
    std::vector<Url> urls;
    for (const std::string& link : links) urls.push_back(*Url::parse(link));
    onMain([&] { delegate->applicationOpenURLs(urls); });
    settle();
  }
  // Closes the oldest open alert with the button.
  void answer(std::size_t button) {
    ASSERT_FALSE(answers.open.empty());
    // The handler is taken out of open before it runs: the answer can let the next request present
    // its alert, which adds to the same vector.
    AlertPresenter::ChoiceHandler handler = std::move(answers.open.front());
    answers.open.erase(answers.open.begin());
    onMain([&] { handler(button); });
    settle();
  }
  void advance(std::chrono::milliseconds duration) {
    clock.advance(duration);
    settle();
  }

  // An id that already exists gets the new name, which the test of blank Set names uses to rename
  // its Set between the cases.
  void addSet(const std::string& id, const std::string& name) {
    db.onWriteQueue([&] { db->sources().upsertDataSet(id, name); });
  }
  // Inserts the row directly on the write queue and returns its id, which addItem takes. An
  // inactive source is stored like any other, only with is_active 0.
  std::int64_t addSource(const std::string& type, const std::string& sourceNamespace,
                         const std::string& setId, bool active = true) {
    return db.onWriteQueue([&] {
      return db->executeReturningInt64Throwing(
          "INSERT INTO sources (type, namespace, set_id, display_name, is_active) VALUES (?, ?, ?, ?, ?) "
          "RETURNING id",
          "test.addSource", [&](sqlite3_stmt* statement) {
            db->bindText(type, statement, 1);
            db->bindText(sourceNamespace, statement, 2);
            db->bindText(setId, statement, 3);
            db->bindText("Source " + sourceNamespace, statement, 4);
            sqlite3_bind_int(statement, 5, active ? 1 : 0);
          });
    });
  }
  // Replaces the whole metadata_json value with an object that holds only the path, so other
  // metadata of the item is lost.
  void setItemFilepath(std::int64_t itemId, const std::string& filepath) {
    db.onWriteQueue([&] {
      db->executeUpdateThrowing("UPDATE items SET metadata_json = ? WHERE id = ?", "test.setFilepath",
                                [&](sqlite3_stmt* statement) {
                                  db->bindText(nlohmann::json{{"filepath", filepath}}.dump(), statement, 1);
                                  sqlite3_bind_int64(statement, 2, itemId);
                                });
    });
  }
  // A missing Set is stored as SQL NULL, which the chat test keeps apart from a blank text such as
  // "  ".
  std::int64_t addChatSession(const std::optional<std::string>& setId) {
    return db.onWriteQueue([&] {
      return db->executeReturningInt64Throwing(
          "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id) "
          "VALUES (?, '[]', '', 'test-model') RETURNING id",
          "test.addChatSession", [&](sqlite3_stmt* statement) {
            if (setId) {
              db->bindText(*setId, statement, 1);
            } else {
              sqlite3_bind_null(statement, 1);
            }
          });
    });
  }

  std::string currentSetId() { return SetManager::currentSetId(db.defaults()); }
  // Read on the main queue and copied out, so a test can compare it on its own thread; nothing
  // selected gives std::nullopt.
  std::optional<TimelineSelection> selection() {
    std::optional<TimelineSelection> value;
    onMain([&] { value = delegate->environment()->selectionModel().selection(); });
    return value;
  }
  std::vector<std::tuple<SidebarTab, bool, bool>> sidebarTabs() const {
    return linkWindow->sidebar.selections;
  }
  Notices noticesNamed(std::string_view name) const {
    Notices kept;
    for (const auto& notice : notices) {
      if (notice.first == name) kept.push_back(notice);
    }
    return kept;
  }
  // The queue tests read this flag as the sign that a review link has run, since such a link
  // finishes onboarding without needing an item or a chat.
  bool onboardingCompleted() { return db.defaults().boolean(AppDelegate::kOnboardingCompletedKey); }

  AnsweringAlerts answers;
  SetSwitchAwaiter setSwitches{main, center, clock};
  DeepLinkWindow* linkWindow = nullptr;
  platform::NotificationCenter::Observation observation;
  Notices notices;
};

// For the alerts that report an error: they have one button, so answer(0) closes them. The
// questions about switching Sets are informational, have two buttons and are checked where they
// occur.
void expectAlert(const Alert& alert, const DeepLinkError& error) {
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.title, error.message);
  EXPECT_EQ(alert.message, error.detail);
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
}

class AppDelegateDeepLinksTest : public testing::Test, protected DeepLinkWorld {
 protected:
  // What the launch itself posted is cleared, so a test counts only the notices of its links.
  // mainSetId is the Set that the "nothing was switched" checks compare with.
  void SetUp() override {
    launch();
    mainSetId = currentSetId();
    ASSERT_FALSE(mainSetId.empty());
    notices.clear();
  }

  std::string mainSetId;
};

// ---- The queue ------------------------------------------------------------------------------------

TEST_F(AppDelegateDeepLinksTest, AMalformedLinksAlertComesBeforeTheNextLinkIsRead) {
  // The three links arrive in one call. The first leaves no alert, the second opens one, and the
  // third must not touch the onboarding flag until that alert is closed.
  open({"https://a.example", "tessaro://item/not-a-uuid", "tessaro://review"});
  ASSERT_EQ(answers.shown.size(), 1u) << "the web address is dropped without a word";
  expectAlert(answers.shown[0], DeepLinkError::malformed());
  EXPECT_EQ(answers.shown[0].title, "Can't open link");
  EXPECT_FALSE(onboardingCompleted()) << "the review link waits behind the open alert";

  answer(0);
  EXPECT_TRUE(onboardingCompleted());
  EXPECT_EQ(answers.shown.size(), 1u);
}

TEST_F(AppDelegateDeepLinksTest, RequestsRunInArrivalOrderEachAfterThePreviousAlert) {
  open({"tessaro://item/" + std::string(kUUID), "tessaro://chat?session=999",
        "tessaro://obsidian/open?vault=/nowhere&filepath=/nowhere/x.md", "tessaro://review"});
  const std::vector<DeepLinkError> expected = {DeepLinkError::itemNotFound(), DeepLinkError::chatNotFound(),
                                               DeepLinkError::vaultNotFound()};
  // After i answers exactly i + 1 alerts must have been shown. A request that ran ahead would give
  // more, and the review link, last in line, would already have set the flag.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers.shown.size(), i + 1) << "the next request waits for the open alert";
    expectAlert(answers.shown[i], expected[i]);
    EXPECT_FALSE(onboardingCompleted());
    answer(0);
  }
  EXPECT_TRUE(onboardingCompleted());
  EXPECT_EQ(answers.shown.size(), expected.size());
}

TEST_F(AppDelegateDeepLinksTest, ALinkArrivingWhileASwitchQuestionIsOpenRunsAfterIt) {
  addSet("work", "Work");
  addItem(addSource("folder", "/work-notes", "work"), "a", std::string(kUUID));
  open({"tessaro://item/" + std::string(kUUID)});
  ASSERT_EQ(answers.shown.size(), 1u);
  // Joins a queue whose first request is still waiting for its answer. Cancel, button 1, ends that
  // request without a switch, and only then may the review link run.
  open({"tessaro://review"});
  EXPECT_EQ(answers.shown.size(), 1u);
  EXPECT_FALSE(onboardingCompleted());

  answer(1);
  EXPECT_TRUE(onboardingCompleted());
  EXPECT_EQ(currentSetId(), mainSetId);
}

// Builds its own world because the fixture launches in SetUp(), and here the links must come
// first.
TEST(AppDelegateDeepLinksLaunchTest, LinksBeforeTheLaunchWaitAndRunOnceTheWindowIsShown) {
  DeepLinkWorld world;
  world.open({"tessaro://item/not-a-uuid", "tessaro://review"});
  EXPECT_TRUE(world.answers.shown.empty()) << "nothing is read before the launch";
  EXPECT_FALSE(world.onboardingCompleted());

  world.launch();
  ASSERT_NE(world.linkWindow, nullptr);
  EXPECT_GE(world.linkWindow->shows, 1);
  ASSERT_EQ(world.answers.shown.size(), 1u);
  expectAlert(world.answers.shown[0], DeepLinkError::malformed());
  EXPECT_FALSE(world.onboardingCompleted());
  world.answer(0);
  EXPECT_TRUE(world.onboardingCompleted());
}

TEST(AppDelegateDeepLinksLaunchTest, AQuitBeforeTheLaunchDropsEveryQueuedLink) {
  for (const bool willTerminate : {false, true}) {
    SCOPED_TRACE(willTerminate ? "applicationWillTerminate" : "applicationShouldTerminate");
    DeepLinkWorld world;
    world.open({"tessaro://item/not-a-uuid", "tessaro://review"});
    world.onMain([&] {
      if (willTerminate) {
        world.delegate->applicationWillTerminate();
      } else {
        EXPECT_TRUE(world.delegate->applicationShouldTerminate());
      }
    });
    // Launching after the quit would run whatever was still queued, so the silence that follows
    // shows that the links were dropped and not merely held.
    world.launch();
    EXPECT_TRUE(world.answers.shown.empty());
    EXPECT_FALSE(world.onboardingCompleted());
  }
}

TEST_F(AppDelegateDeepLinksTest, RequestsWaitForHydrationAtMostThreeSeconds) {
  // Without hydration the request runs at 3000 ms all the same. Hydrated at 250 ms, it runs at 300
  // ms and not at once: setting the flag wakes nobody, so the change is noticed at the next look.
  const struct {
    std::optional<std::chrono::milliseconds> hydratedAt;
    std::chrono::milliseconds runsAt;
  } cases[] = {{std::nullopt, 3000ms}, {250ms, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runsAt.count());
    // The first pass leaves onboarding finished; a leftover true would fail the check made one
    // millisecond before the request is due.
    db.defaults().setBool(AppDelegate::kOnboardingCompletedKey, false);
    coordinator->hydrated = false;
    open({"tessaro://review"});
    std::chrono::milliseconds elapsed{0};
    if (c.hydratedAt) {
      advance(*c.hydratedAt);
      elapsed = *c.hydratedAt;
      coordinator->hydrated = true;
    }
    // Stops one millisecond short of the expected moment, in the second case 300 - 250 - 1 = 49 ms
    // further on. The last step of 1 ms then pins the time from both sides.
    advance(c.runsAt - elapsed - 1ms);
    EXPECT_FALSE(onboardingCompleted());
    advance(1ms);
    EXPECT_TRUE(onboardingCompleted());
  }
}

// ---- Items ----------------------------------------------------------------------------------------

TEST_F(AppDelegateDeepLinksTest, AnItemInAnotherSetIsSelectedAfterTheSwitchOrItsTimeout) {
  addSet("work", "Work");
  const std::int64_t item = addItem(addSource("folder", "/work-notes", "work"), "a", std::string(kUUID));
  for (const bool switchReportsDone : {false, true}) {
    SCOPED_TRACE(switchReportsDone ? "switch reported done" : "switch never reported");
    // The pass before left "work" current and the item selected. Without going back there would be
    // no question to answer and no selection to wait for.
    db.defaults().setString(SetManager::kCurrentSetIdKey, mainSetId);
    onMain([&] { delegate->environment()->selectionModel().clear(SelectionModelTrigger::programmatic); });
    linkWindow->sidebar.selections.clear();
    notices.clear();
    answers.shown.clear();

    // Scheme, host and UUID are in capitals, the path ends in a slash and the tab name begins with
    // one; the link must still find the item and open the Original tab.
    open({"TESSARO://ITEM/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D/?tab=Original"});
    ASSERT_EQ(answers.shown.size(), 1u);
    const Alert& question = answers.shown[0];
    EXPECT_EQ(question.style, Alert::Style::informational);
    EXPECT_EQ(question.title, "This item is in Set 'Work'.");
    EXPECT_EQ(question.message, "Switch to access it.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Switch", "Cancel"}));

    answer(0);
    EXPECT_EQ(currentSetId(), "work");
    EXPECT_EQ(selection(), std::nullopt) << "the selection waits for the switch to take effect";
    if (switchReportsDone) {
      const Notices changed = noticesNamed(quorvelCurrentSetChanged);
      ASSERT_EQ(changed.size(), 1u);
      // A switch is known by its request id. The finish notice repeats the id found in the change
      // notice, so the wait for this very switch can end on it.
      const std::uint64_t requestId = SetSwitchNotificationPayload::switchRequestId(&changed[0].second);
      onMain([&] {
        center.post(quorvelCurrentSetDidFinishSwitch,
                    SetSwitchNotificationPayload::userInfo("work", requestId));
      });
      settle();
    } else {
      // Nobody reports the switch, so the wait has to run out: 9999 ms are not enough, one more
      // makes the full 10 s, and the item is selected all the same.
      advance(9999ms);
      EXPECT_EQ(selection(), std::nullopt);
      advance(1ms);
    }
    EXPECT_EQ(selection(), TimelineSelection::item(item));
    EXPECT_EQ(sidebarTabs(),
              (std::vector<std::tuple<SidebarTab, bool, bool>>{{SidebarTab::original, false, false}}));
    EXPECT_EQ(answers.shown.size(), 1u);
  }
}

TEST_F(AppDelegateDeepLinksTest, CancellingTheSwitchEndsTheRequestAndABlankSetNameShowsTheId) {
  // The name is shown as stored, spaces included, unless it is blank: " \n" leaves nothing to
  // show, so the id 'work' takes its place in the question.
  const struct {
    std::string setName;
    std::string shown;
  } cases[] = {{"  Work  ", "This item is in Set '  Work  '."}, {" \n", "This item is in Set 'work'."}};
  const std::int64_t source = addSource("folder", "/work-notes", "work");
  addItem(source, "a", std::string(kUUID));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setName);
    addSet("work", c.setName);
    answers.shown.clear();
    open({"tessaro://item/" + std::string(kUUID)});
    ASSERT_EQ(answers.shown.size(), 1u);
    EXPECT_EQ(answers.shown[0].title, c.shown);
    // Button 1 is Cancel. The request ends there, with no switch, no selection and no further
    // alert.
    answer(1);
    EXPECT_EQ(currentSetId(), mainSetId);
    EXPECT_EQ(selection(), std::nullopt);
    EXPECT_EQ(answers.shown.size(), 1u);
  }
}

TEST_F(AppDelegateDeepLinksTest, AnItemOfTheCurrentSetIsSelectedAndANewChatStarted) {
  const std::int64_t item = addItem(addSource("folder", "/notes", mainSetId), "a", std::string(kUUID));
  // The item is in the current Set, so no question comes first. YES is accepted in capitals and
  // leads to the Chat tab and the new-chat notice.
  open({"tessaro://item/" + std::string(kUUID) + "?newChat=YES"});
  EXPECT_TRUE(answers.shown.empty());
  EXPECT_EQ(selection(), TimelineSelection::item(item));
  EXPECT_EQ(sidebarTabs(),
            (std::vector<std::tuple<SidebarTab, bool, bool>>{{SidebarTab::chat, false, false}}));
  const Notices started = noticesNamed(AppDelegate::quorvelStartNewChat);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].second.is_null()) << "no user info";
  EXPECT_GE(linkWindow->shows, 2) << "the launch and the link each show the window";
}

// A deleted item's UUID is never given to another item: its link says so, where a UUID no item ever
// had is only not found.
TEST_F(AppDelegateDeepLinksTest, ALinkToADeletedItemSaysItNoLongerExists) {
  const std::int64_t item = addItem(addSource("folder", "/notes", mainSetId), "a", std::string(kUUID));
  // The deletion goes through the item store, and its UUID must still be known as retired
  // afterwards; the second link below uses one that was never stored.
  db.onWriteQueue([&] { db->items().deleteItem(item); });
  open({"tessaro://item/" + std::string(kUUID), "tessaro://item/" + std::string(kOtherUUID)});
  ASSERT_EQ(answers.shown.size(), 1u);
  expectAlert(answers.shown[0], DeepLinkError::itemRetired());
  EXPECT_EQ(answers.shown[0].message, "This item no longer exists.");
  answer(0);
  ASSERT_EQ(answers.shown.size(), 2u);
  expectAlert(answers.shown[1], DeepLinkError::itemNotFound());
  EXPECT_EQ(selection(), std::nullopt);
}

// ---- Vault files ----------------------------------------------------------------------------------

class AppDelegateVaultLinksTest : public AppDelegateDeepLinksTest {
 protected:
  // Lays out what the vault checks must tell apart: Vault-other shares the start of the vault's
  // path, out.md lies in the vault but leads out of it, VaultLink is a second path to the same
  // folder, and Resting belongs to an inactive source.
  void SetUp() override {
    AppDelegateDeepLinksTest::SetUp();
    std::filesystem::create_directories(base / "Vault" / "sub");
    std::filesystem::create_directories(base / "Vault-other");
    std::filesystem::create_directories(base / "Resting");
    std::ofstream(base / "secret.md") << "secret";
    std::ofstream(base / "Vault" / "note.md") << "note";
    std::filesystem::create_symlink(base / "secret.md", base / "Vault" / "out.md");
    std::filesystem::create_symlink(base / "Vault", base / "VaultLink");
    // A vault and a folder source on the same folder, written differently.
    vaultSource = addSource("obsidian", vaultPath() + "/", mainSetId);
    folderSource = addSource("folder", (base / "VaultLink").string(), mainSetId);
    addSource("obsidian", (base / "Resting").string(), mainSetId, /*active=*/false);
  }

  std::string vaultPath() const { return (base / "Vault").string(); }
  std::string notePath() const { return (base / "Vault" / "note.md").string(); }
  // Both paths are percent-encoded, so a slash, a space or an ampersand in them stays part of its
  // query value.
  static std::string link(const std::string& vault, const std::string& file, const std::string& extra = "") {
    return "tessaro://obsidian/open?vault=" + percentEncoded(vault, UrlCharacters::unreserved) +
           "&filepath=" + percentEncoded(file, UrlCharacters::unreserved) + extra;
  }

  TempDir files;
  // Symlinks in the temporary folder's own path are resolved up front, so the paths built here can
  // equal resolved ones. files must be declared first, because base is computed from it.
  std::filesystem::path base = std::filesystem::canonical(files.path());
  std::int64_t vaultSource = 0;
  std::int64_t folderSource = 0;
};

TEST_F(AppDelegateVaultLinksTest, TheVaultTextIsMatchedToOneActiveSource) {
  const std::int64_t item = addItem(vaultSource, FilesystemIdentity::stableId(notePath()), std::nullopt);
  // Found through its path when the folder source, not the vault source, is matched.
  setItemFilepath(item, notePath());
  // Extra slashes and "sub/.." still lead to the vault source. "vault" differs in case and
  // "Vault-other" only begins alike, so neither may match.
  const struct {
    std::string vault;
    std::optional<std::string> matchedNamespace;  // nothing: no match
  } cases[] = {
      {vaultPath(), vaultPath() + "/"},
      {vaultPath() + "//", vaultPath() + "/"},
      {(base / "Vault" / "sub" / "..").string(), vaultPath() + "/"},
      // Exactly a source's namespace: that source, whatever else lies on the same folder.
      {(base / "VaultLink").string(), (base / "VaultLink").string()},
      {(base / "vault").string(), std::nullopt},
      {(base / "Vault-other").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault);
    // The batches, alerts and selection of the case before are cleared, so a match must bring its
    // own batch and select the item anew.
    coordinator->processed.clear();
    answers.shown.clear();
    onMain([&] { delegate->environment()->selectionModel().clear(SelectionModelTrigger::programmatic); });
    open({link(c.vault, notePath())});
    if (!c.matchedNamespace) {
      ASSERT_EQ(answers.shown.size(), 1u);
      expectAlert(answers.shown[0], DeepLinkError::vaultNotFound());
      answer(0);
      EXPECT_TRUE(coordinator->processed.empty());
      continue;
    }
    EXPECT_TRUE(answers.shown.empty());
    ASSERT_EQ(coordinator->processed.size(), 1u);
    EXPECT_EQ(coordinator->processed[0].sourceNamespace, *c.matchedNamespace);
    EXPECT_EQ(selection(), TimelineSelection::item(item));
  }

  answers.shown.clear();
  // The folder is that of a known source which is switched off, and this gets its own error, not
  // the one for an unknown vault.
  open({link((base / "Resting").string(), (base / "Resting" / "x.md").string())});
  ASSERT_EQ(answers.shown.size(), 1u);
  expectAlert(answers.shown[0], DeepLinkError::vaultInactive());
}

TEST_F(AppDelegateVaultLinksTest, AFileOutsideTheVaultIsRefusedAndNothingIsHandedOn) {
  // The first two climb out with "..", the third leaves through a symlink, and the fourth lies in
  // a folder whose name only begins like the vault's. The vault folder itself and a relative path
  // are refused too.
  const std::string files[] = {
      (base / "Vault" / ".." / "secret.md").string(),
      (base / "Vault" / "sub" / ".." / ".." / "secret.md").string(),
      (base / "Vault" / "out.md").string(),
      (base / "Vault-other" / "x.md").string(),
      vaultPath(),
      "note.md",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    answers.shown.clear();
    open({link(vaultPath(), file)});
    ASSERT_EQ(answers.shown.size(), 1u);
    expectAlert(answers.shown[0], DeepLinkError::fileOutsideVault());
    EXPECT_EQ(answers.shown[0].message, "The linked file is not inside the vault.");
    answer(0);
  }
  // The refusal comes before the ingestion: none of these files reached the coordinator in a
  // batch.
  EXPECT_TRUE(coordinator->processed.empty());
  EXPECT_EQ(selection(), std::nullopt);
}

TEST_F(AppDelegateVaultLinksTest, TheFileIsIngestedFirstThenLookedUpByStableIdOrPath) {
  enum class Stored { byStableId, byPathOnly, never };
  for (const Stored stored : {Stored::byStableId, Stored::byPathOnly, Stored::never}) {
    SCOPED_TRACE(static_cast<int>(stored));
    // Each pass has its own file, n0.md to n2.md, so an item stored by one pass cannot be found by
    // the next.
    const std::string file =
        (base / "Vault" / ("n" + std::to_string(static_cast<int>(stored)) + ".md")).string();
    std::ofstream(file) << "text";
    coordinator->processed.clear();
    answers.shown.clear();
    linkWindow->sidebar.selections.clear();
    // The item appears only while the batch is applied, as the coordinator's ingestion would add it.
    std::optional<std::int64_t> ingested;
    // The delegate has to wait for this coroutine before it looks the item up. A lookup made too
    // early would find nothing and end in the alert of the last pass.
    coordinator->onProcessFileChanges =
        [&](const testing_support::FakeSourcesCoordinator::ProcessedBatch&) -> asio::awaitable<void> {
      if (stored == Stored::never) co_return;
      Item item;
      item.sourceId = vaultSource;
      // An id that begins with "elsewhere:" is not the file's stable id, so that pass can succeed
      // only through the filepath put in the metadata below.
      item.itemId = stored == Stored::byStableId ? FilesystemIdentity::stableId(file) : "elsewhere:" + file;
      item.displayName = item.title = std::filesystem::path(file).filename().string();
      item.content = "text";
      item.createdAt = item.modifiedAt = clock.wallNow();
      if (stored == Stored::byPathOnly) item.metadata = nlohmann::json{{"filepath", file}};
      // The lambda takes a copy of the item, so the write does not depend on the coroutine's own
      // variable.
      auto write = db->performWrite([this, item] { return db->items().upsertItem(item).rowId(); });
      ingested = co_await std::move(write);
    };
    open({link(vaultPath(), file)});

    ASSERT_EQ(coordinator->processed.size(), 1u);
    const auto& batch = coordinator->processed[0];
    EXPECT_EQ(batch.sourceNamespace, vaultPath() + "/");
    EXPECT_EQ(batch.expectedWatcherIdentityToken, std::nullopt);
    // The link is handed on as one change of the modified kind. The manual clock stands still
    // during open(), so its timestamp can be compared exactly.
    ASSERT_EQ(batch.changes.size(), 1u);
    EXPECT_EQ(batch.changes[0].type, SourceChangeType::modified());
    EXPECT_EQ(batch.changes[0].path, file);
    EXPECT_EQ(batch.changes[0].timestamp, clock.wallNow());
    EXPECT_EQ(batch.changes[0].metadata, std::nullopt);
    if (stored == Stored::never) {
      ASSERT_EQ(answers.shown.size(), 1u);
      expectAlert(answers.shown[0], DeepLinkError::vaultFileNotIndexed());
      answer(0);
      continue;
    }
    EXPECT_TRUE(answers.shown.empty());
    EXPECT_EQ(selection(), TimelineSelection::item(*ingested));
    EXPECT_EQ(sidebarTabs(),
              (std::vector<std::tuple<SidebarTab, bool, bool>>{{SidebarTab::summary, false, false}}))
        << "the Summary tab when the link names none";
  }
  // The hook refers to variables of the loop, which have ended, so it must not be called again.
  coordinator->onProcessFileChanges = nullptr;
}

// ---- Chats ----------------------------------------------------------------------------------------

TEST_F(AppDelegateDeepLinksTest, AChatSessionOpensInItsOwnSetOrTheLinksSet) {
  addSet("work", "Work");
  addSet("home", "Home");
  const std::int64_t inWork = addChatSession("work");
  const std::int64_t withoutSet = addChatSession(std::nullopt);
  const std::int64_t blankSet = addChatSession("  ");
  const std::int64_t inMain = addChatSession(mainSetId);
  // The session's own Set decides, and the link's set counts only when the session has none or a
  // blank one. So the chat in "work" asks about 'Work' even with set=home, while one without a Set
  // asks about the link's 'home'. When neither names a Set, or the Set is the current one, the
  // chat loads without a question.
  const struct {
    std::string query;
    std::optional<std::string> question;  // answered with Cancel
  } cases[] = {
      {"session=" + std::to_string(inMain), std::nullopt},
      {"session=" + std::to_string(inWork) + "&set=" + mainSetId, "This chat is in Set 'Work'."},
      {"session=" + std::to_string(inWork) + "&set=home", "This chat is in Set 'Work'."},
      {"session=" + std::to_string(withoutSet) + "&set=home", "This chat is in Set 'home'."},
      {"session=" + std::to_string(blankSet) + "&set=home", "This chat is in Set 'home'."},
      {"session=" + std::to_string(withoutSet), std::nullopt},
      {"session=" + std::to_string(blankSet) + "&set=" + mainSetId, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    answers.shown.clear();
    linkWindow->sidebar.loads.clear();
    open({"tessaro://chat?" + c.query});
    if (c.question) {
      ASSERT_EQ(answers.shown.size(), 1u);
      EXPECT_EQ(answers.shown[0].style, Alert::Style::informational);
      EXPECT_EQ(answers.shown[0].title, *c.question);
      EXPECT_EQ(answers.shown[0].message, "Switch to open it.");
      EXPECT_EQ(answers.shown[0].buttons, (std::vector<std::string>{"Switch", "Cancel"}));
      // Cancel ends the request before the load, so the sidebar is never asked and the current Set
      // stays.
      answer(1);
      EXPECT_TRUE(linkWindow->sidebar.loads.empty());
      EXPECT_EQ(currentSetId(), mainSetId);
      continue;
    }
    EXPECT_TRUE(answers.shown.empty());
    ASSERT_EQ(linkWindow->sidebar.loads.size(), 1u);
  }

  // Switching goes on to the load once the switch has taken effect (here: its 10 s are up).
  linkWindow->sidebar.loads.clear();
  open({"tessaro://chat?session=" + std::to_string(inWork)});
  // Changes the stored Set at once, but the load has to wait for the switch, so loads is still
  // empty right after this answer.
  answer(0);
  EXPECT_EQ(currentSetId(), "work");
  EXPECT_TRUE(linkWindow->sidebar.loads.empty());
  advance(10s);
  EXPECT_EQ(linkWindow->sidebar.loads, std::vector<std::int64_t>{inWork});
}

TEST_F(AppDelegateDeepLinksTest, AChatTheWindowCannotLoadIsReportedMissing) {
  const std::int64_t session = addChatSession(mainSetId);
  linkWindow->sidebar.loadable = false;
  open({"tessaro://chat?session=" + std::to_string(session)});
  ASSERT_EQ(answers.shown.size(), 1u);
  expectAlert(answers.shown[0], DeepLinkError::chatNotFound());
  // The session exists in the database and its load was tried once, so the alert comes from the
  // sidebar's refusal and not from a missing row.
  EXPECT_EQ(linkWindow->sidebar.loads, std::vector<std::int64_t>{session});
}

TEST(AppDelegateDeepLinksWindowlessTest, WithoutAMainWindowChatsAreUnavailableOrPosted) {
  DeepLinkWorld world(/*withWindow=*/false);
  world.launch();
  const std::int64_t session = world.addChatSession(world.currentSetId());
  // The session exists, but there is no window to show it in, so the error is that chats are
  // unavailable and not that the chat was not found.
  world.open({"tessaro://chat?session=" + std::to_string(session)});
  ASSERT_EQ(world.answers.shown.size(), 1u);
  expectAlert(world.answers.shown[0], DeepLinkError::chatUnavailable());
  world.answer(0);

  world.notices.clear();
  // With no session to load, a new chat can still be asked for by a notice. Its payload says
  // preserveContext false, while the notice of an item link with newChat has no payload.
  world.open({"tessaro://chat"});
  const Notices started = world.noticesNamed(AppDelegate::quorvelStartNewChat);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, (nlohmann::json{{"preserveContext", false}}));
}

TEST_F(AppDelegateDeepLinksTest, AChatOverAllItemsStartsFromACleanTimeline) {
  const std::int64_t item = addItem(addSource("folder", "/notes", mainSetId), "a", std::nullopt);
  // Sets up what the link has to clear: a selected item and a committed search.
  select(TimelineSelection::item(item));
  onMain([&] {
    SearchController& search = delegate->environment()->searchController();
    search.updateDraft("draft");
    search.commitDraft();
  });
  settle();
  open({"tessaro://chat?context=all"});
  EXPECT_EQ(selection(), std::nullopt);
  onMain([&] {
    SearchController& search = delegate->environment()->searchController();
    EXPECT_FALSE(search.isActive().get());
    EXPECT_EQ(search.draftQuery().get().text, "");
  });
  // With a window the chat is started through the sidebar, with false for keeping the context. The
  // notice of the windowless path must then not be posted as well, or a second chat could be asked
  // for.
  EXPECT_EQ(linkWindow->sidebar.freshChats, std::vector<bool>{false});
  EXPECT_TRUE(noticesNamed(AppDelegate::quorvelStartNewChat).empty());
}

// ---- Search and review ----------------------------------------------------------------------------

TEST_F(AppDelegateDeepLinksTest, ASearchLinkCommitsItsQueryInItsScopeOverTheActiveSources) {
  const std::int64_t shown = addItem(addSource("folder", "/active", mainSetId), "budget-a", std::nullopt);
  addItem(addSource("folder", "/inactive", mainSetId), "budget-b", std::nullopt);
  // Both items are named after the query, but the coordinator reports only /active, so budget-b
  // must be missing from the results.
  coordinator->namespaces = {"/active"};
  // Read before the link runs. The comparison below then shows that the link's scope did not reach
  // the settings, whatever was stored there.
  const std::optional<std::string> storedScope = db.defaults().string(SearchController::kSelectedScopeKey);

  open({"tessaro://search?q=budget&scope=deep"});
  onMain([&] {
    SearchController& search = delegate->environment()->searchController();
    EXPECT_EQ(search.selectedScope().get(), SearchScope::deep);
    EXPECT_EQ(search.draftQuery().get().text, "budget");
    ASSERT_TRUE(search.committedQuery().get().has_value());
    EXPECT_EQ(search.committedQuery().get()->text, "budget");
    EXPECT_EQ(search.committedQuery().get()->scope, SearchScope::deep);
    ASSERT_TRUE(search.latestResults().get().has_value());
    std::vector<std::int64_t> ids;
    for (const ItemHeader& header : search.latestResults().get()->headers)
      ids.push_back(header.itemId.value_or(-1));
    EXPECT_EQ(ids, std::vector<std::int64_t>{shown});
  });
  EXPECT_EQ(db.defaults().string(SearchController::kSelectedScopeKey), storedScope)
      << "the scope is not saved";
  EXPECT_EQ(noticesNamed(AppDelegate::quorvelFocusSearch).size(), 1u);

  // A scope the link does not name leaves the selected one.
  open({"tessaro://search?q=other&scope=nonsense"});
  // The unknown scope is ignored and does not stop the link: the new query is committed, still in
  // the deep scope of the first link.
  onMain([&] {
    SearchController& search = delegate->environment()->searchController();
    EXPECT_EQ(search.selectedScope().get(), SearchScope::deep);
    EXPECT_EQ(search.committedQuery().get()->text, "other");
  });
}

TEST_F(AppDelegateDeepLinksTest, AReviewLinkFinishesOnboardingOnceAndOpensTheSummary) {
  // Both passes end with onboarding complete and one dismissal. Only the completed notice depends
  // on the state before: one when it was false, none when it was true.
  for (const bool completedBefore : {false, true}) {
    SCOPED_TRACE(completedBefore);
    db.defaults().setBool(AppDelegate::kOnboardingCompletedKey, completedBefore);
    // to_string turns the flag into 0 or 1, so each pass has a source namespace of its own.
    const std::int64_t item = addItem(
        addSource("folder", "/notes-" + std::to_string(completedBefore), mainSetId), "a", std::nullopt);
    select(TimelineSelection::item(item));
    // The summary view is entered so that leaving it can be seen, just as the item is selected
    // above so that its clearing can.
    onMain([&] {
      delegate->environment()->uiModeController().enterSummaryView(
          SummaryViewState{"2025-01-01", std::nullopt, std::nullopt}, UIModeTrigger::userAction);
    });
    // Cleared after the set-up, so the counts below come from the link alone.
    events.clear();
    notices.clear();
    linkWindow->sidebar.selections.clear();

    open({"tessaro://review/"});
    EXPECT_TRUE(onboardingCompleted());
    EXPECT_EQ(std::count(events.begin(), events.end(), "onboarding.dismiss"), 1);
    EXPECT_EQ(selection(), std::nullopt);
    onMain([&] { EXPECT_FALSE(delegate->environment()->uiModeController().isSummaryViewMode()); });
    EXPECT_EQ(sidebarTabs(),
              (std::vector<std::tuple<SidebarTab, bool, bool>>{{SidebarTab::summary, false, false}}));
    EXPECT_EQ(noticesNamed(AppDelegate::quorvelOnboardingCompleted).size(), completedBefore ? 0u : 1u);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
