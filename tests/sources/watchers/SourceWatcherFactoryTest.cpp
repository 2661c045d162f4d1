/*
 * Runs a table of configurations through SourceWatcherFactory::createWatcher() and checks, row by
 * row, the watcher that comes back and the exact text logged to standard output. A row carries a
 * type, namespace and JSON configuration, plus the Check its watcher has to pass; an empty Check
 * means the factory must return null. The loop turns the row into factory options with fake clip
 * folders, hosted-process answer and Feedbin maker, and captures stdout around the one call. Rows
 * share the database, executor and Feedbin records, so the loop clears the records before the call
 * and drains the executor after the checks.
 */
#include "sources/watchers/SourceWatcherFactory.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/Url.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "sources/feedbin/FeedbinSourceWatcher.h"
#include "sources/feedbin/FeedbinSourceWatching.h"
#include "sources/watchers/ChromeSourceWatcher.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/MailSourceWatcher.h"
#include "sources/watchers/StubSourceWatchers.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using BrowserType = BookmarkSourceWatcher::BrowserType;

// The whole line the shared logger writes for a FileWatcher message of each level.
std::string infoLine(const std::string& message) { return ".fileWatcher - \u2139\uFE0F " + message + "\n"; }
// The newline belongs to the line, so the loop can join several expected lines by plain
// concatenation. The sign here is followed by the variation selector U+FE0F, as in infoLine();
// errorLine() has none, and the comparison is exact.
std::string warningLine(const std::string& message) {
  return ".fileWatcher - \u26A0\uFE0F " + message + "\n";
}
std::string errorLine(const std::string& message) { return ".fileWatcher - \u274C " + message + "\n"; }

// Rows pass paths holding a space or a percent sign, such as "/srv/docs/50%", and expect the same
// plain path back as the watcher's root, so the URL text has to survive the round trip.
std::string fileURL(const std::string& path) { return fileURLText(path).value(); }

// Does no watching at all: it keeps just enough state for the loop's namespace and delegate
// checks, and its address lets a row prove that the factory returned the very object the maker
// built.
class FakeFeedbinWatcher final : public FeedbinSourceWatching {
 public:
  explicit FakeFeedbinWatcher(std::string sourceNamespace) : namespace_(std::move(sourceNamespace)) {}
  const std::string& sourceType() const override { return type_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  // Gives null both when no delegate was set and when the delegate has since been destroyed; the
  // loop relies on the first case.
  std::shared_ptr<SourceWatcherDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void startWatching() override {}
  void stopWatching() override {}
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override {
    // The co_return is what makes this body a coroutine; a plain return would not compile for an
    // awaitable.
    co_return std::vector<SourceChange>{};
  }
  void setOnConfigUpdated(ConfigUpdated) override {}
  void updateRefreshInterval(FeedbinRefreshInterval) override {}
  void refreshNow() override {}

 private:
  // Held as members because sourceType() and sourceNamespace() return references, which have to
  // stay valid as long as the watcher does.
  const std::string type_ = "feedbin";
  const std::string namespace_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;
};

// What a built watcher must be and watch; the row's namespace and the absent delegate are checked
// for every watcher.
using Check = std::function<void(SourceWatcher&)>;

// The returned lambda owns copies of both texts, since it runs long after this call has ended.
// ASSERT_NE inside it leaves only the lambda, so a watcher of the wrong class fails its own row
// and the loop goes on to the next.
Check watchesRoot(std::string type, std::string root) {
  return [type, root](SourceWatcher& watcher) {
    EXPECT_EQ(watcher.sourceType(), type);
    auto* tree = dynamic_cast<FileTreeSourceWatcher*>(&watcher);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->rootPath(), root);
  };
}

// Order and repeats count: a row may expect the current folder twice, which is how it shows that
// the folder was also passed as the preferred one.
Check watchesClipFolders(std::vector<fs::path> folders) {
  return [folders](SourceWatcher& watcher) {
    EXPECT_EQ(watcher.sourceType(), "chrome");
    auto* chrome = dynamic_cast<ChromeSourceWatcher*>(&watcher);
    ASSERT_NE(chrome, nullptr);
    EXPECT_EQ(chrome->folders(), folders);
  };
}

// The rows using this spell the browser "FIREFOX" and "Edge", so the match on the browser name has
// to ignore case, unlike the match on the source type.
Check readsBookmarksOf(BrowserType browser) {
  return [browser](SourceWatcher& watcher) {
    EXPECT_EQ(watcher.sourceType(), "bookmark");
    auto* bookmark = dynamic_cast<BookmarkSourceWatcher*>(&watcher);
    ASSERT_NE(bookmark, nullptr);
    EXPECT_EQ(rawValue(bookmark->browserType()), rawValue(browser));
  };
}

Check followsFeeds(std::vector<std::string> urls) {
  return [urls](SourceWatcher& watcher) {
    EXPECT_EQ(watcher.sourceType(), "feed");
    auto* feed = dynamic_cast<FeedSourceWatcher*>(&watcher);
    ASSERT_NE(feed, nullptr);
    std::vector<std::string> texts;
    for (const Url& url : feed->feedURLs()) texts.push_back(url.absoluteString());
    EXPECT_EQ(texts, urls);
  };
}

// Compares the whole configuration, so a field lost on the way from the JSON to the watcher shows
// up here.
Check readsMail(MailSourceConfig config) {
  return [config](SourceWatcher& watcher) {
    EXPECT_EQ(watcher.sourceType(), "mail");
    auto* mail = dynamic_cast<MailSourceWatcher*>(&watcher);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->config(), config);
  };
}

TEST(SourceWatcherFactory, BuildsTheWatcherOfEachTypeFromItsConfigurationOrNothingWithItsMessage) {
  testing_support::TestDatabase database;
  // Declared ahead of the main queue and the clock, which are both constructed on it, so it is
  // also destroyed after them.
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue(executor);
  platform::ManualClock clock(executor);
  platform::NotificationCenter center;

  // The browser-clip storage as the factory sees it: the current folder (none: it throws) and the
  // compatible folders, which name the preferred folder and whether older ones were asked for.
  struct ClipStorage {
    std::optional<fs::path> current;
    // Wins over everything else: the fake folder list stays empty even if the factory passes a
    // preferred folder, which is the only way the table reaches the "Unable to resolve" message.
    bool noFolders = false;
  };
  // Two distinct paths, so the folder list itself tells whether the older location was asked for.
  const fs::path kCurrentClips = "/data/group/WebClips";
  const fs::path kLegacyClips = "/data/legacy/WebClips";

  // One call of the maker as the factory made it. The database is kept as a pointer because the
  // row checks its identity, not its content.
  struct FeedbinCall {
    std::string sourceNamespace;
    FeedbinSourceConfig config;
    SourcesDatabase* database = nullptr;
  };
  // The makers and the row checks below capture these two by reference and read them only when
  // they run, so they have to be declared before the table and outlive it.
  std::vector<FeedbinCall> feedbinCalls;
  std::shared_ptr<FakeFeedbinWatcher> madeFeedbin;
  const SourceWatcherFactory::FeedbinWatcherMaker recordingMaker =
      [&](const std::string& sourceNamespace, const FeedbinSourceConfig& config, SourcesDatabase& db) {
        feedbinCalls.push_back({sourceNamespace, config, &db});
        // A second owner of the fake: it lets the row compare addresses, and it keeps the object
        // alive after the loop drops the watcher, until the next row resets it.
        madeFeedbin = std::make_shared<FakeFeedbinWatcher>(sourceNamespace);
        return madeFeedbin;
      };
  // The return type has to be spelled out: a body that only throws would be deduced as returning
  // void, which does not fit the maker's signature.
  const SourceWatcherFactory::FeedbinWatcherMaker throwingMaker =
      [](const std::string&, const FeedbinSourceConfig&,
         SourcesDatabase&) -> std::shared_ptr<FeedbinSourceWatching> {
    // This text must reappear at the end of the expected error line, so the factory has to catch
    // the exception and log its message instead of letting it through.
    throw std::runtime_error("no network session");
  };

  // Complete enough to parse; the row for an unreadable configuration has the email alone and must
  // be refused before the maker is called.
  const Json feedbinConfig = {
      {"email", "me@example.com"}, {"keychainAccount", "feedbin-1"}, {"refreshInterval", "24h"}};
  const Json mailConfig = {
      {"accountPath", "/home/me/Mail/V10/ACCOUNT-1"}, {"accountName", "Work"}, {"dateRange", "3m"}};
  // A relative path is expected to resolve against the working directory: run from /work, "notes"
  // must give the root /work/notes.
  const std::string cwd = fs::current_path().string();

  // The rows use designated initializers, which must follow the order of declaration, so moving a
  // field here breaks the table. Fields a row leaves out take their defaults: no check, no log
  // lines, not hosted, no current clip folder.
  struct Row {
    std::string name;
    std::string type;
    std::string sourceNamespace;
    Json config;
    Check check;  // empty: no watcher
    // Empty means that the factory must print nothing, not that the output goes unchecked.
    std::vector<std::string> lines;
    bool hosted = false;
    ClipStorage clips;
    // Left empty, the factory gets no maker and has to build the real FeedbinSourceWatcher itself.
    SourceWatcherFactory::FeedbinWatcherMaker feedbinMaker;
    // Runs whether or not a watcher came back, so a row that expects null can still look at the
    // recorded calls.
    std::function<void()> after;
  };
  // The rows pin the order of the fallbacks. A vault takes a usable securedURL, then path, then
  // its namespace; a folder stops after path and logs an error, since "folder:1" is no path. A
  // securedURL counts only as a file URL without a foreign host: "/srv/docs" is passed over in
  // favour of "/srv/fallback". In a feed list, text that is no URL is dropped, but a number such
  // as 5 rejects the whole list.
  const std::vector<Row> rows = {
      // The type is matched exactly, in any other spelling it is unknown.
      {.name = "capitalised type",
       .type = "Obsidian",
       .sourceNamespace = "/vaults/a",
       .config = Json::object(),
       .lines = {warningLine("Unknown source type: Obsidian")}},
      {.name = "browser type",
       .type = "browser",
       .sourceNamespace = "browser:x",
       .config = Json::object(),
       .lines = {warningLine("Unknown source type: browser")}},

      {.name = "vault by secured URL",
       .type = "obsidian",
       .sourceNamespace = "/vaults/ns",
       .config = {{"securedURL", fileURL("/vaults/My Notes")}, {"path", "/vaults/other"}},
       .check = watchesRoot("obsidian", "/vaults/My Notes"),
       .lines = {infoLine("Using security-scoped URL for ObsidianSourceWatcher")}},
      {.name = "vault by path",
       .type = "obsidian",
       .sourceNamespace = "/vaults/ns",
       .config = {{"path", "/vaults/by-path"}},
       .check = watchesRoot("obsidian", "/vaults/by-path"),
       .lines = {warningLine("Using plain file URL for ObsidianSourceWatcher (may fail)")}},
      {.name = "vault by namespace",
       .type = "obsidian",
       .sourceNamespace = "/vaults/Work Notes",
       .config = {{"path", 12}},
       .check = watchesRoot("obsidian", "/vaults/Work Notes"),
       .lines = {warningLine("Using plain file URL for ObsidianSourceWatcher (may fail)")}},
      {.name = "vault, configuration not an object",
       .type = "obsidian",
       .sourceNamespace = "/vaults/ns",
       .config = nullptr,
       .check = watchesRoot("obsidian", "/vaults/ns"),
       .lines = {warningLine("Using plain file URL for ObsidianSourceWatcher (may fail)")}},
      {.name = "vault by relative path",
       .type = "obsidian",
       .sourceNamespace = "/vaults/ns",
       .config = {{"path", "notes"}},
       .check = watchesRoot("obsidian", (fs::path(cwd) / "notes").string()),
       .lines = {warningLine("Using plain file URL for ObsidianSourceWatcher (may fail)")}},

      {.name = "folder by secured URL",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"securedURL", fileURL("/srv/docs/50%")}, {"path", "/srv/other"}},
       .check = watchesRoot("folder", "/srv/docs/50%"),
       .lines = {infoLine("Using security-scoped URL for FolderSourceWatcher")}},
      {.name = "folder path of another type",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"path", 5}},
       .lines = {errorLine("No valid path or URL for FolderSourceWatcher")}},
      {.name = "folder with an empty path",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"path", ""}},
       .lines = {errorLine("No valid path or URL for FolderSourceWatcher")}},
      {.name = "secured URL that is a plain path",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"securedURL", "/srv/docs"}, {"path", "/srv/fallback"}},
       .check = watchesRoot("folder", "/srv/fallback"),
       .lines = {warningLine("Using plain file URL for FolderSourceWatcher (may fail in sandbox)")}},
      {.name = "secured URL of another scheme",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"securedURL", "https://example.com/srv/docs"}, {"path", "/srv/fallback"}},
       .check = watchesRoot("folder", "/srv/fallback"),
       .lines = {warningLine("Using plain file URL for FolderSourceWatcher (may fail in sandbox)")}},
      {.name = "secured URL naming another host",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"securedURL", "file://server/srv/docs"}},
       .lines = {errorLine("No valid path or URL for FolderSourceWatcher")}},
      {.name = "secured URL that is an object",
       .type = "folder",
       .sourceNamespace = "folder:1",
       .config = {{"securedURL", {{"path", "/srv/docs"}}}},
       .lines = {errorLine("No valid path or URL for FolderSourceWatcher")}},

      {.name = "mail, readable configuration",
       .type = "mail",
       .sourceNamespace = "mail:work",
       .config = mailConfig,
       .check = readsMail(MailSourceConfig::from(mailConfig).value())},
      {.name = "mail, unreadable configuration",
       .type = "mail",
       .sourceNamespace = "mail:work",
       .config = {{"accountPath", 7}, {"accountName", "Work"}}},

      {.name = "bookmark in capitals",
       .type = "bookmark",
       .sourceNamespace = "bookmark:firefox",
       .config = {{"browser", "FIREFOX"}},
       .check = readsBookmarksOf(BrowserType::firefox)},
      {.name = "bookmark",
       .type = "bookmark",
       .sourceNamespace = "bookmark:edge",
       .config = {{"browser", "Edge"}},
       .check = readsBookmarksOf(BrowserType::edge)},
      {.name = "bookmark of an unknown browser",
       .type = "bookmark",
       .sourceNamespace = "bookmark:opera",
       .config = {{"browser", "opera"}}},
      {.name = "bookmark browser of another type",
       .type = "bookmark",
       .sourceNamespace = "bookmark:x",
       .config = {{"browser", 1}}},

      {.name = "feed without URLs",
       .type = "feed",
       .sourceNamespace = "feed:1",
       .config = {{"urls", Json::array()}},
       .check = followsFeeds({})},
      {.name = "feed drops what is no URL",
       .type = "feed",
       .sourceNamespace = "feed:1",
       .config = {{"urls", {"https://a.example/rss", "not a url", "", "https://b.example/feed?x=1"}}},
       .check = followsFeeds({"https://a.example/rss", "https://b.example/feed?x=1"})},
      {.name = "feed list holding a number",
       .type = "feed",
       .sourceNamespace = "feed:1",
       .config = {{"urls", {"https://a.example/rss", 5}}}},
      {.name = "feed URLs as one text",
       .type = "feed",
       .sourceNamespace = "feed:1",
       .config = {{"urls", "https://a.example/rss"}}},

      {.name = "feedbin, unreadable configuration",
       .type = "feedbin",
       .sourceNamespace = "feedbin:me",
       .config = {{"email", "me@example.com"}},
       .lines = {errorLine("FeedbinSourceWatcher: invalid config for feedbin:me")},
       .feedbinMaker = recordingMaker,
       .after = [&] { EXPECT_TRUE(feedbinCalls.empty()); }},
      {.name = "feedbin without a maker",
       .type = "feedbin",
       .sourceNamespace = "feedbin:me",
       .config = feedbinConfig,
       .check =
           [&](SourceWatcher& watcher) {
             auto* feedbin = dynamic_cast<FeedbinSourceWatcher*>(&watcher);
             ASSERT_NE(feedbin, nullptr);
             EXPECT_EQ(feedbin->config(), FeedbinSourceConfig::from(feedbinConfig).value());
             // Building the watcher must not arm its timer; nothing in this test calls
             // startWatching().
             EXPECT_FALSE(feedbin->hasTimerForTesting());
           }},
      {.name = "feedbin",
       .type = "feedbin",
       .sourceNamespace = "feedbin:me",
       .config = feedbinConfig,
       .check =
           [&](SourceWatcher& watcher) {
             // Same address, so the factory hands out the maker's own object and not a wrapper
             // around it.
             EXPECT_EQ(&watcher, madeFeedbin.get());
             // Fatal on purpose, as the lines below index the first call. One is the exact count
             // because the loop empties the list before each row.
             ASSERT_EQ(feedbinCalls.size(), 1u);
             EXPECT_EQ(feedbinCalls[0].sourceNamespace, "feedbin:me");
             EXPECT_EQ(feedbinCalls[0].config, FeedbinSourceConfig::from(feedbinConfig).value());
             // Checked apart from the whole configuration, whose expected value comes from the
             // same parser and would agree with itself even if "24h" were read wrongly.
             EXPECT_EQ(feedbinCalls[0].config.refreshInterval, FeedbinRefreshInterval::daily);
             EXPECT_EQ(feedbinCalls[0].database, &database.db());
           },
       .feedbinMaker = recordingMaker},
      {.name = "feedbin maker that throws",
       .type = "feedbin",
       .sourceNamespace = "feedbin:me",
       .config = feedbinConfig,
       .lines = {errorLine("Failed to create feedbin watcher for feedbin:me: no network session")},
       .feedbinMaker = throwingMaker},

      {.name = "clips URL before clip folder",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = {{"clipsURL", fileURL("/clips/by-url")}, {"clipFolder", "/clips/by-folder"}},
       .check = watchesClipFolders({"/clips/by-url", kCurrentClips}),
       .clips = {.current = kCurrentClips}},
      {.name = "clip folder",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = {{"clipsURL", "/clips/not-a-url"}, {"clipFolder", "/clips/by-folder"}},
       .check = watchesClipFolders({"/clips/by-folder", kCurrentClips}),
       .clips = {.current = kCurrentClips}},
      {.name = "clips in the current folder",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = Json::object(),
       .check = watchesClipFolders({kCurrentClips, kCurrentClips}),
       .clips = {.current = kCurrentClips}},
      {.name = "no current clip folder: older ones included",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = {{"clipFolder", 3}},
       .check = watchesClipFolders({kCurrentClips, kLegacyClips})},
      {.name = "no clip folder at all",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = Json::object(),
       .lines = {errorLine("ChromeSourceWatcher: Unable to resolve clips directory")},
       .clips = {.noFolders = true}},
      {.name = "hosted test with a clip folder",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = {{"clipFolder", "/clips/test run"}},
       .check = watchesClipFolders({"/clips/test run"}),
       .hosted = true,
       .clips = {.current = kCurrentClips}},
      {.name = "hosted test with a clips URL",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = {{"clipsURL", fileURL("/clips/test run")}},
       .check = watchesClipFolders({"/clips/test run"}),
       .hosted = true,
       .clips = {.current = kCurrentClips}},
      {.name = "hosted test without a clip folder",
       .type = "chrome",
       .sourceNamespace = "chrome:main",
       .config = Json::object(),
       .lines = {errorLine("ChromeSourceWatcher: Hosted tests require an explicit clipsURL or clipFolder")},
       .hosted = true,
       .clips = {.current = kCurrentClips}},
  };

  // Some rows expect info lines, so the level has to let them through; the scope covers the whole
  // loop.
  testing_support::ScopedLogLevel fullLog(LogLevel::full);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because the factory takes the options by move.
    SourceWatcherFactory::Options options;
    options.watcher = testing_support::manualWatcherOptions(center, mainQueue, clock, executor);
    options.makeFeedbinWatcher = row.feedbinMaker;
    options.isHostedTestProcess = [hosted = row.hosted] { return hosted; };
    // Both folder functions below hold their own copy, so they do not depend on the row.
    const ClipStorage clips = row.clips;
    options.clipsDirectoryURL = [clips]() -> fs::path {
      // The factory has to absorb this: with no usable clipFolder it passes no preferred folder,
      // asks for the older paths and gets the current and legacy folders, with nothing logged.
      if (!clips.current) throw std::runtime_error("no container");
      return *clips.current;
    };
    // Each path once, as the real storage gives them, would hide whether the preferred folder was
    // passed: a stand-in that lists its inputs shows it.
    options.compatibleClipsDirectoryURLs = [&, clips](const std::optional<fs::path>& preferred,
                                                      bool includeLegacyPaths) {
      // Traced with a clipFolder of "/clips/by-folder", the list is that folder and then the
      // current one. With an empty configuration the current folder is itself the preferred one
      // and appears twice. The legacy folder would come last if the factory asked for it while a
      // current folder exists, and would fail the row.
      std::vector<fs::path> folders;
      if (clips.noFolders) return folders;
      if (preferred) folders.push_back(*preferred);
      folders.push_back(kCurrentClips);
      if (includeLegacyPaths) folders.push_back(kLegacyClips);
      return folders;
    };
    const SourceWatcherFactory factory(std::move(options));
    // Has to come before createWatcher(), or a Feedbin row would see the calls of an earlier one.
    feedbinCalls.clear();
    madeFeedbin.reset();

    ::testing::internal::CaptureStdout();
    // Only this call runs under the capture, so whatever the checks or the teardown print does not
    // count against the row.
    std::shared_ptr<SourceWatcher> watcher =
        factory.createWatcher(row.type, row.sourceNamespace, row.config, database.db());
    // Ends the capture as well as reading it; the next row can start its own only after this.
    const std::string output = ::testing::internal::GetCapturedStdout();

    std::string expectedOutput;
    for (const std::string& line : row.lines) expectedOutput += line;
    // An exact match, so a missing, extra or reordered line fails. The unreadable mail
    // configuration, for one, must be refused without a word.
    EXPECT_EQ(output, expectedOutput);
    // A missing watcher is recorded without leaving the test, so the remaining rows still run and
    // the null pointer is never dereferenced.
    if (row.check && watcher == nullptr) {
      ADD_FAILURE() << "no watcher";
    } else if (row.check) {
      // The namespace must be the row's even where the watched root comes from elsewhere, as for a
      // vault opened by its secured URL.
      EXPECT_EQ(watcher->sourceNamespace(), row.sourceNamespace);
      EXPECT_EQ(watcher->delegate(), nullptr);
      row.check(*watcher);
    } else {
      EXPECT_EQ(watcher, nullptr);
    }
    if (row.after) row.after();
    // Dropped before the executor is drained, so that work queued by building or destroying the
    // watcher runs now and does not spill into the next row.
    watcher.reset();
    executor.runUntilIdle();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
