/*
 * Follows links and items from a request to open them to the command the desktop is given, or to
 * the alert that says why nothing opened. Most tests store an item in a test database, open it,
 * run the manual executor until idle and compare the recorded launches and alerts. The recording
 * launcher also plays the desktop's answers, so a test chooses which applications exist and how
 * xdg-open ends. One test uses the system launcher with a script in place of xdg-open, and the
 * last one starts from a clicked Markdown link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/AnalyticsService.h"
#include "app/deeplinks/AppItemOpening.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "core/shell/AlertPresenter.h"
#include "database/DatabaseTestSupport.h"
#include "database/items/ItemStore.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLauncher.h"
#include "support/TempDir.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Arguments = std::vector<std::string>;

// Starts no process: it keeps the argument lists and gives back answers the test can change
// between openings.
struct RecordingLauncher : platform::ProcessLauncher {
  // The launch is recorded whatever the outcome, so a failed opening still appears in the list,
  // and an empty list means xdg-open was not tried.
  platform::LaunchOutcome launch(const Arguments& arguments, std::chrono::milliseconds) override {
    launches.push_back(arguments);
    return outcome;
  }
  // The desktop's answer to what runs: the application of a link scheme, say, or of a file's type.
  std::optional<std::string> runCapturingOutput(const Arguments& arguments,
                                                std::chrono::milliseconds) override {
    runs.push_back(arguments);
    // The file type query has to be matched first: its last argument is a file path, which also
    // lacks the scheme prefix and would otherwise get the application answer. For example,
    // "xdg-mime query default text/markdown" falls to the second line, and
    // "x-scheme-handler/obsidian" to the last.
    if (arguments.size() == 4 && arguments[2] == "filetype") return fileType;
    if (arguments.size() == 4 && !arguments[3].starts_with("x-scheme-handler/")) return fileApplication;
    return output;
  }
  std::vector<Arguments> launches;
  std::vector<Arguments> runs;
  // The answers carry the newline a command prints. A lone newline stands for no application set,
  // and nullopt for a desktop that could not be asked.
  std::optional<std::string> output = std::string("obsidian.desktop\n");
  std::optional<std::string> fileType = std::string("text/markdown\n");
  std::optional<std::string> fileApplication = std::string("org.gnome.TextEditor.desktop\n");
  // What xdg-open makes of every launch.
  platform::LaunchOutcome outcome = platform::LaunchOutcome::exitedWith(0);
};

struct RecordingAnalytics : AnalyticsService {
  void trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) override {
    calls.push_back("opened:" + std::string(linkID) + ":" + std::string(trigger));
  }
  void trackContactSupport(std::string_view trigger) override {
    calls.push_back("support:" + std::string(trigger));
  }
  std::vector<std::string> calls;
};

struct RecordingAlerts : AlertPresenter {
  // The choice handler is dropped, so no alert here is ever answered and the tests look only at
  // what was shown.
  void present(const Alert& alert, ChoiceHandler) override { alerts.push_back(alert); }
  std::vector<Alert> alerts;
};

// Reporting and launching are judged apart: four requests give three reported openings but only
// two launches.
TEST(ExternalLinkOpener, ReportsEveryOpeningAndOpensOnlyWebAddresses) {
  platform::ManualExecutor executor;
  RecordingAnalytics analytics;
  RecordingLauncher launcher;
  ExternalLinkOpener opener(analytics, launcher, executor.executor());

  // The opening is reported with the full trigger, while the support report shortens
  // "help_menu_contact_support" to "help_menu". The trigger "settings" stays as it is in both.
  opener.open(ExternalLinks::contactSupport(), "help_menu_contact_support");
  opener.open(ExternalLinks::contactSupport(), "settings");
  // Text that is no address is neither reported nor launched, which is why "broken" is missing
  // from the expected calls.
  opener.open(ExternalLink{"broken", "not a url"}, "x");
  // A well-formed address that is not on the web is reported but never launched.
  opener.open(*Url::parse("file:///etc/passwd"), "walkthrough_file", "walkthrough_step");
  executor.runUntilIdle();

  EXPECT_EQ(analytics.calls, (std::vector<std::string>{
                                 "opened:contact_support:help_menu_contact_support",
                                 "support:help_menu",
                                 "opened:contact_support:settings",
                                 "support:settings",
                                 "opened:walkthrough_file:walkthrough_step",
                             }));
  ASSERT_EQ(launcher.launches.size(), 2u);
  EXPECT_EQ(launcher.launches[0], (Arguments{"xdg-open", "https://docs.quorvel.invalid/doc/contact"}));
}

// Takes the address from the item's own "adapter" metadata, so each item in a test decides what
// the adapter answers.
struct TestAdapter : SourceAdapter {
  std::string_view sourceType() const override { return "folder"; }
  bool requiresReconciliation() const override { return true; }
  std::optional<std::string> openURL(const Item& item) const override {
    return item.metadataString("adapter");
  }
};

class ItemOpenerTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order of this list. The options
  // for the database point at the executor and main queue, so both must be declared before it; the
  // folder path comes last but is ready when this body runs.
  ItemOpenerTest()
      : mainQueue(executor),
        db(options()),
        demo(db.db()),
        opener(db.db(), demo, alerts, launcher, mainQueue, executor.executor()) {
    executor.runUntilIdle();
    // The files the tests open are there: one that is not is told without asking xdg-open.
    std::filesystem::create_directories(notes);
    // The name with a space is there for the test that decodes "%20" in a file address.
    for (const char* name : {"a.md", "b c.md", "cited.md"}) std::ofstream(notes + "/" + name) << "# note\n";
    // Source 1 has the real folder the tests use. Source 2 has no configuration and so no folder,
    // which makes it the case where file paths must be refused.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace, config, is_active) VALUES "
          "(1, 'folder', 'notes', '{\"path\":\"" +
              notes +
              "\"}', 1), (2, 'chrome', 'clips', NULL, 1), "
              "(3, 'obsidian', 'vault', '{\"path\":\"/home/u/Vault\"}', 1);",
          "test.sources");
    });
  }

  SourcesDatabase::Options options() {
    SourcesDatabase::Options value;
    value.mainQueue = &mainQueue;
    value.queueExecutor = &executor;
    return value;
  }

  // Returns the row id that the upsert gives, which is what the opener takes; the stable id is
  // only the name within the source. The write runs on the database's write queue.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId, nlohmann::json metadata) {
    Item item;
    item.sourceId = sourceId;
    item.itemId = stableId;
    item.displayName = stableId;
    item.metadata = std::move(metadata);
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }

  // Clears earlier launches first, so the result belongs to this opening alone. Recorded queries
  // and alerts are left, and a test that counts those clears them itself.
  std::vector<Arguments> openAndRun(std::int64_t itemId) {
    launcher.launches.clear();
    opener.open(itemId);
    executor.runUntilIdle();
    return launcher.launches;
  }

  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  testing_support::TestDatabase db;
  PublicDemoManager demo;
  RecordingAlerts alerts;
  RecordingLauncher launcher;
  ItemOpener opener;
  // The folder below is derived from this one, so it has to be declared first.
  testing_support::TempDir home;
  // The folder source's folder.
  const std::string notes = (home.path() / "Notes").string();
};

TEST_F(ItemOpenerTest, OpensTheFirstAddressThatPassesTheCheck) {
  // Both addresses would pass here, and the file path is taken before the web address.
  const auto inside = addItem(1, "a", {{"filepath", notes + "/a.md"}, {"url", "https://x.example/a"}});
  EXPECT_EQ(openAndRun(inside), (std::vector<Arguments>{{"xdg-open", notes + "/a.md"}}));

  // The path begins with the folder's text but leaves it through "..": "Notes/../Other/b.md" is
  // really "Other/b.md". It is refused, and the web address is tried next.
  const auto outside =
      addItem(1, "b", {{"filepath", notes + "/../Other/b.md"}, {"url", "https://x.example/b"}});
  EXPECT_EQ(openAndRun(outside), (std::vector<Arguments>{{"xdg-open", "https://x.example/b"}}));

  // A file path that is a number counts as missing and does not end the search, so the web address
  // still opens.
  const auto notText = addItem(1, "c", {{"filepath", 7}, {"url", "https://x.example/c"}});
  EXPECT_EQ(openAndRun(notText), (std::vector<Arguments>{{"xdg-open", "https://x.example/c"}}));

  // For a source without a folder a file is refused in either form, as a file address or as a
  // path, and so is an unknown scheme.
  const auto clipFile = addItem(2, "d", {{"url", "file:///etc/passwd"}});
  EXPECT_TRUE(openAndRun(clipFile).empty());
  const auto clipFilepath = addItem(2, "e", {{"filepath", notes + "/a.md"}});
  EXPECT_TRUE(openAndRun(clipFilepath).empty());
  const auto custom = addItem(2, "f", {{"url", "x-custom://run"}});
  EXPECT_TRUE(openAndRun(custom).empty());

  // An id with no item opens nothing and, like the refusals above, shows no alert.
  EXPECT_TRUE(openAndRun(9999).empty());
  EXPECT_TRUE(alerts.alerts.empty());
}

TEST_F(ItemOpenerTest, AdapterAddressWinsAndPassesTheSameCheck) {
  // Registered for the type of source 1, so from here on the adapter is asked about that source's
  // items.
  db->sources().registerSourceAdapter("folder", std::make_unique<TestAdapter>());
  const auto web = addItem(1, "a", {{"adapter", "https://adapter.example/a"}, {"filepath", notes + "/a.md"}});
  EXPECT_EQ(openAndRun(web), (std::vector<Arguments>{{"xdg-open", "https://adapter.example/a"}}));
  // The adapter's file address is turned back into a path, with "b%20c.md" becoming "b c.md", and
  // xdg-open gets that path.
  const auto fileUrl = addItem(1, "b", {{"adapter", "file://" + notes + "/b%20c.md"}});
  EXPECT_EQ(openAndRun(fileUrl), (std::vector<Arguments>{{"xdg-open", notes + "/b c.md"}}));
}

TEST_F(ItemOpenerTest, FilesShownOnTheDesktopPassTheOpeningRule) {
  const auto note = addItem(1, "a", {{"filepath", notes + "/a.md"}});
  const auto clip = addItem(2, "b", {{"filepath", notes + "/a.md"}});
  const auto check = [this](std::int64_t itemId, std::string path) {
    // The outer optional says whether the coroutine ended and the inner one holds its answer. A
    // refusal can then be told from a call that never finished.
    std::optional<std::optional<std::string>> answer;
    // Captures nothing and takes everything as parameters, because a coroutine keeps its
    // parameters in its own frame but not the captures of its lambda. The two references stay
    // valid as the queue is drained before the helper returns.
    auto asking = [](ItemOpener& items, std::int64_t id, std::string p,
                     std::optional<std::optional<std::string>>& out) -> asio::awaitable<void> {
      out = co_await items.fileInsideItemSource(id, std::move(p));
    };
    platform::coSpawn(executor.executor(), asking(opener, itemId, std::move(path), answer));
    executor.runUntilIdle();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::nullopt);
  };
  // No such file was created, so the answer rests on the path alone. It comes back tidied, with
  // "/sub/./b.pdf" as "/sub/b.pdf".
  EXPECT_EQ(check(note, notes + "/sub/./b.pdf"), notes + "/sub/b.pdf");
  EXPECT_EQ(check(note, notes + "/../Other/b.md"), std::nullopt);
  // "NotesOther" starts with the same letters as "Notes" but is a different folder, so comparing
  // plain text prefixes would not be enough.
  EXPECT_EQ(check(note, notes + "Other/b.md"), std::nullopt);
  // The folder itself is not a file inside it, and the relative path on the next line is refused
  // even though it names the folder.
  EXPECT_EQ(check(note, notes), std::nullopt);
  EXPECT_EQ(check(note, "Notes/a.md"), std::nullopt);
  // A browser clip keeps no files in a folder of its own.
  EXPECT_EQ(check(clip, notes + "/a.md"), std::nullopt);
  EXPECT_EQ(check(9999, notes + "/a.md"), std::nullopt);
  // Asking about a path only checks it; nothing may be opened along the way.
  EXPECT_TRUE(launcher.launches.empty());
}

// A vault item opens through its vault link when the desktop has an application for it; without
// one (a stock desktop without the vault's program) the note's file opens instead, and only then
// does an alert say so; when the file cannot be opened either, the alert says why and nothing is
// opened. When the desktop cannot be asked, the link is handed over as before.
TEST_F(ItemOpenerTest, AVaultLinkNoApplicationTakesOpensTheNotesFileOrSaysWhyNothingOpened) {
  // A real folder with a real note is needed, because the fallback looks at whether the file is
  // there.
  testing_support::TempDir vault;
  std::filesystem::create_directories(vault.path() / "Trips");
  const std::string file = (vault.path() / "Trips" / "Bergen.md").string();
  std::ofstream(file) << "# Bergen\n";
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, config, is_active) VALUES (4, 'obsidian', "
        "'vault:temp', '{\"path\":\"" +
            vault.path().string() + "\"}', 1)",
        "test.sources");
  });
  const auto note = addItem(4, "n", {{"filepath", file}});
  const Arguments link{"xdg-open", "obsidian://open?path=" + file};
  EXPECT_EQ(openAndRun(note), std::vector<Arguments>{link});
  // One query was enough: when the link has an application, the note's file type is not asked
  // about.
  ASSERT_EQ(launcher.runs.size(), 1u);
  EXPECT_EQ(launcher.runs[0], (Arguments{"xdg-mime", "query", "default", "x-scheme-handler/obsidian"}));
  EXPECT_TRUE(alerts.alerts.empty());

  // Expects exactly one alert, then clears the list so the next opening is counted from zero. The
  // empty alert stands in when none was shown, so the test fails on its checks instead of reading
  // past an empty list.
  const auto told = [&] {
    const std::size_t shown = alerts.alerts.size();
    EXPECT_EQ(shown, 1u);
    const Alert alert = shown > 0 ? alerts.alerts.back() : Alert{};
    alerts.alerts.clear();
    EXPECT_EQ(alert.title, "No application opens Obsidian links");
    return alert.message;
  };
  // A lone newline: the desktop answered, but names no application for the scheme.
  launcher.output = std::string("\n");
  launcher.runs.clear();
  EXPECT_EQ(openAndRun(note), (std::vector<Arguments>{{"xdg-open", file}}));
  // The order matters: the scheme is asked first, then the file's type, and the type's answer
  // without its newline is used in the third query.
  EXPECT_EQ(launcher.runs,
            (std::vector<Arguments>{{"xdg-mime", "query", "default", "x-scheme-handler/obsidian"},
                                    {"xdg-mime", "query", "filetype", file},
                                    {"xdg-mime", "query", "default", "text/markdown"}}));
  EXPECT_EQ(told(),
            "Nothing on this desktop is set to open obsidian: links, so the note's file was opened instead.");

  // No application for the file's type either: nothing opens, and the alert says so.
  launcher.fileApplication = std::string("\n");
  EXPECT_TRUE(openAndRun(note).empty());
  EXPECT_EQ(
      told(),
      "Nothing on this desktop is set to open obsidian: links, nor files of the note's type (text/markdown), "
      "so the note could not be opened. Choose an application for such files in your desktop's settings, or "
      "install the vault's own program.");

  // The desktop cannot be asked about the file: it is handed over, and whatever became of it by
  // xdg-open's status is told: one that could not start, and one whose application for the type
  // could not start (as emacs-nox, which needs a terminal, where xdg-open ends with status 4).
  launcher.fileType = std::nullopt;
  const std::vector<std::pair<platform::LaunchOutcome, std::string>> failures = {
      {platform::LaunchOutcome{}, "xdg-open could not be started (the xdg-utils package installs it)"},
      {platform::LaunchOutcome::exitedWith(4),
       "the application this desktop opens it with could not open it (xdg-open ended with status 4)"},
      {platform::LaunchOutcome::exitedWith(3),
       "no application on this desktop opens it (xdg-open ended with status 3)"},
  };
  // The file type stays unknown throughout, so the launch is tried each time and only its outcome
  // changes the reason in the alert.
  for (const auto& [outcome, reason] : failures) {
    launcher.outcome = outcome;
    EXPECT_EQ(openAndRun(note), (std::vector<Arguments>{{"xdg-open", file}}));
    EXPECT_EQ(
        told(),
        "Nothing on this desktop is set to open obsidian: links, and the note's file could not be opened "
        "instead: " +
            reason + ". Tried: xdg-open \u201c" + file + "\u201d.");
  }
  // Still running when the wait ends: xdg-open runs the application in the foreground.
  launcher.outcome = platform::LaunchOutcome::running();
  EXPECT_EQ(openAndRun(note), (std::vector<Arguments>{{"xdg-open", file}}));
  EXPECT_EQ(told(),
            "Nothing on this desktop is set to open obsidian: links, so the note's file was opened instead.");
  // Restored so that the next case fails only because the file is gone.
  launcher.outcome = platform::LaunchOutcome::exitedWith(0);

  // A note whose file is gone.
  std::filesystem::remove(file);
  EXPECT_TRUE(openAndRun(note).empty());
  EXPECT_EQ(
      told(),
      "Nothing on this desktop is set to open obsidian: links, and the note's file is not there to open "
      "instead: it was moved or deleted since the vault was read.");

  // Not being able to ask is treated differently from the answer "none": the link is handed over
  // without an alert, even though the note's file no longer exists.
  launcher.output = std::nullopt;
  EXPECT_EQ(openAndRun(note), std::vector<Arguments>{link});
  EXPECT_TRUE(alerts.alerts.empty());
}

// An original the desktop did not open is told in words, with what was tried; one it opened, or
// whose application still runs, is not.
TEST_F(ItemOpenerTest, AnOriginalThatDidNotOpenIsToldWithWhatWasTried) {
  const auto note = addItem(1, "a", {{"filepath", notes + "/a.md"}});
  const auto page = addItem(1, "b", {{"url", "https://x.example/b"}});
  // One opening with its outcome and the expected alert text; nullopt means that no alert may
  // appear.
  struct Case {
    std::int64_t item;
    platform::LaunchOutcome outcome;
    std::optional<std::string> told;
  };
  // A status above 128 is read as the signal that ended the process, so 128 + 9 = 137 is told as
  // signal 9 and not as status 137. The item varies too, since the text quotes either the path or
  // the web address that was tried.
  const std::vector<Case> cases = {
      {note, platform::LaunchOutcome::exitedWith(4),
       "Nothing was opened: the application this desktop opens it with could not open it (xdg-open ended "
       "with status 4). Tried: xdg-open \u201c" +
           notes + "/a.md\u201d."},
      {page, platform::LaunchOutcome::exitedWith(3),
       "Nothing was opened: no application on this desktop opens it (xdg-open ended with status 3). Tried: "
       "xdg-open \u201chttps://x.example/b\u201d."},
      {note, platform::LaunchOutcome::exitedWith(2),
       "Nothing was opened: xdg-open found nothing there to open (status 2). Tried: xdg-open "
       "\u201c" +
           notes + "/a.md\u201d."},
      {note, platform::LaunchOutcome::exitedWith(128 + 9),
       "Nothing was opened: xdg-open was ended by signal 9. Tried: xdg-open \u201c" + notes + "/a.md\u201d."},
      {note, platform::LaunchOutcome{},
       "Nothing was opened: xdg-open could not be started (the xdg-utils package installs it). Tried: "
       "xdg-open "
       "\u201c" +
           notes + "/a.md\u201d."},
      {note, platform::LaunchOutcome::exitedWith(0), std::nullopt},
      {page, platform::LaunchOutcome::running(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since every round of the loop fails on the same lines.
    SCOPED_TRACE(c.told.value_or("opened"));
    launcher.outcome = c.outcome;
    alerts.alerts.clear();
    // Each case reaches xdg-open exactly once, also the failing ones: a failure is told and not
    // tried again.
    EXPECT_EQ(openAndRun(c.item).size(), 1u);
    if (!c.told) {
      EXPECT_TRUE(alerts.alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].title, "Could not open the original");
    EXPECT_EQ(alerts.alerts[0].message, *c.told);
    EXPECT_EQ(alerts.alerts[0].style, Alert::Style::warning);
  }
}

// A file that is plainly not there, or whose folder is not, is told in words without asking xdg-open,
// which would only say it found nothing there; an address on the web is handed over as ever.
TEST_F(ItemOpenerTest, AnOriginalThatIsNotThereIsToldWithoutAskingTheDesktop) {
  // This file is never created, but its folder exists, so the alert can name the file as the
  // missing part.
  const auto gone = addItem(1, "gone", {{"filepath", notes + "/gone.md"}});
  const auto note = addItem(1, "a", {{"filepath", notes + "/a.md"}});
  const auto page = addItem(1, "p", {{"url", "https://x.example/p"}});
  // Checks the parts shared by these cases, nothing launched and a single warning, and returns the
  // text that differs.
  const auto toldOnly = [&](std::int64_t item) {
    alerts.alerts.clear();
    EXPECT_TRUE(openAndRun(item).empty());
    EXPECT_EQ(alerts.alerts.size(), 1u);
    const Alert alert = alerts.alerts.empty() ? Alert{} : alerts.alerts.back();
    EXPECT_EQ(alert.title, "Could not open the original");
    EXPECT_EQ(alert.style, Alert::Style::warning);
    return alert.message;
  };
  EXPECT_EQ(toldOnly(gone), "Nothing was opened: the file \u201c" + notes +
                                "/gone.md\u201d cannot be found; it was renamed, moved or deleted.");

  // The folder renamed away, as a user tidying up does.
  std::filesystem::rename(notes, notes + " (old)");
  // The same text is expected for both items: once the folder is missing the alert names the
  // folder, even for a file that was not there before the rename.
  const std::string folderGone = "Nothing was opened: its folder \u201c" + notes +
                                 "\u201d cannot be found; it was renamed, moved or deleted, or its drive is "
                                 "not mounted.";
  EXPECT_EQ(toldOnly(note), folderGone);
  EXPECT_EQ(toldOnly(gone), folderGone);
  alerts.alerts.clear();
  // The web item belongs to the same source, yet the missing folder does not hold it back.
  EXPECT_EQ(openAndRun(page), (std::vector<Arguments>{{"xdg-open", "https://x.example/p"}}));
  EXPECT_TRUE(alerts.alerts.empty());

  // Back in its place, the file opens again.
  std::filesystem::rename(notes + " (old)", notes);
  EXPECT_EQ(openAndRun(note), (std::vector<Arguments>{{"xdg-open", notes + "/a.md"}}));
  EXPECT_TRUE(alerts.alerts.empty());
}

// The real launcher over an xdg-open that fails as the stock one does where the desktop's
// application for the file cannot start: the alert says it failed, not that it opened.
TEST(ItemOpenerRealLauncherTest, AnXdgOpenThatExitsNonZeroIsToldAsAFailure) {
  // Holds only the script that takes the place of xdg-open.
  testing_support::TempDir tools;
  const std::filesystem::path script = tools.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nexit 4\n";
  // The script needs the execute permission, or it could not be started and the alert would give a
  // different reason.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The script's folder goes in front, so a search by name finds it before an installed xdg-open.
  // The old value is kept behind it, or the usual folders if there was none.
  ASSERT_EQ(setenv("PATH", (tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);
  testing_support::TempDir notes;
  const std::string file = (notes.path() / "a.md").string();
  std::ofstream(file) << "# A\n";

  platform::ManualExecutor executor;
  platform::MainQueue mainQueue(executor);
  // The parts are put together by hand as in the fixture, because the opener must get the system
  // launcher here instead of the recording one.
  SourcesDatabase::Options options;
  options.mainQueue = &mainQueue;
  options.queueExecutor = &executor;
  testing_support::TestDatabase db(options);
  PublicDemoManager demo(db.db());
  RecordingAlerts alerts;
  ItemOpener opener(db.db(), demo, alerts, platform::ProcessLauncher::system(), mainQueue,
                    executor.executor());
  executor.runUntilIdle();
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, config, is_active) VALUES (1, 'folder', "
        "'notes', '{\"path\":\"" +
            notes.path().string() + "\"}', 1)",
        "test.sources");
  });
  Item item;
  item.sourceId = 1;
  item.itemId = "a";
  item.displayName = "a";
  item.metadata = nlohmann::json{{"filepath", file}};
  const std::int64_t id =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  opener.open(id);
  executor.runUntilIdle();
  // The script's status 4 has to come back from a real process for this alert to appear; treating
  // a successful start as an opening would show none.
  ASSERT_EQ(alerts.alerts.size(), 1u);
  EXPECT_EQ(
      alerts.alerts[0].message,
      "Nothing was opened: the application this desktop opens it with could not open it (xdg-open ended "
      "with status 4). Tried: xdg-open \u201c" +
          file + "\u201d.");
}

TEST_F(ItemOpenerTest, DemoItemsShowTheAlertAndOpenNothing) {
  // The web address would open for an ordinary item, so it is the demo mark alone that stops it,
  // and with an alert instead of silently.
  const auto demoItem = addItem(1, "demo", {{"bundled_demo_item", 1}, {"url", "https://x.example/demo"}});
  EXPECT_TRUE(openAndRun(demoItem).empty());
  ASSERT_EQ(alerts.alerts.size(), 1u);
  EXPECT_EQ(alerts.alerts[0].title, "Original opening disabled");
  EXPECT_EQ(alerts.alerts[0].message, "Original opening is disabled for bundled demo content.");
  EXPECT_EQ(alerts.alerts[0].buttons, (std::vector<std::string>{"OK"}));
}

// The program's road from a click in a Markdown page to the desktop: the page's link policy over
// the program's item opening.
TEST_F(ItemOpenerTest, MarkdownCitationLinksOpenWebSourcesOrTheItem) {
  RecordingAnalytics analytics;
  ExternalLinkOpener links(analytics, launcher, executor.executor());
  // Joins the fixture's item opener with a link opener on the same launcher, so web pages and
  // files land in one list of launches.
  AppItemOpening opening(opener, links);
  platform::NotificationCenter center;
  MarkdownLinkPolicy::DatabaseItemLookup lookup(db.db());
  MarkdownLinkPolicy policy(center, opening, lookup, mainQueue.executor());
  const auto item = addItem(1, "cited", {{"filepath", notes + "/cited.md"}});
  // Activates the address as a click would and returns only what that click launched. The flag is
  // passed on to the policy as the alternate kind of click.
  const auto click = [&](const std::string& address, bool alternate) {
    launcher.launches.clear();
    policy.linkActivated(*Url::parse(address), alternate);
    executor.runUntilIdle();
    return launcher.launches;
  };
  // The last part of the path is the item's row id, which lets the policy find the item when the
  // citation's source cannot be used.
  const std::string citation = "quorvel-chat-citation://citation/" + std::to_string(item);
  EXPECT_EQ(click(citation + "?source=https%3A%2F%2Fa.example%2Fp", true),
            (std::vector<Arguments>{{"xdg-open", "https://a.example/p"}}));
  EXPECT_EQ(click(citation + "?source=file%3A%2F%2F%2Fetc%2Fpasswd", true),
            (std::vector<Arguments>{{"xdg-open", notes + "/cited.md"}}));
  EXPECT_EQ(click("https://b.example/x", false),
            (std::vector<Arguments>{{"xdg-open", "https://b.example/x"}}));
  // A plain link has no item to fall back on, so a refused address opens nothing at all.
  EXPECT_TRUE(click("file:///etc/passwd", false).empty());
  EXPECT_TRUE(click("tessaro://chat?session=1", false).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
