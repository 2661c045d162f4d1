// The user's first job across the whole program: a folder added through the Sources pane's flow,
// every document read, summarised, titled, tagged and embedded against the fake online service,
// then found again by full text and by meaning; a file edited, renamed and deleted; the service
// gone for a while; a Set deleted. One program runs for the whole test program (it is the
// process's), launched and walked through its first processing of the folder by the first test;
// the tests then take their turns on it in the order written, each on documents of its own.
// SYSTEM_ROAD_DEBUG=1 in the environment turns the program's full log on, for a road that fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "app/composition/AppEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchResults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"
#include "support/TempDir.h"
#include "system/SystemCorpus.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = CorpusDocument::Kind;

// Generous: a bound against a hang, not a speed goal.
constexpr std::chrono::milliseconds kSettleLimit = 150s;
// Items of a source waiting for a retry of a stage, not finished: followed by the source id.
const std::string kRetriesWaitingSql =
    "SELECT COUNT(*) FROM items WHERE deleted = 0 AND processing_state <> 8 AND embedding_retry_count + "
    "summary_retry_count + title_retry_count + tags_retry_count > 0 AND source_id = ";

std::string quoted(const std::string& text) {
  std::string escaped = "'";
  for (char c : text) {
    escaped += c;
    if (c == '\'') escaped += '\'';
  }
  return escaped + "'";
}

// The program, its folder and the fake service, made once for the process and never destroyed
// (the process ends through HeadlessProgram::endProcess).
struct Road {
  TempDir temp;
  fs::path folder = temp.path() / "Library Notes";
  SystemCorpus corpus{folder, 45, 30, 20};
  int port = 0;
  std::unique_ptr<FakeOpenRouterServer> server = std::make_unique<FakeOpenRouterServer>();
  std::unique_ptr<HeadlessProgram> program;
  std::int64_t sourceId = 0;
  bool launched = false;
  bool added = false;
  bool settled = false;
  bool halfway = false;
  bool outageMet = false;
  std::int64_t completeWhenStopped = 0;
  std::int64_t failedDuringOutage = 0;

  Road() {
    if (std::getenv("SYSTEM_ROAD_DEBUG")) LogManager::shared().setLogLevel(LogLevel::full);
    port = server->port();
    SystemRoadReplies::install(*server);
    program = std::make_unique<HeadlessProgram>(HeadlessProgram::Options{server->baseURL()});
    launched = program->launch();
    if (!launched) return;
    added = program->addFolder(folder);
    if (!added) return;
    sourceId = *program->folderSourceId(folder);
    // Halfway through, the service goes away for a while and comes back where it was.
    halfway = program->waitUntil([&] { return program->progress(sourceId).complete >= itemCount() / 2; },
                                 kSettleLimit);
    if (!halfway) return;
    server.reset();
    completeWhenStopped = program->progress(sourceId).complete;
    // The pipeline has met the closed port: more items went back to wait for a retry.
    const std::string waiting = kRetriesWaitingSql + std::to_string(sourceId);
    const std::int64_t waitingWhenStopped = count(waiting);
    outageMet = program->waitUntil([&] { return count(waiting) > waitingWhenStopped; }, kSettleLimit);
    failedDuringOutage = program->progress(sourceId).failed;
    server = std::make_unique<FakeOpenRouterServer>(port);
    SystemRoadReplies::install(*server);
    settled = program->waitUntilSettled(sourceId, itemCount(), kSettleLimit);
    if (!settled) std::cerr << standing();
  }

  // Where the items and the service stand, for a road that did not settle.
  std::string standing() {
    std::string text = "items by state and failure kind:";
    for (const ProgramDatabaseReader::Row& row : db().rows(
             "SELECT processing_state, COALESCE(failure_kind, 0), COUNT(*) FROM items WHERE deleted = 0 "
             "AND source_id = " +
             std::to_string(sourceId) + " GROUP BY 1, 2")) {
      text += " [" + row[0].value_or("") + "/" + row[1].value_or("") + "]=" + row[2].value_or("");
    }
    text += "\nrequests:";
    for (const std::string_view path : {SystemRoadReplies::kChatPath, SystemRoadReplies::kEmbeddingsPath}) {
      text += " " + std::string(path) + "=" + std::to_string(server->requestCount(path));
    }
    return text + "\n";
  }

  ProgramDatabaseReader& db() { return program->database(); }

  std::int64_t itemCount() const {
    return std::count_if(corpus.documents().begin(), corpus.documents().end(),
                         [](const CorpusDocument& document) { return document.becomesItem(); });
  }

  // The item of a file of the folder, not deleted; nothing when there is none.
  std::optional<std::int64_t> itemOf(const fs::path& file) {
    const std::vector<ProgramDatabaseReader::Row> rows =
        db().rows("SELECT id FROM items WHERE deleted = 0 AND source_id = " + std::to_string(sourceId) +
                  " AND json_extract(metadata_json, '$.filepath') = " + quoted(file.string()));
    if (rows.empty() || !rows.front().front()) return std::nullopt;
    return std::stoll(*rows.front().front());
  }

  std::int64_t count(const std::string& sql) { return db().number(sql); }

  // A search as the search field commits it, over the program's active sources; the results once
  // the run has published them.
  std::optional<SearchResults> search(SearchScope scope, const std::string& text) {
    SearchController* controller = nullptr;
    program->onMain([&] {
      AppEnvironment& environment = *program->delegate().environment();
      controller = &environment.searchController();
      controller->setActiveNamespaces(environment.sourcesCoordinator().activeSourceList());
      controller->applyProgrammaticScope(scope, false);
      controller->commit(text);
    });
    std::optional<SearchResults> results;
    const bool published = program->waitUntil(
        [&] {
          const std::optional<SearchResults>& latest = controller->latestResults().get();
          if (controller->isRunning().get() || !latest || latest->query.text != text) return false;
          results = latest;
          return true;
        },
        30s);
    if (!published) return std::nullopt;
    return results;
  }
};

Road& road() {
  static Road* const made = new Road();
  return *made;
}

class SystemRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Road& r = road();
    ASSERT_TRUE(r.launched) << "the program did not launch";
    ASSERT_TRUE(r.added) << "the folder was not added";
    ASSERT_TRUE(r.settled) << "not every item finished in time";
  }
};

TEST_F(SystemRoadTest, TheFolderIsAddedThroughTheFolderPicker) {
  Road& r = road();
  const std::vector<FolderPickerRequest> requests = r.program->folderPicker().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().title, "Select Folder");
  EXPECT_FALSE(requests.front().canCreateDirectories);
  EXPECT_EQ(r.count("SELECT is_active FROM sources WHERE id = " + std::to_string(r.sourceId)), 1);
  // The one folder of the Set (a public demo Set may hold folders of its own).
  EXPECT_EQ(
      r.count("SELECT COUNT(*) FROM sources WHERE type = 'folder' AND set_id = (SELECT set_id FROM sources "
              "WHERE id = " +
              std::to_string(r.sourceId) + ")"),
      1);
}

TEST_F(SystemRoadTest, EveryTextItemIsSummarisedTitledTaggedAndEmbedded) {
  Road& r = road();
  const SourceProgress progress = r.program->progress(r.sourceId);
  EXPECT_EQ(progress.items, r.itemCount());
  EXPECT_EQ(progress.failed, 0);
  for (const CorpusDocument& document : r.corpus.documents()) {
    if (!document.hasText()) continue;
    SCOPED_TRACE(document.file.filename().string());
    const std::optional<std::int64_t> item = r.itemOf(document.file);
    ASSERT_TRUE(item) << "no item";
    const std::string id = std::to_string(*item);
    EXPECT_EQ(r.count("SELECT processing_state FROM items WHERE id = " + id), 8);
    EXPECT_EQ(r.count("SELECT failure_kind IS NULL FROM items WHERE id = " + id), 1);
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM item_summaries WHERE instr(summary, " +
                      quoted(SystemRoadReplies::summaryOpening()) + ") = 1 AND item_id = " + id),
              1);
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM items WHERE title_model = " +
                      quoted(SystemRoadReplies::titleText()) + " AND id = " + id),
              1);
    const std::int64_t aiTags =
        r.count("SELECT COUNT(*) FROM item_tags WHERE source = 'llm' AND item_id = " + id);
    EXPECT_GE(aiTags, 3);
    EXPECT_LE(aiTags, 5);
    EXPECT_GT(r.count("SELECT COUNT(*) FROM chunks WHERE item_id = " + id), 0);
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM chunks WHERE embedding IS NULL AND item_id = " + id), 0);
  }
}

TEST_F(SystemRoadTest, FilesWithoutTextEndWithoutContent) {
  Road& r = road();
  for (const Kind kind : {Kind::empty, Kind::blankImage}) {
    const CorpusDocument& document = r.corpus.first(kind);
    SCOPED_TRACE(document.file.filename().string());
    const std::optional<std::int64_t> item = r.itemOf(document.file);
    ASSERT_TRUE(item) << "no item";
    const std::string id = std::to_string(*item);
    EXPECT_EQ(r.count("SELECT processing_state FROM items WHERE id = " + id), 8);
    EXPECT_EQ(r.count("SELECT failure_kind FROM items WHERE id = " + id), 2);
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM chunks WHERE item_id = " + id), 0);
  }
  // A file that is not text is left out by the folder's indexer, and holds nothing up.
  EXPECT_FALSE(r.itemOf(r.corpus.first(Kind::binary).file));
}

TEST_F(SystemRoadTest, ItemsWaitWhileTheServiceIsGoneAndFinishWhenItComesBack) {
  Road& r = road();
  ASSERT_TRUE(r.halfway);
  EXPECT_TRUE(r.outageMet) << "no item went back to wait while the service was gone";
  EXPECT_LT(r.completeWhenStopped, r.itemCount());
  EXPECT_EQ(r.failedDuringOutage, 0);
  // After it came back: every item complete with its real outputs, none with a stage's fallback.
  EXPECT_EQ(r.program->progress(r.sourceId).failed, 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM items WHERE failed_at_stage IS NOT NULL AND failure_kind = 1"), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM item_tags t JOIN tags g ON g.id = t.tag_id WHERE g.name = "
                    "'no-tags-generated'"),
            0);
}

// The documents searched for, one of each kind that carries words of its own.
std::vector<const CorpusDocument*> searchedDocuments(const SystemCorpus& corpus) {
  return {&corpus.first(Kind::text), &corpus.first(Kind::markdown), &corpus.first(Kind::html),
          &corpus.first(Kind::pdf)};
}

TEST_F(SystemRoadTest, AStrictSearchForAWordOfOneDocumentFindsThatDocumentAlone) {
  Road& r = road();
  for (const CorpusDocument* document : searchedDocuments(r.corpus)) {
    SCOPED_TRACE(document->file.filename().string());
    const std::optional<std::int64_t> item = r.itemOf(document->file);
    ASSERT_TRUE(item);
    const std::optional<SearchResults> results = r.search(SearchScope::deep, document->words.at(9));
    ASSERT_TRUE(results) << "the search did not publish";
    ASSERT_EQ(results->headers.size(), 1u);
    EXPECT_EQ(results->headers.front().itemId, item);
  }
}

TEST_F(SystemRoadTest, ASemanticSearchWithAParaphraseRanksItsDocumentFirst) {
  Road& r = road();
  for (const CorpusDocument* document : searchedDocuments(r.corpus)) {
    SCOPED_TRACE(document->file.filename().string());
    const std::optional<std::int64_t> item = r.itemOf(document->file);
    ASSERT_TRUE(item);
    const std::optional<SearchResults> results =
        r.search(SearchScope::semantic, SystemCorpus::paraphrase(*document));
    ASSERT_TRUE(results) << "the search did not publish";
    EXPECT_EQ(results->query.scope, SearchScope::semantic) << "the search fell back to text";
    ASSERT_FALSE(results->headers.empty());
    EXPECT_EQ(results->headers.front().itemId, item);
  }
}

TEST_F(SystemRoadTest, AnEditedFileIsProcessedAgainUnderTheSameItem) {
  Road& r = road();
  const CorpusDocument& before = r.corpus.documents().at(1);
  const std::optional<std::int64_t> item = r.itemOf(before.file);
  ASSERT_TRUE(item);
  const std::string id = std::to_string(*item);
  const std::int64_t embeddingsBefore = r.server->requestCount(SystemRoadReplies::kEmbeddingsPath);

  const CorpusDocument after = r.corpus.rewrite(before);
  const std::string newWord = after.words.at(9);
  ASSERT_TRUE(r.program->waitUntil(
      [&] {
        return r.count("SELECT COUNT(*) FROM items WHERE processing_state = 8 AND content LIKE '%" + newWord +
                       "%' AND id = " + id) == 1 &&
               r.count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL AND content LIKE '%" +
                       newWord + "%' AND item_id = " + id) > 0;
      },
      kSettleLimit))
      << "the edit was not processed";
  EXPECT_EQ(r.itemOf(before.file), item);
  EXPECT_GT(r.server->requestCount(SystemRoadReplies::kEmbeddingsPath), embeddingsBefore);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM chunks WHERE content LIKE '%" + before.words.at(9) + "%'"), 0);

  const std::optional<SearchResults> found = r.search(SearchScope::deep, newWord);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->headers.size(), 1u);
  EXPECT_EQ(found->headers.front().itemId, item);
  const std::optional<SearchResults> gone = r.search(SearchScope::deep, before.words.at(9));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->headers.empty());
}

TEST_F(SystemRoadTest, ARenamedFileKeepsItsItem) {
  Road& r = road();
  const CorpusDocument& document = r.corpus.documents().at(2);
  const std::optional<std::int64_t> item = r.itemOf(document.file);
  ASSERT_TRUE(item);
  const fs::path renamed = document.file.parent_path() / "renamed-note.txt";
  fs::rename(document.file, renamed);
  ASSERT_TRUE(r.program->waitUntil([&] { return r.itemOf(renamed).has_value(); }, kSettleLimit))
      << "the rename was not seen";
  EXPECT_EQ(r.itemOf(renamed), item);
  EXPECT_FALSE(r.itemOf(document.file));
  EXPECT_EQ(
      r.count("SELECT COUNT(*) FROM items WHERE deleted = 0 AND source_id = " + std::to_string(r.sourceId)),
      r.itemCount());
}

TEST_F(SystemRoadTest, ADeletedFileTakesItsItemAndItsSearchRowsWithIt) {
  Road& r = road();
  const CorpusDocument& document = r.corpus.documents().at(3);
  const std::optional<std::int64_t> item = r.itemOf(document.file);
  ASSERT_TRUE(item);
  const std::string id = std::to_string(*item);
  ASSERT_GT(r.count("SELECT COUNT(*) FROM content_index WHERE item_id = " + id), 0);
  fs::remove(document.file);
  ASSERT_TRUE(r.program->waitUntil(
      [&] { return r.count("SELECT COUNT(*) FROM items WHERE deleted = 0 AND id = " + id) == 0; },
      kSettleLimit))
      << "the deletion was not seen";
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM search_index WHERE item_id = " + id), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM content_index WHERE item_id = " + id), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM title_fuzzy_index WHERE item_id = " + id), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM chunks WHERE item_id = " + id), 0);
  const std::optional<SearchResults> found = r.search(SearchScope::deep, document.words.at(9));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->headers.empty());
}

// Whether the online cost meter's stored state names the source.
bool costMeterKnows(std::int64_t sourceId) {
  const std::optional<std::vector<std::uint8_t>> bytes =
      platform::UserDefaults::standard().data(OnlineSourceCostWarningMeter::kStoreKey);
  if (!bytes) return false;
  const nlohmann::json store = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  return store.is_object() && store.contains("sources") &&
         store["sources"].contains(std::to_string(sourceId));
}

// Last: it switches the current Set and back.
TEST_F(SystemRoadTest, DeletingASetForgetsTheCostWarningStateOfItsSources) {
  Road& r = road();
  const std::string mainSet = SetManager::currentSetId(platform::UserDefaults::standard());
  std::string scratchSet;
  bool switched = false;
  r.program->runTask([&]() -> asio::awaitable<void> {
    auto creating = SetManager::shared().createSet("Scratch", AILanguage::en, AIOperationalMode::online);
    const SetManager::DataSet made = co_await std::move(creating);
    scratchSet = made.id;
    auto switching = SetManager::shared().switchToSet(made.id);
    const std::uint64_t request = co_await std::move(switching);
    auto waiting = SetSwitchAwaiter::shared().waitForCompletion(request, std::chrono::seconds(60));
    switched = co_await std::move(waiting);
  });
  ASSERT_TRUE(switched);

  // More files than a new online source may have before the meter watches its cost.
  const fs::path folder = r.temp.path() / "Scratch Notes";
  fs::create_directories(folder);
  for (int i = 0; i < 12; ++i) r.corpus.addText(folder, "scratch-" + std::to_string(i) + ".txt");
  ASSERT_TRUE(r.program->addFolder(folder));
  const std::int64_t scratchSource = *r.program->folderSourceId(folder);
  ASSERT_TRUE(r.program->waitUntil([&] { return costMeterKnows(scratchSource); }, kSettleLimit))
      << "the meter never registered the new source";

  SetDeletionOutcome outcome = SetDeletionOutcome::alreadyAbsent();
  r.program->runTask([&]() -> asio::awaitable<void> {
    auto switching = SetManager::shared().switchToSet(mainSet);
    const std::uint64_t request = co_await std::move(switching);
    auto waiting = SetSwitchAwaiter::shared().waitForCompletion(request, std::chrono::seconds(60));
    switched = co_await std::move(waiting);
    auto deleting = SetDeletionCoordinator::shared().deleteSet(scratchSet);
    outcome = co_await std::move(deleting);
  });
  ASSERT_TRUE(switched);
  EXPECT_TRUE(outcome.isDeleted());
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM sources WHERE id = " + std::to_string(scratchSource)), 0);
  EXPECT_TRUE(r.program->waitUntil([&] { return !costMeterKnows(scratchSource); }, kSettleLimit))
      << "the deleted Set's source is still metered";
  EXPECT_TRUE(costMeterKnows(r.sourceId));
}

}  // namespace
}  // namespace quorvel::testing_support
