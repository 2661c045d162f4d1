// The documentation installer on a real database and real manifest files in a temporary folder, with
// the database's queues, the installer's queue, the main queue and the clock on one manual executor
// that the test thread drives.
#include "database/sources/HelpDocsManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/ProductWebsite.h"
#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/HelpDocsManifest.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/Resources.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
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

// Holds the whole line as logged, from the category prefix to the newline. A run that logs this
// one goes on to refresh the readiness, unlike a run that logs either of the next two.
constexpr std::string_view kManifestMissingLine =
    ".startup - \u26A0\uFE0F HelpDocsManager: manifest missing; retaining installed Help corpus\n";
// Logged when the source row itself cannot be inserted. The run ends there, before any manifest is
// read.
constexpr std::string_view kCreateFailedLine =
    ".database - \u274C HelpDocsManager: failed to create helpdocs source\n";
// Logged when the source row was written but the lifecycle registry does not accept it as an
// active global Help source. This also ends the run early.
constexpr std::string_view kRegisterFailedLine =
    ".database - \u274C HelpDocsManager: failed to register global Help source lifecycle\n";
// Comes from the store refusing a single page. The installer logs it and carries on with the
// remaining pages.
constexpr std::string_view kBlankPathLine =
    ".database - \u274C HelpDocs upsert failed (upsertItem, kind=invalidInput, code=-1): itemId must not be "
    "empty\n";

// Searches for a part of the text, so other log lines around the expected one do not matter.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A published page with every key; its hash is the store's hash of its content, as the build
// computes it.
HelpDocsDoc page(const std::string& path, const std::string& content = "") {
  // Every optional key is filled in, so a test removes or overrides just what it is about.
  HelpDocsDoc doc;
  doc.relativePath = path;
  // The line break and the double blank in the default text make the word count depend on
  // splitting at runs of white space. Empty content selects this default, so a page with no text
  // cannot be made through the parameter.
  doc.content = content.empty() ? "The page " + path + " explains\nsomething  useful." : content;
  // The hash must be taken after the content is set. Only the content goes into it, so a test can
  // change the title or the path of a finished page and still have an unchanged hash.
  doc.contentHash = ItemStore::computeContentHash(doc.content);
  // The half second shows that fractions survive the trip through the manifest and the row. One
  // half is exact in binary, so the value reads back as the same text.
  doc.modifiedAt = 1700000000.5;
  doc.title = "Title of " + path;
  doc.description = "About " + path;
  doc.publish = true;
  doc.permalink = "/doc/" + path;
  doc.urlPath = "/doc/" + path;
  doc.url = "https://docs.quorvel.invalid/doc/" + path;
  doc.navSectionTitle = "Basics";
  doc.navSectionSlug = "basics";
  // The two indexes differ, so a mix-up of section and page index would show in the metadata.
  doc.navSectionIndex = 2;
  doc.navPageIndex = 7;
  doc.navTitle = "Nav " + path;
  return doc;
}

// Works on its own copy and leaves the caller's page alone. It clears exactly the five navigation
// keys for which the installer has fallback values.
HelpDocsDoc withoutNavigation(HelpDocsDoc doc) {
  doc.navSectionTitle.reset();
  doc.navSectionSlug.reset();
  doc.navSectionIndex.reset();
  doc.navPageIndex.reset();
  doc.navTitle.reset();
  return doc;
}

// Wraps pages in otherwise valid manifest fields, so a test that expects a refusal has to damage
// the result itself.
HelpDocsManifest manifestOf(std::vector<HelpDocsDoc> docs) {
  HelpDocsManifest manifest;
  manifest.version = 1;
  manifest.baseURL = "https://docs.quorvel.invalid";
  manifest.generatedAt = 1700000100;
  manifest.docs = std::move(docs);
  return manifest;
}

// The three published pages and the unpublished one of a first launch.
HelpDocsManifest standardManifest() {
  // The draft is complete apart from its publish flag, so that flag alone keeps it out. It stands
  // last, which leaves docs[0] to docs[2] as a.md, b.md and c.md for the tests that change a page
  // by index.
  HelpDocsDoc draft = page("draft.md");
  draft.publish = false;
  return manifestOf({page("a.md"), withoutNavigation(page("b.md")), page("c.md"), draft});
}

// Runs installers against one database, one registry and one resources folder. A test writes a
// manifest, calls launch() or bootstrap(), which drives the shared manual executor until nothing
// is left to do, and then reads the rows back as text. The counters record what the installer
// asked of the rest of the app. The queues come from a base class, so they exist before the
// members that use them and outlive them.
class HelpDocsWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  HelpDocsWorld() : db(databaseOptions()), registry(clock) {}
  // Runs leftover work while the database, the registry and the counters still exist. Member
  // destruction starts only after this body, and queued callbacks may refer to those members.
  ~HelpDocsWorld() override { manual.runUntilIdle(); }

  // The options point into the fixture and the callbacks capture it, so a manager must not outlive
  // the test object.
  HelpDocsManager::Options options() {
    HelpDocsManager::Options options;
    options.resourcesDirectory = resources.path();
    options.lifecycleRegistry = &registry;
    options.mainQueue = &main;
    options.queueExecutor = manual.executor();
    options.kick = [this] { ++kicks; };
    options.refreshReadiness = [this] {
      ++refreshes;
      // Keeps only the answer for the latest refresh; the tests read it after a single one.
      refreshedOnMainQueue = main.isCurrent();
    };
    return options;
  }
  // Each manager has its own memory of having run, so a new one stands for a new process, while
  // the database and the registry carry over from the previous one.
  std::unique_ptr<HelpDocsManager> newManager() {
    return std::make_unique<HelpDocsManager>(db.db(), options());
  }

  void writeManifestText(const std::string& text) {
    // Some cases remove the whole folder, so it is created again on each write. The stream is a
    // temporary and closes at the end of its statement, so the text is on disk before an installer
    // is started.
    fs::create_directories(resources.path() / "HelpDocs");
    std::ofstream(resources.path() / "HelpDocs" / "manifest.json", std::ios::binary | std::ios::trunc)
        << text;
  }
  // Takes raw JSON so that a test can write manifests the HelpDocsManifest type could not express,
  // such as one with a missing key.
  void writeManifest(const json& manifest) { writeManifestText(manifest.dump(2)); }
  void writeManifest(const HelpDocsManifest& manifest) { writeManifest(manifest.toJson()); }

  // Awaits the installer from a coroutine on the main queue, as the launch sequence would.
  void bootstrap(HelpDocsManager& manager) {
    bool finished = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      co_await manager.bootstrapFromBundleIfNeeded();
      finished = true;
    });
    // Everything runs on the test thread inside this call. When it returns, the installer's
    // database work and callbacks are done too, so tests can check rows and counters without
    // waiting.
    manual.runUntilIdle();
    if (!finished) {
      // The coroutine still refers to this frame; going on would leave it dangling.
      ADD_FAILURE() << "the installation did not finish";
      std::abort();
    }
  }
  // A fresh installer's run, as at the next launch; returns what it logged.
  std::string launch() {
    // The level is raised before the run so that no expected line is filtered out. The temporary
    // manager is destroyed at the end of the bootstrap statement, so anything logged while it goes
    // away is captured as well.
    ScopedLogLevel full(LogLevel::full);
    CaptureStdout();
    bootstrap(*newManager());
    return GetCapturedStdout();
  }

  void exec(const std::string& sql) {
    // Throws when a statement fails, so broken setup SQL ends the test at once and does not show
    // up later as a puzzling count.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Goes by the file path and not through the open database object, so it shows what has been
  // committed.
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // std::stoll throws on text that is not a number, so the documentation source must exist before
  // this is called.
  std::int64_t helpSourceId() {
    return std::stoll(
        query("SELECT id FROM sources WHERE namespace = '" + std::string(helpDocsNamespace) + "'"));
  }

  std::string sourceRows() {
    // Joining NULL with || gives NULL, and group_concat skips NULL. Without COALESCE a source with
    // no Set would vanish from the result, and that is exactly the row the tests look for.
    return query(
        "SELECT group_concat(row, '\n') FROM (SELECT type || '|' || namespace || '|' || COALESCE(set_id, "
        "'NULL') "
        "|| '|' || COALESCE(display_name, 'NULL') || '|' || is_active || '|' || is_internal AS row FROM "
        "sources "
        "ORDER BY id)");
  }
  // The stable ids of the documentation items, in order.
  std::string itemIds() {
    // group_concat over no rows gives NULL; COALESCE turns that into empty text, which the tests
    // compare with when every page is gone.
    return query(
        "SELECT COALESCE(group_concat(item_id, ','), '') FROM (SELECT item_id FROM items ORDER BY item_id)");
  }
  // Everything the installer may write about an item, one line per item.
  std::string itemRows() {
    // The columns are joined without COALESCE, so an item with a NULL in one of them would drop
    // out of the text entirely. The installer fills them all for the pages used here.
    return query(
        "SELECT COALESCE(group_concat(row, '\n'), '') FROM (SELECT item_id || '|' || display_name || '|' || "
        "title || '|' || content || '|' || created_at || '|' || modified_at || '|' || word_count || '|' || "
        "metadata_json || '|' || content_hash || '|' || deleted || '|' || processing_state AS row FROM items "
        "ORDER BY item_id)");
  }
  std::optional<json> metadataOf(const std::string& itemId) {
    // Gives nothing when the text cannot be decoded, so a test asserts that there is a value
    // before looking into it.
    return Item::decodeMetadata(query("SELECT metadata_json FROM items WHERE item_id = '" + itemId + "'"));
  }
  std::string transitions() {
    // Reads like "b.md 8>0 maintenance HelpDocs bootstrap: content changed". The inner join leaves
    // out audit rows whose item no longer exists, so 'none' speaks only for pages that are still
    // there.
    return query(
        "SELECT COALESCE(group_concat(row, ';'), 'none') FROM (SELECT i.item_id || ' ' || t.from_state || "
        "'>' || "
        "t.to_state || ' ' || t.actor || ' ' || t.reason AS row FROM pipeline_transitions t JOIN items i ON "
        "i.id "
        "= t.item_id ORDER BY t.id)");
  }

  // Every documentation page processed to the end, with an embedded chunk, a summary, a model
  // title and a model and an explicit tag.
  void completeEveryPage() {
    // State 8 stands for fully processed in these tests and 0 for pending. The update has no
    // condition and covers every item in the table.
    exec("UPDATE items SET processing_state = 8, title_model = 'Model title', title_model_ts = 5");
    // Can run repeatedly on the same database: chunks are added only to items without one, and the
    // other inserts ignore rows already there. The tag 'topic' comes from the model and 'mine' is
    // explicit, so a test can see that a reset drops the first and keeps the second.
    exec(
        "INSERT INTO chunks (item_id, chunk_index, content, embedding) SELECT id, 0, 'c', x'0102' FROM items "
        "WHERE id NOT IN (SELECT item_id FROM chunks);"
        "INSERT OR IGNORE INTO item_summaries (item_id, lang, inputs_hash, summary) SELECT id, 'en', 'h', "
        "'s' "
        "FROM items;"
        "INSERT OR IGNORE INTO tags (name) VALUES ('topic'), ('mine');"
        "INSERT OR IGNORE INTO item_tags (item_id, tag_id, source) SELECT i.id, t.id, 'llm' FROM items i, "
        "tags t "
        "WHERE t.name = 'topic';"
        "INSERT OR IGNORE INTO item_tags (item_id, tag_id, source) SELECT i.id, t.id, 'explicit' FROM items "
        "i, "
        "tags t WHERE t.name = 'mine';");
  }
  // What the pipeline has done for an item.
  std::string outputsOf(const std::string& itemId) {
    const std::string id = "(SELECT id FROM items WHERE item_id = '" + itemId + "')";
    // A processed page gives "8 chunks=1 summaries=1 title='Model title'
    // tags=mine:explicit,topic:llm". quote() writes a missing title as the word NULL; a real NULL
    // would swallow the whole line. Tags are sorted by name, so mine comes before topic.
    return query(
        "SELECT (SELECT processing_state FROM items WHERE id = " + id +
        ") || ' chunks=' || (SELECT COUNT(*) FROM chunks WHERE item_id = " + id +
        ") || ' summaries=' || (SELECT COUNT(*) FROM item_summaries WHERE item_id = " + id +
        ") || ' title=' || (SELECT quote(title_model) FROM items WHERE id = " + id +
        ") || ' tags=' || (SELECT COALESCE(group_concat(tag, ','), '') FROM (SELECT t.name || ':' || "
        "it.source AS tag FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id = " +
        id + " ORDER BY t.name))");
  }

  TestDatabase db;
  TempDir resources;
  SourceLifecycleRegistry registry;
  // Plain integers are enough, because the callbacks run on the test thread. Tests with a second
  // launch set both counters back to zero first, since the first launch has already counted.
  int kicks = 0;
  int refreshes = 0;
  bool refreshedOnMainQueue = false;
};

// ---- A first launch -----------------------------------------------------------------------------

TEST_F(HelpDocsWorld, AFirstLaunchCreatesTheGlobalSourceAndOnePendingItemPerPublishedPage) {
  // Kept in a variable because the expected content and hash are taken from it further down.
  const HelpDocsManifest manifest = standardManifest();
  writeManifest(manifest);
  const std::string output = launch();

  // The fields are type, namespace, Set, name, active and internal. The source belongs to no Set,
  // which together with the internal flag makes it the global one.
  EXPECT_EQ(sourceRows(), "helpdocs|" + std::string(helpDocsNamespace) + "|NULL|tessaro Documentation|1|1");
  const std::int64_t sourceId = helpSourceId();
  // A token shows that the source was registered as well as stored; the row alone would not give
  // the pipeline permission to run for it.
  const std::optional<SourceRunToken> token = registry.token(sourceId, SourceRunDomain::pipeline);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->ownership.isGlobalInternal());
  EXPECT_EQ(token->type, "helpdocs");
  EXPECT_TRUE(token->isInternal);

  // Four pages are in the manifest and three are installed; the draft is missing.
  EXPECT_EQ(itemIds(), "a.md,b.md,c.md");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(sourceId) +
                  " AND processing_state = 0 AND deleted = 0"),
            "3");
  // New pages start at pending without an audit row: they never stood further on.
  EXPECT_EQ(transitions(), "none");

  const HelpDocsDoc& a = manifest.docs[0];
  // The manifest has only a modification time, so it serves as the creation time too. The word
  // count is 6: The, page, a.md, explains, something, useful.
  EXPECT_EQ(
      query("SELECT display_name || '|' || title || '|' || content || '|' || created_at || '|' || "
            "modified_at || '|' || word_count || '|' || content_hash FROM items WHERE item_id = 'a.md'"),
      "a.md|Title of a.md|" + a.content + "|1700000000.5|1700000000.5|6|" + a.contentHash);
  // Compares the whole object, so an additional key fails the test just as a missing one does.
  EXPECT_EQ(metadataOf("a.md"), (json{
                                    {"filepath", "a.md"},
                                    {"url", "https://docs.quorvel.invalid/doc/a.md"},
                                    {"url_path", "/doc/a.md"},
                                    {"permalink", "/doc/a.md"},
                                    {"description", "About a.md"},
                                    {"publish", true},
                                    {"nav_section_title", "Basics"},
                                    {"nav_section_slug", "basics"},
                                    {"nav_section_index", 2},
                                    {"nav_page_index", 7},
                                    {"nav_title", "Nav a.md"},
                                }));
  // A page without navigation keys gets empty texts, -1 and its own title.
  const std::optional<json> b = metadataOf("b.md");
  ASSERT_TRUE(b.has_value());
  // All eleven keys are written even without navigation; the fallbacks stand in for absent values
  // and no key is left out.
  EXPECT_EQ(b->size(), 11u);
  EXPECT_EQ((*b)["nav_section_title"], "");
  EXPECT_EQ((*b)["nav_section_slug"], "");
  EXPECT_EQ((*b)["nav_section_index"], -1);
  EXPECT_EQ((*b)["nav_page_index"], -1);
  EXPECT_EQ((*b)["nav_title"], "Title of b.md");
  EXPECT_TRUE((*b)["publish"].is_boolean());

  // The pipeline is woken once for the whole run, not once per new page.
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refreshedOnMainQueue);
  // The cross mark opens the installer's error lines, so its absence means that no error was
  // logged.
  EXPECT_FALSE(contains(output, "\u274C")) << output;
}

// ---- Later launches -----------------------------------------------------------------------------

TEST_F(HelpDocsWorld, AnUnchangedManifestRewritesEveryPageAndResetsNone) {
  writeManifest(standardManifest());
  launch();
  completeEveryPage();
  // A page deleted meanwhile comes back; a new title reaches the row; neither is new text.
  exec("UPDATE items SET deleted = 1, deleted_at = 5 WHERE item_id = 'c.md'");
  // The title is not part of the content hash. Page a.md therefore gets its new title while its
  // hash, and with it the processed state, stays the same.
  HelpDocsManifest manifest = standardManifest();
  manifest.docs[0].title = "Renamed";
  writeManifest(manifest);
  kicks = refreshes = 0;

  launch();

  EXPECT_EQ(query("SELECT title FROM items WHERE item_id = 'a.md'"), "Renamed");
  EXPECT_EQ(query("SELECT deleted FROM items WHERE item_id = 'c.md'"), "0");
  for (const std::string id : {"a.md", "b.md", "c.md"}) {
    EXPECT_EQ(outputsOf(id), "8 chunks=1 summaries=1 title='Model title' tags=mine:explicit,topic:llm") << id;
  }
  EXPECT_EQ(transitions(), "none");
  // No page is pending after this run, so there is nothing to wake the pipeline for. The readiness
  // is refreshed all the same.
  EXPECT_EQ(kicks, 0);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(HelpDocsWorld, AChangedHashResetsOnlyThatPageKeepingItsExplicitTags) {
  writeManifest(standardManifest());
  launch();
  completeEveryPage();
  HelpDocsManifest manifest = standardManifest();
  // page() computes the hash from the new text, so index 1, b.md, is the only page whose hash
  // differs from the stored one.
  manifest.docs[1] = withoutNavigation(page("b.md", "New text of b."));
  writeManifest(manifest);
  kicks = refreshes = 0;

  launch();

  // The reset removes all that was derived from the old text: the chunk, the summary, the model
  // title and the model's tag. The explicit tag does not depend on the text and stays.
  EXPECT_EQ(outputsOf("b.md"), "0 chunks=0 summaries=0 title=NULL tags=mine:explicit");
  EXPECT_EQ(query("SELECT content || '|' || content_hash FROM items WHERE item_id = 'b.md'"),
            "New text of b.|" + manifest.docs[1].contentHash);
  // Exactly one audit row, for the step from 8 back to 0. The rewrites of a.md and c.md leave
  // none.
  EXPECT_EQ(transitions(), "b.md 8>0 maintenance HelpDocs bootstrap: content changed");
  for (const std::string id : {"a.md", "c.md"}) {
    EXPECT_EQ(outputsOf(id), "8 chunks=1 summaries=1 title='Model title' tags=mine:explicit,topic:llm") << id;
  }
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(refreshes, 1);
}

// An empty page list is still a valid manifest, and it deletes every installed page. That is the
// opposite of an unusable manifest, which deletes nothing.
TEST_F(HelpDocsWorld, PagesNoLongerPublishedAreDeleted) {
  struct Case {
    std::string name;
    std::function<void(HelpDocsManifest&)> change;
    std::string remaining;
  };
  const Case cases[] = {
      {"unpublished", [](HelpDocsManifest& m) { m.docs[1].publish = false; }, "a.md,c.md"},
      {"dropped", [](HelpDocsManifest& m) { m.docs.erase(m.docs.begin() + 1); }, "a.md,c.md"},
      {"no pages", [](HelpDocsManifest& m) { m.docs.clear(); }, ""},
      {"none published",
       [](HelpDocsManifest& m) {
         for (HelpDocsDoc& doc : m.docs) doc.publish = false;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Installing the standard manifest again brings back the pages
    // that the case before had removed.
    writeManifest(standardManifest());
    launch();
    EXPECT_EQ(itemIds(), "a.md,b.md,c.md");
    // Pages that survived the last case already have their outputs; this completes the reinstalled
    // ones, so every row stands at 8 before the change.
    completeEveryPage();

    HelpDocsManifest manifest = standardManifest();
    c.change(manifest);
    writeManifest(manifest);
    launch();

    EXPECT_EQ(itemIds(), c.remaining);
    // A deleted page must take its chunks along; a chunk left behind would refer to an item that
    // is gone.
    EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id NOT IN (SELECT id FROM items)"), "0");
    // The pages that stay keep their results.
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE processing_state <> 8"), "0");
    EXPECT_EQ(transitions(), "none");
  }
}

TEST_F(HelpDocsWorld, APathWithSurroundingBlanksKeepsItsProcessedRow) {
  writeManifest(manifestOf({page("a.md"), page("b.md")}));
  launch();
  completeEveryPage();

  // The store keys the row by the trimmed path, so this is still the same page.
  HelpDocsManifest manifest = manifestOf({page("a.md"), page("b.md")});
  // Trimmed, this is "b.md" again. Comparing the raw path with the stored ids would find no match
  // and treat the page as both new and no longer published.
  manifest.docs[1].relativePath = " b.md\n";
  writeManifest(manifest);
  launch();

  EXPECT_EQ(itemIds(), "a.md,b.md");
  // The content hash is unchanged, so the page keeps its results; a delete followed by a new
  // insert would show state 0 and no chunks.
  EXPECT_EQ(outputsOf("b.md"), "8 chunks=1 summaries=1 title='Model title' tags=mine:explicit,topic:llm");
  EXPECT_EQ(transitions(), "none");
}

TEST_F(HelpDocsWorld, TheLaterOfTwoPagesWithOnePathWins) {
  HelpDocsDoc first = page("a.md", "First text.");
  // Without navigation keys of its own, the second page shows whether anything of the first page's
  // metadata is left over.
  HelpDocsDoc second = withoutNavigation(page("a.md", "Second text, longer."));
  second.title = "Second";
  writeManifest(manifestOf({first, second}));
  launch();

  EXPECT_EQ(itemIds(), "a.md");
  // The text "Second text, longer." has three words, and the hash is that of the second text, so
  // no column is left from the first page.
  EXPECT_EQ(query("SELECT title || '|' || content || '|' || word_count || '|' || content_hash FROM items"),
            "Second|Second text, longer.|3|" + second.contentHash);
  const std::optional<json> metadata = metadataOf("a.md");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ((*metadata)["nav_title"], "Second");
  // Would be 7 if the first page's metadata had been merged with the second's; it is replaced as a
  // whole.
  EXPECT_EQ((*metadata)["nav_page_index"], -1);
}

// ---- Manifests that cannot be used --------------------------------------------------------------

TEST_F(HelpDocsWorld, AnUnusableManifestLeavesTheInstalledPagesAsTheyAre) {
  // Each case edits its own copy of this, so the damage of one case does not reach the next.
  const json good = standardManifest().toJson();
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const fs::path file = resources.path() / "HelpDocs" / "manifest.json";
  const Case cases[] = {
      {"no base_url",
       [&] {
         json m = good;
         m.erase("base_url");
         writeManifest(m);
       }},
      {"a page without publish",
       [&] {
         json m = good;
         // One faulty page makes the whole manifest unusable. The other pages are not updated, and
         // the faulty one is not mistaken for an unpublished page and deleted.
         m["docs"][1].erase("publish");
         writeManifest(m);
       }},
      {"a fractional nav_page_index",
       [&] {
         json m = good;
         // A fraction is refused and not cut down to 2.
         m["docs"][0]["nav_page_index"] = 2.5;
         writeManifest(m);
       }},
      {"not JSON", [&] { writeManifestText("{\"version\": 1,"); }},
      {"no manifest file", [&] { fs::remove(file); }},
      {"a folder in the file's place",
       [&] {
         // The file has to go first, because a directory cannot be created where a file stands.
         fs::remove(file);
         fs::create_directories(file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeManifest(good);
    launch();
    // Taken after a good launch, so the comparison below covers content, metadata, hash and state
    // of every page.
    const std::string before = itemRows();
    ASSERT_FALSE(before.empty());
    kicks = refreshes = 0;

    c.write();
    const std::string output = launch();
    // Clears the folder for the next case. A directory left at manifest.json would keep the next
    // write from opening the file.
    fs::remove_all(resources.path() / "HelpDocs");

    EXPECT_TRUE(contains(output, kManifestMissingLine)) << output;
    EXPECT_EQ(itemRows(), before);
    // The pages still wait for the pipeline, so it is woken; the readiness is refreshed.
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(refreshes, 1);
  }
}

TEST_F(HelpDocsWorld, ABlankPathIsRefusedAndTheOtherPagesAreStored) {
  writeManifest(manifestOf({page("a.md"), page("  "), page("c.md")}));
  // The blank path lies between two good pages, so the run must go on after the refusal for c.md
  // to be stored.
  const std::string output = launch();

  EXPECT_TRUE(contains(output, kBlankPathLine)) << output;
  EXPECT_EQ(itemIds(), "a.md,c.md");
  EXPECT_EQ(refreshes, 1);
}

// ---- Once per process ---------------------------------------------------------------------------

TEST_F(HelpDocsWorld, ASecondCallDoesNothingAlsoWhenTheCallsOverlap) {
  writeManifest(standardManifest());
  const std::unique_ptr<HelpDocsManager> manager = newManager();
  // Two callers at once: the second finds the run already begun.
  int finished = 0;
  // Both coroutines are started before the executor is driven, so neither call has finished when
  // the other is made.
  for (int i = 0; i < 2; ++i) {
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      co_await manager->bootstrapFromBundleIfNeeded();
      ++finished;
    });
  }
  manual.runUntilIdle();
  // The second call must also return to its caller; it may skip the work but not leave the
  // coroutine waiting.
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(itemIds(), "a.md,b.md,c.md");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(kicks, 1);

  // A repeated run would install z.md and delete the three others, so unchanged ids prove that
  // this manifest was not applied.
  writeManifest(manifestOf({page("z.md")}));
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  bootstrap(*manager);
  // Even at the fullest log level the second call writes nothing.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(itemIds(), "a.md,b.md,c.md");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(kicks, 1);
}

// The attempt counts, not its success: after any failure the same manager stays idle until a new
// one is made.
TEST_F(HelpDocsWorld, AFailedFirstRunIsNotRepeated) {
  // Each case breaks the run on the first call, then repairs the cause before the second call.
  struct Case {
    std::string name;
    std::string breakSql;
    bool noManifestFolder;
    std::string line;
    bool endsEarly;
  };
  const std::string ns = std::string(helpDocsNamespace);
  // The first trigger makes the insert itself fail. The next three let it succeed and then alter
  // the new row, so that creating the source works and registering it does not. The text 'yes'
  // cannot be turned into a number and stays text in the column.
  const Case cases[] = {
      {"the row cannot be written",
       "CREATE TRIGGER breaker BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'no'); END", false,
       std::string(kCreateFailedLine), true},
      {"the registry refuses an inactive row",
       "CREATE TRIGGER breaker AFTER INSERT ON sources BEGIN UPDATE sources SET is_active = 0 WHERE id = "
       "NEW.id; END",
       false, std::string(kRegisterFailedLine), true},
      {"the row belongs to a Set",
       "CREATE TRIGGER breaker AFTER INSERT ON sources BEGIN UPDATE sources SET set_id = 'set-1' WHERE id = "
       "NEW.id; END",
       false, std::string(kRegisterFailedLine), true},
      {"the row has no identity",
       "CREATE TRIGGER breaker AFTER INSERT ON sources BEGIN UPDATE sources SET is_active = 'yes' WHERE id = "
       "NEW.id; END",
       false, std::string(kRegisterFailedLine), true},
      {"no manifest folder at all", "", true, std::string(kManifestMissingLine), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The triggers fire on insert only, so the source row of an earlier case must be gone for the
    // next one to take effect. The old trigger is dropped first, and items go before the sources
    // they belong to.
    exec("DROP TRIGGER IF EXISTS breaker; DELETE FROM items; DELETE FROM sources");
    if (!c.breakSql.empty()) exec(c.breakSql);
    fs::remove_all(resources.path() / "HelpDocs");
    // The trigger cases get a good manifest, so the missing items can only come from the early
    // end.
    if (!c.noManifestFolder) writeManifest(standardManifest());
    kicks = refreshes = 0;

    // One manager serves both calls; a fresh one would be allowed to run again.
    const std::unique_ptr<HelpDocsManager> manager = newManager();
    std::string output;
    {
      ScopedLogLevel full(LogLevel::full);
      CaptureStdout();
      bootstrap(*manager);
      output = GetCapturedStdout();
    }
    EXPECT_TRUE(contains(output, c.line)) << output;
    EXPECT_EQ(itemIds(), "");
    // A run that ends early reads no manifest, wakes nothing and refreshes nothing.
    EXPECT_EQ(refreshes, c.endsEarly ? 0 : 1);
    // Holds for the case without a manifest too: no page is installed, so none is pending.
    EXPECT_EQ(kicks, 0);

    exec("DROP TRIGGER IF EXISTS breaker");
    // With the trigger gone and a good manifest in place nothing else stands in the way, so only
    // the manager's memory of its first call can stop the second.
    writeManifest(standardManifest());
    {
      ScopedLogLevel full(LogLevel::full);
      CaptureStdout();
      bootstrap(*manager);
      EXPECT_EQ(GetCapturedStdout(), "");
    }
    EXPECT_EQ(itemIds(), "");
    EXPECT_EQ(refreshes, c.endsEarly ? 0 : 1);
    EXPECT_EQ(kicks, 0);
  }
}

TEST_F(HelpDocsWorld, ANamespaceHeldByAFolderOfASetBecomesTheGlobalDocumentationRow) {
  // The Set comes first because the source row refers to it.
  exec("INSERT INTO sets (id, name) VALUES ('set-1', 'Main')");
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES (7, "
      "'folder', '" +
      std::string(helpDocsNamespace) + "', 'set-1', 'My folder', 0, 0)");
  writeManifest(standardManifest());
  launch();

  // The row is converted in place and keeps its id. Type, Set, name and both flags all change from
  // what was inserted above.
  EXPECT_EQ(query("SELECT id FROM sources"), "7");
  EXPECT_EQ(sourceRows(), "helpdocs|" + std::string(helpDocsNamespace) + "|NULL|tessaro Documentation|1|1");
  // The registry must know the row under its new ownership; a token that still named the Set would
  // not be global.
  const std::optional<SourceRunToken> token = registry.token(7, SourceRunDomain::ingestion);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->ownership.isGlobalInternal());
  EXPECT_EQ(itemIds(), "a.md,b.md,c.md");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE source_id = 7"), "3");
}

// ---- The manifest the build ships -----------------------------------------------------------------

TEST_F(HelpDocsWorld, TheShippedManifestDecodesAndASecondSyncResetsNothing) {
  const std::optional<fs::path> shipped = platform::resourcesDirectory();
  const fs::path file = shipped ? *shipped / "HelpDocs" / "manifest.json" : fs::path();
  // Without a manifest from the build there is nothing to check, so the test is skipped and does
  // not fail.
  if (!shipped || !fs::is_regular_file(file)) GTEST_SKIP() << "the build wrote no HelpDocs/manifest.json";

  std::ifstream stream(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Decoded here separately, so that the expected count and hashes come from the file and not from
  // what the installer stored.
  const std::optional<HelpDocsManifest> manifest = HelpDocsManifest::decode(text);
  ASSERT_TRUE(manifest.has_value());
  std::int64_t published = 0;
  for (const HelpDocsDoc& doc : manifest->docs) published += doc.publish ? 1 : 0;
  // With no published page the checks below would pass without testing anything.
  ASSERT_GT(published, 0);

  auto shippedOptions = [&] {
    HelpDocsManager::Options options = this->options();
    // With no folder given, the installer has to find the resources by itself; the check for the
    // missing-manifest line below shows that it did. The local variable hides the method of the
    // same name, hence this-> above.
    options.resourcesDirectory.reset();
    return options;
  };
  {
    ScopedLogLevel full(LogLevel::full);
    CaptureStdout();
    HelpDocsManager first(db.db(), shippedOptions());
    bootstrap(first);
    const std::string output = GetCapturedStdout();
    EXPECT_FALSE(contains(output, "\u274C")) << output;
    EXPECT_FALSE(contains(output, kManifestMissingLine)) << output;
  }
  // Two published pages with the same trimmed path would share one row, so equal counts also show
  // that the shipped paths are distinct.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), std::to_string(published));
  completeEveryPage();
  {
    ScopedLogLevel full(LogLevel::full);
    CaptureStdout();
    HelpDocsManager second(db.db(), shippedOptions());
    bootstrap(second);
    // The text is not needed, but the capture has to be ended before standard output can be used
    // again.
    GetCapturedStdout();
  }

  EXPECT_EQ(transitions(), "none");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE processing_state <> 8"), "0");
  const std::int64_t sourceId = helpSourceId();
  for (const HelpDocsDoc& doc : manifest->docs) {
    if (!doc.publish) continue;
    // The stored hash must equal the manifest's for every published page. If the build computed it
    // differently from the store, a later launch could take unchanged pages for changed ones and
    // reset them.
    EXPECT_EQ(db.onReadQueue([&] { return db->items().getItemContentHash(sourceId, doc.relativePath); }),
              std::optional<std::string>(doc.contentHash))
        << doc.relativePath;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
