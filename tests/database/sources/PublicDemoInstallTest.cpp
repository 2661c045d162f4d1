// The demo library as an actor: installing the demo Set from a manifest (sources, items, knowledge,
// day summaries, the demo record and the notice), keeping, replacing and failing installations, the
// clean-up of a failed one (also at first launch, when no source coordinator can stop sources), one
// installation shared by overlapping callers, the repair at start-up and the demo-content checks.
#include "database/sources/PublicDemoManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/Resources.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {

// Reaches the clean-up, which no public operation can hand a blank Set id.
struct PublicDemoManagerTestAccess {
  // The strings are taken by value so that they live in this coroutine's frame until the clean-up
  // ends. The manager is only borrowed, so it has to outlive the returned awaitable.
  static asio::awaitable<void> cleanup(PublicDemoManager& manager, std::string setId, std::string reason) {
    auto cleanup = manager.cleanupDemoInstallation(std::move(setId), std::move(reason), true);
    co_await std::move(cleanup);
  }
};

namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;
using testing_support::TestDatabase;
using DataSet = SetManager::DataSet;

// These three build the tail of a log line, from the category to the line break. What the logger
// prints before ".startup" is left unchecked, and the closing "\n" means the text must run to the
// very end of its line: a message with words added after it no longer matches.
std::string infoLine(const std::string& text) { return ".startup - \u2139\uFE0F " + text + "\n"; }
std::string warningLine(const std::string& text) { return ".startup - \u26A0\uFE0F " + text + "\n"; }
std::string errorLine(const std::string& text) { return ".startup - \u274C " + text + "\n"; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts matches that do not overlap, because each search resumes behind the previous match. The
// part must not be empty: its size is what moves the search on, and an empty one would be found at
// the same place for ever.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// ---- Manifests ---------------------------------------------------------------------------------------

json item(const std::string& id, json fields = json::object()) {
  // The defaults decide what many tests expect. The content has three words, hence the word count
  // 3, and there are no dates, no source_type, no ai_title and no file path. The empty
  // micro_summary and tags lead to no summary or tag rows.
  json entry = {{"item_id", id},
                {"display_name", id + ".name"},
                {"title", id + " title"},
                {"content", "one two three"},
                {"url", "https://example.com/" + id},
                {"micro_summary", ""},
                {"tags", json::array()}};
  // A given field replaces the default value as a whole and is not merged with it. Passing tags
  // {"Garden", "soil"} therefore yields exactly these two, and a key without a default, such as
  // created_at, is simply added.
  for (auto& [key, value] : fields.items()) entry[key] = value;
  return entry;
}

// A list left out as {} is an empty list.
json manifest(std::int64_t version, json items, json daily = json::array(), json dayparts = json::array(),
              json files = json::array()) {
  // A json argument written as {} arrives as null, not as an array. Turning it into [] here lets a
  // test skip a middle list and still pass the files list behind it, without a null reaching the
  // manifest text.
  const auto list = [](json value) { return value.is_null() ? json::array() : std::move(value); };
  return {{"content_version", version},
          {"set_name", "Demo Library"},
          {"source", {{"namespace_prefix", "public-demo"}, {"display_name", "Demo"}}},
          {"files", list(std::move(files))},
          {"items", list(std::move(items))},
          {"daily_summaries", list(std::move(daily))},
          {"daypart_summaries", list(std::move(dayparts))}};
}

// An item with neither a source_type nor a file path counts as a browser item; the other two
// helpers name their role through source_type.
json browserItem(const std::string& id) { return item(id); }
json folderItem(const std::string& id) { return item(id, {{"source_type", "folder"}}); }
json obsidianItem(const std::string& id) { return item(id, {{"source_type", "obsidian"}}); }

// ---- The world -------------------------------------------------------------------------------------------

// The main queue, the database's queues, the demo manager's queue and the clock on one manual executor
// that the test thread drives; a Set service that creates and deletes Sets through the real store.
class PublicDemoWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // Members are built in the order of their declaration, not of this list. db comes first because
  // clipFolder, folderRemover and manager are made from it, and resources comes before manager
  // because managerOptions() reads its path. observation is declared last and so is destroyed
  // first, before the notices vector its callback writes to.
  PublicDemoWorld()
      : db(databaseOptions()),
        clipFolder(db.dir().path() / "WebClips"),
        folderRemover(SetDeletionCoordinator::Options{.database = &db.db()}),
        manager(db.db(), db.defaults(), service(), managerOptions()),
        observation(center.addObserver("", [this](const platform::Notification& notification) {
          notices.push_back(notification.name);
        })) {}

  PublicDemoManager::Options managerOptions() {
    PublicDemoManager::Options options;
    // The manager reads its manifest from this temporary folder, which is empty until
    // writeManifest() runs. A test that never calls it therefore sees an installation without a
    // manifest.
    options.resourcesDirectory = resources.path();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    // The flag is read when the manager asks for the folder, not when the options are built, so a
    // test can still set clipsUnavailable after the fixture has been constructed. The exception
    // text matters too: it reappears in brackets in the manager's warning.
    options.clipsDirectory = [this] {
      if (clipsUnavailable) throw std::runtime_error("no shared container");
      return clipFolder;
    };
    return options;
  }

  // Creation, deletion and listing are fakes that record their calls and can be told to fail. Only
  // deleteUnstartedSet goes through the program's own deleter, so the tests of that path see its
  // real effect on rows, folders and notices.
  PublicDemoManager::SetService service() {
    PublicDemoManager::SetService service;
    service.createSet = [this](std::string name, AILanguage language, AIOperationalMode mode) {
      return fakeCreateSet(std::move(name), language, mode);
    };
    service.deleteSet = [this](std::string setId) { return fakeDeleteSet(std::move(setId)); };
    service.listSets = [this] { return fakeListSets(); };
    service.currentSetId = [this] { return fakeCurrentSetId(); };
    service.switchToSet = [](std::string) -> asio::awaitable<void> { co_return; };
    service.deleteUnstartedSet = [this](std::string setId) {
      // The id is noted before the deleter runs, so deletedUnstarted lists attempts, including one
      // the deleter refuses. The push has to come before the id is moved into the call below.
      deletedUnstarted.push_back(setId);
      return PublicDemoManager::unstartedSetDeleter({
          .database = &db.db(),
          .defaults = &db.defaults(),
          .mainQueue = &main,
          .notificationCenter = &center,
          .removeFolders = [this](std::string_view id) { folderRemover.removePostCommitFiles(id); },
      })(std::move(setId));
    };
    return service;
  }

  // Language and mode are only recorded and not written to the settings. When a test finds
  // set.<id>.aiLanguage after an installation, the value therefore came from the manager and not
  // from this fake.
  asio::awaitable<DataSet> fakeCreateSet(std::string name, AILanguage language, AIOperationalMode mode) {
    // Recorded before the failure check, so a refused creation counts as well. The size also
    // numbers the default ids: the first call gives demo-set-1, the second demo-set-2, even when
    // an earlier call took its id from nextSetIds.
    created.push_back({name, language, mode});
    if (createFailure) std::rethrow_exception(createFailure);
    std::string id = "demo-set-" + std::to_string(created.size());
    if (!nextSetIds.empty()) {
      id = nextSetIds.front();
      nextSetIds.pop_front();
    }
    // The lambda keeps copies of id and name because both are needed again after the write, for
    // the hook and for the returned Set.
    auto insert = [this, id, name] { db->sources().upsertDataSet(id, name); };
    co_await db->performWrite(std::move(insert));
    // Runs once the Set row is stored and before the manager gets the id back, which is the point
    // where a test can change the world between creation and seeding, for example by making the
    // new Set the current one.
    if (afterCreate) afterCreate(id);
    co_return DataSet{id, name, clock.wallNow()};
  }

  asio::awaitable<void> fakeDeleteSet(std::string setId) {
    // As with creations, this notes the attempt. A Set listed in deleted may still exist when
    // deleteFailure is set, since the exception is thrown before any row is touched.
    deleted.push_back(setId);
    if (deleteFailure) std::rethrow_exception(deleteFailure);
    auto deletion = [this, setId] { db->sources().deleteSetAtomically(setId); };
    co_await db->performWriteThrowing(std::move(deletion));
  }

  asio::awaitable<std::vector<DataSet>> fakeListSets() { co_return std::vector<DataSet>{}; }
  // Reads the real setting, so a test can make a Set current with
  // SetManager::persistCurrentSetId() and the manager will see it.
  asio::awaitable<std::string> fakeCurrentSetId() { co_return SetManager::currentSetId(db.defaults()); }


  // Replaces an earlier manifest, which is how a test offers a new content version between two
  // installations. The stream is a temporary that closes at the end of its statement, so the file
  // is complete before anything reads it.
  void writeManifest(const json& document) {
    fs::create_directories(resources.path() / "PublicDemo");
    std::ofstream(resources.path() / "PublicDemo" / "manifest.json") << document.dump();
  }

  // googletest allows one stdout capture at a time, so the capture is opened and closed around
  // this one run and a caller must not have its own open. The log is handed out before returning,
  // so a test can print it when its check of the result fails.
  std::optional<std::string> install(std::string* log = nullptr) {
    CaptureStdout();
    auto result = run(manager.installDemoSet());
    const std::string output = GetCapturedStdout();
    if (log) *log = output;
    return result;
  }
  std::string repair(const std::string& setId) {
    CaptureStdout();
    run(manager.repairDemoSetIfNeeded(setId));
    return GetCapturedStdout();
  }

  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // std::stoll throws on text that does not begin with a number, so the query has to yield one.
  // COUNT(*) does that even for an empty table.
  std::int64_t count(const std::string& sql) { return std::stoll(query(sql)); }
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::optional<std::string> setting(const std::string& key) { return db.defaults().string(key); }
  // One line per source in the order of insertion. set_id and config go through COALESCE because
  // in SQLite a NULL operand makes the whole || expression NULL, and group_concat skips NULL rows:
  // a source without a config would otherwise vanish from the result instead of showing up as
  // different.
  std::string sourceRows() {
    return query(
        "SELECT group_concat(row, '\n') FROM (SELECT type || '|' || namespace || '|' || COALESCE(set_id, "
        "'NULL') || "
        "'|' || display_name || '|' || COALESCE(config, 'NULL') || '|' || is_active || '|' || is_internal AS "
        "row "
        "FROM sources ORDER BY id)");
  }
  std::int64_t sourceId(const std::string& sourceNamespace) {
    return count("SELECT id FROM sources WHERE namespace = '" + sourceNamespace + "'");
  }
  // The stored text is parsed, so tests compare values and are independent of the order of keys.
  // Text that is not valid JSON makes the parse throw and fails the test.
  json metadata(const std::string& itemId) {
    return json::parse(query("SELECT metadata_json FROM items WHERE item_id = '" + itemId + "'"));
  }
  std::size_t noticesNamed(std::string_view name) const {
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), std::string(name)));
  }
  fs::path demoRoot(const std::string& setId) const { return db.folder() / "PublicDemo" / setId; }
  // Lets another Set hold a namespace before the installation asks for it. The Set row is written
  // first, under its id as name, and as an upsert, so several sources can be registered for the
  // same Set with repeated calls.
  void registerSource(const std::string& type, const std::string& sourceNamespace, const std::string& setId) {
    db.onWriteQueue([&] {
      db->sources().upsertDataSet(setId, setId);
      SourceRegistrationRequest request;
      request.type = type;
      request.sourceNamespace = sourceNamespace;
      request.setId = setId;
      request.displayName = "Taken";
      request.isActive = true;
      db->sources().registerSource(request);
    });
  }

  struct Creation {
    std::string name;
    AILanguage language;
    AIOperationalMode mode;
  };

  // Full logging is needed because many tests look for info lines. It is the first member, so it
  // stays in force while the other members are built and destroyed.
  ScopedLogLevel logLevel{LogLevel::full};
  TestDatabase db;
  TempDir resources;
  fs::path clipFolder;
  bool clipsUnavailable = false;
  // Taken from the front, one per creation; once the queue is empty the fake falls back to
  // demo-set-<number>. A test that has to know the id before installing, to occupy its namespaces,
  // puts it here.
  std::deque<std::string> nextSetIds;
  std::function<void(const std::string&)> afterCreate;
  // Both failures stay set until a test clears them, so they hit every later call and not just the
  // next one.
  std::exception_ptr createFailure;
  std::exception_ptr deleteFailure;
  std::vector<Creation> created;
  std::vector<std::string> deleted;
  std::vector<std::string> deletedUnstarted;
  std::vector<std::string> notices;
  SetDeletionCoordinator folderRemover;
  PublicDemoManager manager;
  platform::NotificationCenter::Observation observation;
};

// ---- A full installation -----------------------------------------------------------------------------

TEST_F(PublicDemoWorld, InstallsEveryRoleWithItemsKnowledgeDaysAndTheDemoRecord) {
  // The three items cover the ways to a role: "web" gives neither type nor path, "plan" has a
  // source_type, "log" has only a path under obsidian/. The texts of "web" are padded with blanks
  // and line breaks to show that they are trimmed, and the second day has no confidence so that
  // the NULL case is covered.
  writeManifest(manifest(
      7,
      {
          item("web", {{"created_at", 1700000000.5},
                       {"modified_at", 1700000100},
                       {"ai_title", "  Web AI title \n"},
                       {"micro_summary", " short web "},
                       {"full_summary", "\nlong web\n"},
                       {"tags", {"Garden", "soil"}}}),
          item("plan",
               {{"source_type", "folder"}, {"relative_file_path", "folder/plan.md"}, {"micro_summary", "s"}}),
          item("log", {{"relative_file_path", "obsidian/log.md"}, {"tags", {"bread"}}}),
      },
      {{{"day", "2026-04-14"}, {"summary", "day one"}, {"confidence", 0.9}},
       {{"day", "2026-04-15"}, {"summary", "day two"}}},
      {{{"day", "2026-04-14"}, {"part", "morning"}, {"summary", "a morning"}, {"confidence", 0.7}}},
      {{{"relative_path", "folder/plan.md"}, {"content", "plan text"}},
       {{"relative_path", "obsidian/log.md"}, {"content", "log text"}}}));

  std::string log;
  const std::optional<std::string> installed = install(&log);
  ASSERT_EQ(installed, "demo-set-1") << log;
  const std::string n = *installed;

  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "Demo Library");
  EXPECT_EQ(created[0].language, AILanguage::en);
  EXPECT_EQ(created[0].mode, AIOperationalMode::online);
  EXPECT_EQ(setting("set." + n + ".aiLanguage"), "en");
  EXPECT_EQ(setting("set." + n + ".aiOperationalMode"), "online");

  // Built with dump() because the config column is compared as text: a path with characters that
  // JSON escapes has to be escaped here in the same way.
  const std::string clipConfig = json{{"clipFolder", clipFolder.string()}}.dump();
  // The order of rows is the order of insertion: browser, folder, obsidian. Each namespace ends in
  // the Set id, and only the browser row carries a config. The closing "1|0" reads as active and
  // not internal.
  EXPECT_EQ(sourceRows(), "chrome|browser-clips:" + n + "|" + n + "|Browser Clips|" + clipConfig +
                              "|1|0\n"
                              "folder|public-demo-folder:" +
                              n + "|" + n +
                              "|Demo Folder|NULL|1|0\n"
                              "obsidian|public-demo-obsidian:" +
                              n + "|" + n + "|Demo Obsidian|NULL|1|0");

  // Items: in their role's source, complete, marked as demo content.
  EXPECT_EQ(
      query(
          "SELECT group_concat(item_id || '|' || source_id || '|' || processing_state || '|' || word_count, "
          "',') FROM (SELECT * FROM items ORDER BY id)"),
      "web|" + std::to_string(sourceId("browser-clips:" + n)) + "|8|3,plan|" +
          std::to_string(sourceId("public-demo-folder:" + n)) + "|8|3,log|" +
          std::to_string(sourceId("public-demo-obsidian:" + n)) + "|8|3");
  const fs::path originals = demoRoot(n) / "Originals";
  // Comparing the whole object also proves what is absent: "web" names no bundled file, so there
  // must be no filepath key. The version 7 is the manifest's content_version, stamped on each
  // item.
  EXPECT_EQ(metadata("web"), (json{{"url", "https://example.com/web"},
                                   {"original_url", "https://example.com/web"},
                                   {"source", "public_demo"},
                                   {"bundled_demo_source_role", "browser"},
                                   {"bundled_demo_item", 1},
                                   {"bundled_demo_content_version", 7}}));
  EXPECT_EQ(metadata("plan")["bundled_demo_source_role"], "folder");
  EXPECT_EQ(metadata("plan")["filepath"], (originals / "folder" / "plan.md").string());
  // "log" has no source_type, so its role can only come from the obsidian/ start of its relative
  // path.
  EXPECT_EQ(metadata("log")["bundled_demo_source_role"], "obsidian");
  EXPECT_EQ(metadata("log")["filepath"], (originals / "obsidian" / "log.md").string());
  std::ifstream planFile(originals / "folder" / "plan.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planFile), {}), "plan text");

  // Knowledge, in English under the fixed labels.
  EXPECT_EQ(
      query("SELECT title_model || '|' || printf('%.0f', title_model_ts) FROM items WHERE item_id = 'web'"),
      "Web AI title|1700000100");
  // The hash is made of version and item id: 7 and "web" give demo-item-7-web. " short web " is
  // stored trimmed, and "log" is absent because its micro_summary is the empty default, which
  // writes no row.
  EXPECT_EQ(
      query(
          "SELECT group_concat(row, ',') FROM (SELECT i.item_id || '|' || s.lang || '|' || s.inputs_hash || "
          "'|' || s.summary || '|' || s.confidence AS row FROM item_summaries s JOIN items i ON i.id = "
          "s.item_id ORDER BY i.id)"),
      "web|en|demo-item-7-web|short web|0.92,plan|en|demo-item-7-plan|s|0.92");
  // Only "web" has a full_summary, so one row is expected. Its hash has a "full" part of its own,
  // which keeps it apart from the short summary of the same item and version.
  EXPECT_EQ(
      query(
          "SELECT group_concat(i.item_id || '|' || s.lang || '|' || s.inputs_hash || '|' || s.summary || '|' "
          "|| s.confidence) FROM item_full_summaries s JOIN items i ON i.id = s.item_id"),
      "web|en|demo-item-full-7-web|long web|0.88");
  // Tag names keep their capitals. "Garden" sorts before "soil", and "plan" has no row because its
  // tag list is empty.
  EXPECT_EQ(
      query(
          "SELECT group_concat(row, ',') FROM (SELECT i.item_id || '|' || t.name || '|' || it.source || '|' "
          "|| it.confidence AS row FROM item_tags it JOIN items i ON i.id = it.item_id JOIN tags t ON t.id = "
          "it.tag_id ORDER BY i.id, t.name)"),
      "web|Garden|llm|0.9,web|soil|llm|0.9,log|bread|llm|0.9");

  // Day rows: per namespace and once over the three.
  for (const std::string prefix : {"browser-clips:", "public-demo-folder:", "public-demo-obsidian:"}) {
    // Every source gets its own copy of each day, so the same two rows are expected three times.
    // The first has the hash demo-daily-7-2026-04-14, from version and day; the second day came
    // without a confidence and is stored with NULL rather than with a default.
    const std::string id = std::to_string(sourceId(prefix + n));
    EXPECT_EQ(query("SELECT group_concat(row, ',') FROM (SELECT inputs_hash || '|' || lang || '|' || summary "
                    "|| '|' || "
                    "COALESCE(confidence, 'NULL') AS row FROM daily_summaries WHERE source_id = " +
                    id + " ORDER BY day)"),
              "demo-daily-7-2026-04-14|en|day one|0.9,demo-daily-7-2026-04-15|en|day two|NULL")
        << prefix;
    // A day can have several parts, so the part is appended to the hash: version 7, day 2026-04-14
    // and morning give demo-daypart-7-2026-04-14-morning.
    EXPECT_EQ(
        query("SELECT group_concat(inputs_hash || '|' || part || '|' || summary || '|' || confidence) FROM "
              "daypart_summaries WHERE source_id = " +
              id),
        "demo-daypart-7-2026-04-14-morning|morning|a morning|0.7")
        << prefix;
  }
  // The expected signature comes from the manager's own function, so the checks below do not test
  // how the hash is computed. They test that the multi-source rows are filed under the signature
  // of exactly these three namespaces.
  const NamespaceSignature signature = PublicDemoManager::canonicalNamespaceSignature(
      {"browser-clips:" + n, "public-demo-folder:" + n, "public-demo-obsidian:" + n});
  EXPECT_EQ(
      query(
          "SELECT group_concat(row, ',') FROM (SELECT source_namespaces_hash || '|' || source_namespaces || "
          "'|' || inputs_hash || '|' || summary AS row FROM multi_source_daily_summaries ORDER BY day)"),
      signature.hash + "|" + signature.serialized + "|demo-multi-daily-7-2026-04-14|day one," +
          signature.hash + "|" + signature.serialized + "|demo-multi-daily-7-2026-04-15|day two");
  EXPECT_EQ(query("SELECT group_concat(source_namespaces_hash || '|' || inputs_hash || '|' || part) FROM "
                  "multi_source_daypart_summaries"),
            signature.hash + "|demo-multi-daypart-7-2026-04-14-morning|morning");
  // The days are stored at noon of their local calendar day.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM daily_summaries WHERE day = (SELECT day FROM multi_source_daily_summaries "
            "WHERE inputs_hash = 'demo-multi-daily-7-2026-04-14')"),
      3);

  EXPECT_EQ(query("SELECT set_id || '|' || kind || '|' || content_version FROM demo_sets"), n + "|public|7");
  // One notice for the whole installation, however many sources and items it wrote.
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 1u);
  EXPECT_EQ(run(manager.publicDemoSetId()), n);
  EXPECT_FALSE(contains(log, "\u274C")) << log;
}

TEST_F(PublicDemoWorld, WithoutAClipFolderOneDemoFolderSourceHoldsTheBrowserItemsAndNoMultiSourceRows) {
  clipsUnavailable = true;
  writeManifest(manifest(2, {browserItem("a"), browserItem("b")},
                         {{{"day", "2026-04-14"}, {"summary", "day"}}},
                         {{{"day", "2026-04-14"}, {"part", "evening"}, {"summary", "eve"}}}));

  std::string log;
  const std::optional<std::string> installed = install(&log);
  ASSERT_TRUE(installed) << log;
  const std::string n = *installed;

  // An unreachable clip folder is a warning and not a failure: the installation goes on without
  // the browser source. The bracketed text is what the clipsDirectory lambda threw.
  EXPECT_TRUE(
      contains(log, warningLine("PublicDemo: browser clips folder unavailable; continuing without browser "
                                "source (no shared container).")))
      << log;
  EXPECT_EQ(sourceRows(), "folder|public-demo-folder:" + n + "|" + n + "|Demo Folder|NULL|1|0");
  const std::string folderId = std::to_string(sourceId("public-demo-folder:" + n));
  // Both browser items land in the demo folder source, as the only source there is.
  EXPECT_EQ(query("SELECT group_concat(source_id) FROM items"), folderId + "," + folderId);
  // The role stays what the manifest says; only the row it lands in falls back.
  EXPECT_EQ(metadata("a")["bundled_demo_source_role"], "browser");
  EXPECT_EQ(count("SELECT COUNT(*) FROM daily_summaries WHERE source_id = " + folderId), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM daypart_summaries WHERE source_id = " + folderId), 1);
  // With a single namespace there is nothing to combine, so the day is stored once for the folder
  // source and no multi-source row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM multi_source_daily_summaries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM multi_source_daypart_summaries"), 0);
}

TEST_F(PublicDemoWorld, WithAClipFolderFolderItemsAloneGetBrowserAndFolderSourcesAndTheirMultiSourceRows) {
  // No item asks for the browser role here. Its source is created all the same because the clip
  // folder is available, and that second namespace is what brings the multi-source row about.
  writeManifest(manifest(1, {folderItem("a")}, {{{"day", "2026-04-14"}, {"summary", "day"}}}));

  const std::optional<std::string> installed = install();
  ASSERT_TRUE(installed);
  const std::string n = *installed;
  EXPECT_EQ(query("SELECT group_concat(namespace) FROM (SELECT namespace FROM sources ORDER BY id)"),
            "browser-clips:" + n + ",public-demo-folder:" + n);
  // One day times two sources, browser and folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM daily_summaries"), 2);
  EXPECT_EQ(query("SELECT source_namespaces FROM multi_source_daily_summaries"),
            PublicDemoManager::canonicalNamespaceSignature({"browser-clips:" + n, "public-demo-folder:" + n})
                .serialized);
}

TEST_F(PublicDemoWorld, AnEmptyManifestStillGetsTheDemoFolderSource) {
  // With no clip folder and no items nothing calls for any source, yet the folder source is
  // created, so that the demo Set is never left without one.
  clipsUnavailable = true;
  writeManifest(manifest(1, json::array()));
  const std::optional<std::string> installed = install();
  ASSERT_TRUE(installed);
  EXPECT_EQ(query("SELECT namespace FROM sources"), "public-demo-folder:" + *installed);
  EXPECT_EQ(query("SELECT kind FROM demo_sets"), "public");
}

TEST_F(PublicDemoWorld, ItemFieldsFollowTheManifestEntryByEntry) {
  // Each item varies one thing. The path " folder/a.md " differs from a bundled file only by its
  // blanks and still gets no filepath, so paths are matched exactly as written. "../escape.md" has
  // a files entry that is refused, and "folder/none.md" has no entry at all. The days mix one
  // readable date with two that cannot be parsed.
  writeManifest(manifest(
      5,
      {
          item("no-dates"),
          item("created-only", {{"created_at", 1600000000}}),
          item("both-dates", {{"created_at", 1600000000}, {"modified_at", 1650000000}}),
          item("blank-title", {{"ai_title", " \n\t "}, {"micro_summary", "  "}, {"full_summary", " "}}),
          item("exact-path", {{"relative_file_path", "folder/a.md"}}),
          item("padded-path", {{"relative_file_path", " folder/a.md "}}),
          item("refused-path", {{"relative_file_path", "../escape.md"}}),
          item("missing-file", {{"relative_file_path", "folder/none.md"}}),
      },
      {{{"day", "not-a-day"}, {"summary", "skipped"}}, {{"day", "2026-04-14"}, {"summary", "kept"}}},
      {{{"day", "2026-13x-01"}, {"part", "morning"}, {"summary", "skipped"}}},
      {{{"relative_path", "folder/a.md"}, {"content", "a"}},
       {{"relative_path", "../escape.md"}, {"content", "e"}}}));

  std::string log;
  ASSERT_TRUE(install(&log)) << log;

  const std::string installedAt = "1735689600";  // the manual clock's wall time
  // Shows the fallbacks in turn: without dates both columns take the clock's time, with created_at
  // alone modified_at copies it (1600000000 twice), and with both each keeps its own value.
  EXPECT_EQ(
      query(
          "SELECT group_concat(row, ',') FROM (SELECT item_id || '|' || printf('%.0f', created_at) || '|' || "
          "printf('%.0f', modified_at) AS row FROM items WHERE item_id IN ('no-dates', 'created-only', "
          "'both-dates') ORDER BY id)"),
      "no-dates|" + installedAt + "|" + installedAt +
          ",created-only|1600000000|1600000000,both-dates|1600000000|1650000000");

  // A title of white space only counts as no title, so the column stays NULL rather than holding
  // an empty text. The blank summaries of the same item are left out in the same way.
  EXPECT_EQ(query("SELECT COALESCE(title_model, 'NULL') FROM items WHERE item_id = 'blank-title'"), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_summaries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_full_summaries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_tags"), 0);
  // An item that lacks its title, summary, tags or file is still stored as complete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE processing_state <> 8"), 0);

  EXPECT_EQ(metadata("exact-path")["filepath"],
            (demoRoot("demo-set-1") / "Originals" / "folder" / "a.md").string());
  // The refused and the unmatched paths cost an item only its filepath key. The items themselves
  // are installed, as their metadata can be read here.
  for (const std::string id : {"padded-path", "refused-path", "missing-file", "no-dates"}) {
    EXPECT_FALSE(metadata(id).contains("filepath")) << id;
  }
  // A file that would land outside Originals is reported as an error, yet the installation still
  // returned a Set above. One bad file does not undo the rest.
  EXPECT_TRUE(
      contains(log, errorLine("PublicDemo: failed writing bundled file ../escape.md: the path leaves the "
                              "Originals folder")))
      << log;

  // DISTINCT folds the copies the day has in each source. What remains is the one readable day;
  // "not-a-day" was skipped without failing the installation, as was the day part dated
  // 2026-13x-01.
  EXPECT_EQ(query("SELECT group_concat(DISTINCT inputs_hash) FROM daily_summaries"),
            "demo-daily-5-2026-04-14");
  EXPECT_EQ(count("SELECT COUNT(*) FROM daypart_summaries"), 0);
  EXPECT_EQ(query("SELECT content_version FROM demo_sets"), "5");
}

// ---- Keeping, replacing and failing -------------------------------------------------------------------

TEST_F(PublicDemoWorld, ACurrentDemoSetIsRepairedAndReturnedWithoutCreatingAnything) {
  writeManifest(manifest(3, {browserItem("a")}));
  const std::string existing = install().value();
  // Moves the mode away from Online, so that the second call has something to repair and thereby
  // shows that it went through the repair and not just returned the id.
  db.defaults().setString("set." + existing + ".aiOperationalMode", "mixed");
  // The first installation posted its own notice. Clearing the list lets the check below speak for
  // the second call alone.
  notices.clear();

  std::string log;
  EXPECT_EQ(install(&log), existing);
  EXPECT_EQ(created.size(), 1u);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(contains(log, infoLine("PublicDemo: repaired Demo AI mode to Online (setId=" + existing + ")")))
      << log;
}

TEST_F(PublicDemoWorld, AnOutdatedDemoSetIsReplacedWithItsRowsAndFiles) {
  writeManifest(
      manifest(3, {folderItem("a")}, {}, {}, {{{"relative_path", "folder/a.md"}, {"content", "a"}}}));
  const std::string old = install().value();
  ASSERT_TRUE(fs::exists(demoRoot(old) / "Originals" / "folder" / "a.md"));
  notices.clear();

  // Only the version differs in the items' part, 4 instead of 3, which is enough to replace the
  // Set. The files list is gone too, so nothing of the old Originals folder is needed again.
  writeManifest(manifest(4, {folderItem("a")}));
  std::string log;
  const std::optional<std::string> replaced = install(&log);
  ASSERT_TRUE(replaced) << log;
  EXPECT_NE(*replaced, old);

  EXPECT_TRUE(contains(log, infoLine("PublicDemo: existing demo set " + old +
                                     " has content version 3, bundled version is 4; reinstalling.")))
      << log;
  // The old Set is deleted through the Set service, exactly once. The checks that follow make sure
  // that neither its rows nor its folder survive next to the new Set.
  EXPECT_EQ(deleted, std::vector<std::string>{old});
  EXPECT_FALSE(fs::exists(demoRoot(old)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets WHERE id = '" + old + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE set_id = '" + old + "'"), 0);
  EXPECT_EQ(query("SELECT set_id || '|' || content_version FROM demo_sets"), *replaced + "|4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 1u);
}

TEST_F(PublicDemoWorld, ADemoSetWithoutLiveDemoItemsIsReplacedEvenAtTheSameVersion) {
  writeManifest(manifest(3, {browserItem("a"), browserItem("b")}));
  const std::string old = install().value();
  // The rows stay in the table and are only marked as deleted. The version is still 3 on both
  // sides, so the check for live demo items is the one thing that can cause the replacement.
  exec("UPDATE items SET deleted = 1");

  std::string log;
  const std::optional<std::string> replaced = install(&log);
  ASSERT_TRUE(replaced) << log;
  EXPECT_NE(*replaced, old);
  EXPECT_TRUE(contains(log, warningLine("PublicDemo: existing demo set " + old +
                                        " failed health checks; attempting cleanup and reinstall.")))
      << log;
  EXPECT_EQ(query("SELECT group_concat(set_id) FROM demo_sets"), *replaced);
}

TEST_F(PublicDemoWorld, AStoredDemoRecordWithoutVersionReadsAsNilAndIsReplaced) {
  writeManifest(manifest(3, {browserItem("a")}));
  const std::string old = install().value();
  // A demo record some other kind of installation left: same Set, but not the manifest's version.
  exec("UPDATE demo_sets SET content_version = 9");
  std::string log;
  ASSERT_TRUE(install(&log));
  // The stored version is higher than the bundled one, 9 against 3, and the Set is still
  // reinstalled: the versions are compared for being different, not for being older.
  EXPECT_TRUE(contains(log, "has content version 9, bundled version is 3; reinstalling.")) << log;
}

// version is that of the second manifest, and reason the bracketed text in the log. The cases are
// kept apart so that each has one cause: "outdated" goes from 3 to 4 with its items intact,
// "broken" stays at 3 and loses its items.
struct FailedCleanupCase {
  std::string name;
  bool removeItems;
  int version;
  std::string reason;
};

// googletest finds this through the namespace of the type, so it has to stay in the same one.
// Without it a failing case would be shown as raw bytes instead of by its name.
void PrintTo(const FailedCleanupCase& c, std::ostream* os) { *os << c.name; }

class PublicDemoFailedReplacement : public PublicDemoWorld,
                                    public testing::WithParamInterface<FailedCleanupCase> {};

TEST_P(PublicDemoFailedReplacement, KeepsTheOldSetAndReturnsNothing) {
  const FailedCleanupCase& c = GetParam();
  writeManifest(manifest(3, {browserItem("a")}));
  const std::string old = install().value();
  // Comes after the first installation, which needs live items to produce a healthy Set, and
  // before the second, which has to find them gone.
  if (c.removeItems) exec("UPDATE items SET deleted = 1");
  writeManifest(manifest(c.version, {browserItem("a")}));
  // Not a Set this installation created: no deletion of the database step alone.
  deleteFailure = std::make_exception_ptr(
      SetDeletionCoordinator::Error(SetDeletionCoordinator::Error::Case::sourcesUnavailable));

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(
      contains(log, errorLine("PublicDemo: coordinated Set cleanup failed for " + old + " [" + c.reason +
                              "]; replacement aborted: Source lifecycle coordination is not ready; the Set "
                              "was not deleted.")))
      << log;
  EXPECT_TRUE(deletedUnstarted.empty());
  // Still the one creation from the first installation. The old Set is cleaned up before a new one
  // is made, so a clean-up that fails stops the replacement with the old Set, its record and its
  // files in place.
  EXPECT_EQ(created.size(), 1u);
  EXPECT_EQ(query("SELECT group_concat(set_id) FROM demo_sets"), old);
  EXPECT_TRUE(fs::exists(demoRoot(old)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicDemoFailedReplacement,
                         testing::Values(FailedCleanupCase{"outdated", false, 4, "content version mismatch"},
                                         FailedCleanupCase{"broken", true, 3, "failed health check"}),
                         [](const testing::TestParamInfo<FailedCleanupCase>& info) {
                           // The name becomes part of the test's name, so it has to be unique
                           // among the cases and made of letters and digits only.
                           return info.param.name;
                         });

TEST_F(PublicDemoWorld, WithoutAManifestNothingIsExaminedOrCreated) {
  std::string log;
  // The resources folder is empty here, since no manifest was written. The error is logged before
  // any look at the Sets, and the caller gets nothing back.
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(contains(log, errorLine("PublicDemo: bundled manifest missing"))) << log;
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets"), 0);
  EXPECT_TRUE(notices.empty());
}

TEST_F(PublicDemoWorld, AFailedSetCreationWritesNothingElse) {
  writeManifest(manifest(1, {browserItem("a")}));
  createFailure = std::make_exception_ptr(PlatformError("SetManager", 3, "The Set could not be created."));
  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(contains(log, errorLine("PublicDemo: failed creating demo set: The Set could not be created.")))
      << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 0);
  // Not even the parent folder exists: bundled files are written only once there is a Set to file
  // them under.
  EXPECT_FALSE(fs::exists(db.folder() / "PublicDemo"));
  EXPECT_TRUE(notices.empty());
}

// prefix plus the new Set's id is the namespace that is already taken, for example
// public-demo-folder:new-set, and message is the error the installation should end with.
struct TakenNamespaceCase {
  std::string name;
  std::string type;
  std::string prefix;
  std::string message;
};

void PrintTo(const TakenNamespaceCase& c, std::ostream* os) { *os << c.name; }

class PublicDemoTakenNamespace : public PublicDemoWorld,
                                 public testing::WithParamInterface<TakenNamespaceCase> {};

TEST_P(PublicDemoTakenNamespace, FailsTheInstallationDeletesTheNewSetAndReturnsNothing) {
  const TakenNamespaceCase& c = GetParam();
  // Has all three roles, a day and a file, so that the collision leaves something of each kind to
  // undo. With only the colliding item, a partial rollback could go unnoticed.
  writeManifest(manifest(1, {browserItem("a"), folderItem("b"), obsidianItem("c")},
                         {{{"day", "2026-04-14"}, {"summary", "day"}}}, {},
                         {{{"relative_path", "folder/b.md"}, {"content", "b"}}}));
  // The id has to be fixed in advance: the namespace contains it and must be taken before the
  // installation starts.
  nextSetIds.push_back("new-set");
  registerSource(c.type, c.prefix + "new-set", "other-set");

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(contains(log, errorLine("PublicDemo: install failed for set new-set: " + c.message))) << log;
  EXPECT_FALSE(contains(log, "also failed")) << log;
  EXPECT_EQ(deleted, std::vector<std::string>{"new-set"});
  // The ordinary deletion succeeded, so the database-only one must not be tried.
  EXPECT_TRUE(deletedUnstarted.empty());
  // Rolled back as a whole, then the Set and its files deleted; the other Set's row untouched.
  EXPECT_EQ(query("SELECT group_concat(id) FROM sets"), "other-set");
  EXPECT_EQ(query("SELECT group_concat(namespace) FROM sources"), c.prefix + "new-set");
  for (const std::string table : {"items", "demo_sets", "daily_summaries", "multi_source_daily_summaries"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), 0) << table;
  }
  EXPECT_FALSE(fs::exists(demoRoot("new-set")));
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 0u);
  // Without a stored demo record the failed Set is not found as the demo Set, so a later call can
  // install afresh.
  EXPECT_EQ(run(manager.publicDemoSetId()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicDemoTakenNamespace,
    testing::Values(TakenNamespaceCase{"folder", "folder",
                                       "public-demo-folder:", "Demo folder source already exists."},
                    TakenNamespaceCase{"obsidian", "obsidian",
                                       "public-demo-obsidian:", "Demo Obsidian source already exists."}),
    [](const testing::TestParamInfo<TakenNamespaceCase>& info) { return info.param.name; });

TEST_F(PublicDemoWorld, ASeedWhoseDemoRecordWasNotStoredFailsAndIsDeleted) {
  writeManifest(manifest(1, {folderItem("a")}));
  // Refuses every insert into demo_sets while all other tables work, so the seed gets as far as
  // its last mark.
  exec(
      "CREATE TRIGGER refuse_demo_record BEFORE INSERT ON demo_sets BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  // The error names the record that was not stored and not the trigger's "refused", so it comes
  // from checking for the row. An installation without that record must fail, as the Set could
  // never be recognised as the demo Set later.
  EXPECT_TRUE(
      contains(log, errorLine("PublicDemo: install failed for set demo-set-1: DBWriteError(kind: "
                              "noRowReturned, operation: publicDemo.installSeed.demoRecord, sqliteCode: nil, "
                              "message: the demo record of set demo-set-1 was not stored)")))
      << log;
  EXPECT_EQ(deleted, std::vector<std::string>{"demo-set-1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 0u);
}

// ---- Clean-up of a failed installation -------------------------------------------------------------------

class PublicDemoFailedInstallCleanup : public PublicDemoWorld {
 protected:
  // Every test of this fixture starts from an installation that is bound to fail: the folder
  // namespace of "new-set" already belongs to "other-set". The tests differ only in how the
  // clean-up behind it goes. The base is fully built at this point, so its database and folders
  // can be used.
  PublicDemoFailedInstallCleanup() {
    writeManifest(
        manifest(1, {folderItem("b")}, {}, {}, {{{"relative_path", "folder/b.md"}, {"content", "b"}}}));
    nextSetIds.push_back("new-set");
    registerSource("folder", "public-demo-folder:new-set", "other-set");
  }
  static std::exception_ptr deletionError(SetDeletionCoordinator::Error::Case errorCase) {
    return std::make_exception_ptr(SetDeletionCoordinator::Error(errorCase));
  }
  const std::string installError = "Demo folder source already exists.";
};

TEST_F(PublicDemoFailedInstallCleanup, WithoutASourceCoordinatorTheUnstartedSetIsDeletedInTheDatabaseAlone) {
  // Of the deletion errors, this is the one that sends the clean-up on to deleteUnstartedSet.
  deleteFailure = deletionError(SetDeletionCoordinator::Error::Case::sourcesUnavailable);
  // Nothing else creates this folder here. It is laid out so that the check below can show that
  // the deleter removes the safety copies along with the demo files.
  fs::create_directories(db.folder() / "BrowserClipsSafety" / "new-set");

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_EQ(deletedUnstarted, std::vector<std::string>{"new-set"});
  EXPECT_FALSE(contains(log, "also failed")) << log;
  EXPECT_EQ(query("SELECT group_concat(id) FROM sets"), "other-set");
  EXPECT_FALSE(fs::exists(demoRoot("new-set")));
  EXPECT_FALSE(fs::exists(db.folder() / "BrowserClipsSafety" / "new-set"));
  // The deletion's own notice; the installation posts none.
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 1u);
}

TEST_F(PublicDemoFailedInstallCleanup, TheDatabaseStepAloneNeverDeletesTheCurrentSet) {
  deleteFailure = deletionError(SetDeletionCoordinator::Error::Case::sourcesUnavailable);
  // Makes the new Set the current one between its creation and the failing seed. The database step
  // refuses to delete a current Set, so the clean-up fails as a whole.
  afterCreate = [this](const std::string& id) { SetManager::persistCurrentSetId(id, db.defaults()); };

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  // The reported reason is the one from the coordinated deletion, not the refusal of the step
  // after it, and the installation's own error is named as well, so one line tells both.
  EXPECT_TRUE(contains(
      log,
      errorLine("PublicDemo: coordinated Set cleanup also failed for new-set after install "
                "error " +
                installError + ": Source lifecycle coordination is not ready; the Set was not deleted.")))
      << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets WHERE id = 'new-set'"), 1);
  // The Set stays without any seeded row and never marked as a demo Set.
  EXPECT_EQ(count("SELECT COUNT(*) FROM demo_sets"), 0);
  EXPECT_TRUE(fs::exists(demoRoot("new-set")));
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 0u);
}

TEST_F(PublicDemoFailedInstallCleanup, AnotherDeletionErrorLeavesTheSetAndItsFiles) {
  // Differs from the first test in the error alone. After a timeout the database step is not
  // tried, and the Set stays.
  deleteFailure = deletionError(SetDeletionCoordinator::Error::Case::switchTimedOut);

  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(deletedUnstarted.empty());
  EXPECT_TRUE(
      contains(log, errorLine("PublicDemo: coordinated Set cleanup also failed for new-set after install "
                              "error " +
                              installError + ": The fallback Set did not finish loading in time.")))
      << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets WHERE id = 'new-set'"), 1);
  // The file was written before the seed failed. It is kept as long as its Set exists; only a
  // completed deletion takes the folder along.
  EXPECT_TRUE(fs::exists(demoRoot("new-set") / "Originals" / "folder" / "b.md"));
}

TEST_F(PublicDemoWorld, CleaningUpABlankSetIdThrows1006AndDeletesNothing) {
  try {
    run(PublicDemoManagerTestAccess::cleanup(manager, " \n ", "install failure"));
    // Reached only if the clean-up returns normally. An exception of another type is not caught
    // here and fails the test through googletest.
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "PublicDemoManager");
    EXPECT_EQ(error.code, 1006);
    EXPECT_STREQ(error.what(), "Cannot clean up a Demo installation with an empty Set ID [install failure].");
  }
  // The id is checked before the Set service is called. A blank id must not reach a deletion, nor
  // become part of a folder path that is then removed.
  EXPECT_TRUE(deleted.empty());
}

TEST_F(PublicDemoWorld, ABlankSetIdFromTheSetServiceEndsInTheCleanupError) {
  writeManifest(manifest(1, {folderItem("a")}));
  // The service itself hands out a blank id, so the clean-up is reached through the ordinary path
  // this time and its error ends up in the log instead of with the caller.
  nextSetIds.push_back("  ");
  std::string log;
  EXPECT_EQ(install(&log), std::nullopt);
  EXPECT_TRUE(
      contains(log, ": Cannot clean up a Demo installation with an empty Set ID [install failure].\n"))
      << log;
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM demo_sets"), 0);
}

// ---- Overlapping calls and the first launch
// ----------------------------------------------------------------

TEST_F(PublicDemoWorld, OverlappingInstallationsShareOneSet) {
  writeManifest(manifest(1, {browserItem("a")}));
  // Filled in the order in which the calls finish, which is why all three entries are compared
  // with the same id.
  std::vector<std::optional<std::string>> results;
  int finished = 0;
  CaptureStdout();
  for (int call = 0; call < 3; ++call) {
    // call is copied because the loop changes it before the coroutines run. The other locals are
    // borrowed, which holds because runUntilIdle() finishes the work while they are still in
    // scope.
    platform::coSpawn(main.executor(), [&, call]() -> asio::awaitable<void> {
      std::optional<std::string> result;
      if (call == 2) {
        // installIfMissing() returns no id, so the third caller asks for it afterwards. It must
        // find the Set the other two have installed rather than start a second one.
        co_await manager.installIfMissing(true);
        result = co_await manager.publicDemoSetId();
      } else {
        result = co_await manager.installDemoSet();
      }
      results.push_back(std::move(result));
      ++finished;
    });
  }
  manual.runUntilIdle();
  GetCapturedStdout();

  // Checked first, because a call left waiting for the shared installation would otherwise show up
  // only as a short results list.
  ASSERT_EQ(finished, 3);
  EXPECT_EQ(created.size(), 1u);
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>(3, std::string("demo-set-1"))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM demo_sets"), 1);
  EXPECT_EQ(noticesNamed(quorvelDataSetsChanged), 1u);
}

TEST_F(PublicDemoWorld, InstallIfMissingActsOnlyAtFirstLaunchWithoutADemoSet) {
  writeManifest(manifest(1, {browserItem("a")}));
  CaptureStdout();
  run(manager.installIfMissing(false));
  // The empty output shows that a later launch is left alone entirely, without even a log line,
  // although a manifest is there and no demo Set exists.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(created.empty());

  CaptureStdout();
  run(manager.installIfMissing(true));
  GetCapturedStdout();
  ASSERT_EQ(created.size(), 1u);

  // A demo Set exists: not even a repair runs.
  db.defaults().setString("set.demo-set-1.aiOperationalMode", "mixed");
  CaptureStdout();
  run(manager.installIfMissing(true));
  // A mode of "mixed" would be repaired, with a log line, if installDemoSet() ran. The empty log
  // proves that the call ended at the existing Set.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(created.size(), 1u);
}

// The first launch for real: the Set manager and the Set deletion coordinator of the program, with no
// source coordinator registered yet, so the coordinated deletion of a failed installation's Set cannot
// stop any sources.
class PublicDemoFirstLaunch : public PublicDemoWorld {
 protected:
  // The plain managerOptions() here is the one from ManualSetQueues, for the Set manager; the
  // using declaration below hides the fixture's own, which therefore has to be qualified for live.
  // The order of the members counts: coordinator keeps a pointer to setManager, and the service of
  // live uses both.
  PublicDemoFirstLaunch()
      : setManager(db.db(), managerOptions([this] { return clipFolder; })),
        coordinator(SetDeletionCoordinator::Options{.database = &db.db(),
                                                    .setManager = &setManager,
                                                    .mainQueue = &main,
                                                    .notificationCenter = &center,
                                                    .defaults = &db.defaults()}),
        live(db.db(), db.defaults(), liveService(), PublicDemoWorld::managerOptions()) {}

  PublicDemoManager::SetService liveService() {
    PublicDemoManager::SetService service;
    service.createSet = [this](std::string name, AILanguage language, AIOperationalMode mode) {
      return createThenCollide(std::move(name), language, mode);
    };
    service.deleteSet = [this](std::string setId) -> asio::awaitable<void> {
      // The inner lambda captures nothing and gets the coordinator and the id as parameters,
      // because a coroutine's frame holds its parameters but not the captures of its lambda. With
      // captures it would depend on the closure still existing when it resumes.
      return [](SetDeletionCoordinator& deleter, std::string id) -> asio::awaitable<void> {
        auto deletion = deleter.deleteSet(std::move(id));
        co_await std::move(deletion);
      }(coordinator, std::move(setId));
    };
    service.deleteUnstartedSet = PublicDemoManager::unstartedSetDeleter({
        .database = &db.db(),
        .defaults = &db.defaults(),
        .mainQueue = &main,
        .notificationCenter = &center,
        .removeFolders = [this](std::string_view id) { coordinator.removePostCommitFiles(id); },
    });
    return service;
  }

  // A real Set, whose folder namespace another Set already holds, so that the seed fails.
  asio::awaitable<DataSet> createThenCollide(std::string name, AILanguage language, AIOperationalMode mode) {
    auto create = setManager.createSet(std::move(name), language, mode);
    DataSet set = co_await std::move(create);
    // The namespace contains the id, which is known only after the creation, so the collision has
    // to be set up here, between creating the Set and seeding it.
    if (collide) registerSource("folder", "public-demo-folder:" + set.id, "other-set");
    co_return set;
  }

  using testing_support::ManualSetQueues::managerOptions;

  // Read when a Set is created, so a test can still switch it off after the fixture has been
  // built.
  bool collide = true;
  SetManager setManager;
  SetDeletionCoordinator coordinator;
  PublicDemoManager live;
};

TEST_F(PublicDemoFirstLaunch, AFailedInstallationLeavesNoStraySet) {
  writeManifest(
      manifest(1, {folderItem("a")}, {}, {}, {{{"relative_path", "folder/a.md"}, {"content", "a"}}}));
  CaptureStdout();
  run(live.installIfMissing(true));
  const std::string log = GetCapturedStdout();

  EXPECT_TRUE(contains(log, "PublicDemo: install failed for set ")) << log;
  // Shows that the coordinated deletion really gave up for want of a source coordinator and that
  // the Set went through the database step instead.
  EXPECT_TRUE(contains(log, "PublicDemo: no source coordinator for set ")) << log;
  EXPECT_FALSE(contains(log, "also failed")) << log;
  EXPECT_EQ(query("SELECT group_concat(id) FROM sets"), "other-set");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE set_id <> 'other-set'"), 0);
  // The parent folder may remain, but empty. The test for existence has to come first, since
  // fs::is_empty throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(db.folder() / "PublicDemo") && !fs::is_empty(db.folder() / "PublicDemo"));
  EXPECT_FALSE(fs::exists(db.folder() / "BrowserClipsSafety") &&
               !fs::is_empty(db.folder() / "BrowserClipsSafety"));
  EXPECT_EQ(run(live.publicDemoSetId()), std::nullopt);
}

TEST_F(PublicDemoFirstLaunch, ASuccessfulInstallationThroughTheSetManagerKeepsItsBrowserClipsRow) {
  collide = false;
  writeManifest(manifest(1, {browserItem("a"), folderItem("b")}));
  CaptureStdout();
  run(live.installIfMissing(true));
  GetCapturedStdout();
  const std::optional<std::string> id = run(live.publicDemoSetId());
  ASSERT_TRUE(id);
  // The Set manager made the Browser Clips row; the installation kept it and added the folder source.
  EXPECT_EQ(query("SELECT group_concat(namespace) FROM (SELECT namespace FROM sources ORDER BY id)"),
            "browser-clips:" + *id + ",public-demo-folder:" + *id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
}

// ---- Repair
// ------------------------------------------------------------------------------------------------

TEST_F(PublicDemoWorld, RepairRestoresModeLanguageAndItemStatesOnce) {
  writeManifest(manifest(1, {browserItem("a"), browserItem("b")}));
  const std::string id = install().value();
  db.defaults().setString("set." + id + ".aiOperationalMode", "mixed");
  db.defaults().setString("set." + id + ".aiLanguage", "de");
  // Only item "a" is disturbed, so the repair should report 1 restored item, not 2, and set its
  // retry count back to 0.
  exec("UPDATE items SET processing_state = 5, summary_retry_count = 2 WHERE item_id = 'a'");

  // The id is passed with white space around it. The log lines below carry the bare id, so it is
  // trimmed before use.
  const std::string first = repair(" " + id + "\n");
  EXPECT_TRUE(contains(first, infoLine("PublicDemo: repaired Demo AI mode to Online (setId=" + id + ")")))
      << first;
  EXPECT_TRUE(contains(first, infoLine("PublicDemo: repaired Demo language to en (setId=" + id + ")")))
      << first;
  EXPECT_TRUE(
      contains(first, infoLine("PublicDemo: restored 1 bundled Demo items to complete (setId=" + id + ")")))
      << first;
  EXPECT_EQ(setting("set." + id + ".aiOperationalMode"), "online");
  EXPECT_EQ(setting("set." + id + ".aiLanguage"), "en");
  EXPECT_EQ(query("SELECT group_concat(processing_state || '|' || summary_retry_count) FROM items"),
            "8|0,8|0");

  // A second run finds nothing to change and must not claim that it did. Only the two phrases are
  // looked for, so other log lines are allowed.
  const std::string second = repair(id);
  EXPECT_FALSE(contains(second, "PublicDemo: repaired")) << second;
  EXPECT_FALSE(contains(second, "PublicDemo: restored")) << second;
}

TEST_F(PublicDemoWorld, RepairFillsInMissingModelSelections) {
  writeManifest(manifest(1, {browserItem("a")}));
  const std::string id = install().value();
  const std::string line =
      infoLine("PublicDemo: initialized missing Automatic/Manual model defaults (setId=" + id + ")");
  // The fake Set service wrote no model selections, so the first repair fills them in.
  const std::string first = repair(id);
  EXPECT_EQ(occurrences(first, line), 1u) << first;
  EXPECT_TRUE(setting("set." + id + ".automaticOpenRouterModel").has_value());
  // The selections written by the first repair count as present, so the second leaves them alone
  // and says nothing.
  EXPECT_EQ(occurrences(repair(id), line), 0u);
}

TEST_F(PublicDemoWorld, RepairWithoutASetDoesNothing) {
  // A blank id is ignored without an error, unlike in the clean-up, which throws. The second half
  // covers the same for a database without any demo Set.
  EXPECT_EQ(repair(" \n"), "");
  CaptureStdout();
  run(manager.repairExistingDemoSetIfNeeded());
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(PublicDemoWorld, RepairExistingDemoSetRepairsTheDemoSet) {
  writeManifest(manifest(1, {browserItem("a")}));
  const std::string id = install().value();
  db.defaults().setString("set." + id + ".aiOperationalMode", "mixed");
  CaptureStdout();
  run(manager.repairExistingDemoSetIfNeeded());
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(occurrences(log, "PublicDemo: repaired Demo AI mode to Online (setId=" + id + ")"), 1u) << log;
}

// ---- Checks
// ------------------------------------------------------------------------------------------------

TEST_F(PublicDemoWorld, DemoContentChecksAnswerFromTheStoredMarks) {
  writeManifest(manifest(1, {browserItem("a"), folderItem("b")}));
  const std::string id = install().value();
  // A second Set with a folder and a browser source of its own, so that the checks have real
  // namespaces outside the demo Set and not just unknown ones.
  registerSource("folder", "/home/u/notes", "other-set");
  registerSource("chrome", "browser-clips:other-set", "other-set");
  const std::int64_t demoItem = count("SELECT id FROM items WHERE item_id = 'a'");
  std::int64_t otherItem = 0;
  // The lambda writes to the local otherItem, so the id can be read below only because
  // onWriteQueue() is done with the work when it returns.
  db.onWriteQueue([&] {
    // Has a source, an id and a name but no demo metadata, so it stands for an item of the user's
    // own.
    Item item;
    item.sourceId = sourceId("/home/u/notes");
    item.itemId = "mine";
    item.displayName = "mine";
    otherItem = db->items().upsertItemThrowing(item, "test.upsert");
  });

  struct NamespacesCase {
    std::vector<std::string> namespaces;
    bool expected;
  };
  // The answer is true only if at least one namespace remains after trimming and every one belongs
  // to the demo Set. So an empty list and a list of blanks are false, padded names are accepted,
  // and a single foreign or unknown namespace turns a demo one to false.
  const std::vector<NamespacesCase> cases = {
      {{}, false},
      {{" ", ""}, false},
      {{"browser-clips:" + id}, true},
      {{" browser-clips:" + id + "\n", "public-demo-folder:" + id}, true},
      {{"browser-clips:other-set"}, false},
      {{"unknown:namespace"}, false},
      {{"browser-clips:" + id, "browser-clips:other-set"}, false},
      {{"browser-clips:" + id, "unknown:namespace"}, false},
  };
  for (const NamespacesCase& c : cases) {
    EXPECT_EQ(run(manager.areSourceNamespacesInPublicDemoSet(c.namespaces)), c.expected)
        << testing::PrintToString(c.namespaces);
  }

  EXPECT_TRUE(run(manager.isPublicDemoSet(id)));
  EXPECT_FALSE(run(manager.isPublicDemoSet("other-set")));
  EXPECT_TRUE(run(manager.isBundledDemoItem(demoItem)));
  EXPECT_FALSE(run(manager.isBundledDemoItem(otherItem)));
  EXPECT_TRUE(run(manager.areAllBundledDemoItems({demoItem})));
  // One item without the mark is enough for a no, in line with the rule for namespaces.
  EXPECT_FALSE(run(manager.areAllBundledDemoItems({demoItem, otherItem})));
}

// ---- The shipped demo library
// ------------------------------------------------------------------------------

TEST_F(PublicDemoWorld, TheShippedManifestInstallsEveryRoleWithEveryItemSummarisedAndTagged) {
  ASSERT_TRUE(platform::resourcesDirectory());
  PublicDemoManager::Options options = managerOptions();
  // Without a folder of its own the manager turns to the program's resources, where the shipped
  // manifest lies, instead of the fixture's temporary folder.
  options.resourcesDirectory.reset();
  PublicDemoManager shipped(db.db(), db.defaults(), service(), std::move(options));
  ASSERT_TRUE(shipped.loadManifest()) << "the build copies the manifest into its resources folder";

  CaptureStdout();
  const std::optional<std::string> id = run(shipped.installDemoSet());
  const std::string log = GetCapturedStdout();
  ASSERT_TRUE(id) << log;
  EXPECT_FALSE(contains(log, "\u274C")) << log;

  EXPECT_EQ(query("SELECT group_concat(type) FROM (SELECT type FROM sources ORDER BY id)"),
            "chrome,folder,obsidian");
  // Each role needs at least one item, or the demo would show an empty source.
  for (const std::string type : {"chrome", "folder", "obsidian"}) {
    EXPECT_GT(count("SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id WHERE s.type = '" +
                    type + "'"),
              0)
        << type;
  }
  const std::int64_t items = count("SELECT COUNT(*) FROM items");
  // Equal numbers mean that no entry of the manifest was dropped or merged with another on the way
  // into the table.
  EXPECT_EQ(static_cast<std::size_t>(items), shipped.loadManifest()->items.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE processing_state = 8"), items);
  // Counts items, not rows: an item with several tags has several rows in item_tags, and DISTINCT
  // lets it count once. Reaching the total therefore means that no item is without a summary or a
  // tag.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT item_id) FROM item_summaries"), items);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT item_id) FROM item_tags"), items);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE title_model IS NULL"), 0);
  // Every folder and obsidian item must have found its bundled file. A relative path with a typing
  // error in the shipped manifest would leave the filepath out without an error, and this check
  // brings it to light.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE json_extract(metadata_json, '$.filepath') IS NULL AND "
                  "json_extract(metadata_json, '$.bundled_demo_source_role') <> 'browser'"),
            0);
  EXPECT_GT(count("SELECT COUNT(*) FROM multi_source_daily_summaries"), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
