// Applying selected tag merges: the clean-up and overlap check of a selection, and the apply itself
// on a real SQLite file with the real backup manager writing into the test's own folder.
#include "knowledge/TagConsolidationActor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <system_error>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/TagConsolidationFixture.h"
#include "database/sources/SetManager.h"
#include "knowledge/TagServiceWorld.h"
#include "maintenance/BackupManager.h"
#include "platform/AtomicFile.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/WholeFile.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Actor = TagConsolidationActor;
using Service = TagConsolidationService;
using ErrorKind = Service::Error::Kind;
using Selection = std::vector<Service::MappingSelection>;

// ---- The selection --------------------------------------------------------------------------------

TEST(TagConsolidationSelection, NormalisationTrimsDropsBlanksAndKeepsTheFirstAliasPerKey) {
  // The comparison key ignores case and outer blanks and folds inner runs of blanks into one, but
  // the kept alias is only trimmed. "ML" and " ml " share the key "ml"; "M  L" and "m l" share "m
  // l", and the first spelling stays with both its spaces. Order is preserved, and a mapping that
  // loses its aliases survives, whereas one without a canonical name goes.
  const struct {
    const char* name;
    Selection given;
    Selection expected;
  } cases[] = {
      {"duplicate aliases by key", {{"Machine Learning", {"ML", " ml ", "M  L", "m l"}}},
       {{"Machine Learning", {"ML", "M  L"}}}},
      {"trimmed, blanks dropped", {{"  Python\n", {"\tpython ", "", "  "}}}, {{"Python", {"python"}}}},
      {"blank canonical dropped, order kept",
       {{"B", {"b1"}}, {" \n ", {"x"}}, {"A", {"a1"}}},
       {{"B", {"b1"}}, {"A", {"a1"}}}},
      {"no alias left, still kept", {{"Solo", {" "}}}, {{"Solo", {}}}},
      {"alias with the canonical's key stays", {{"AI", {"ai", "A.I."}}}, {{"AI", {"ai", "A.I."}}}},
      {"nothing", {}, {}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(Actor::normalizedSelection(testCase.given), testCase.expected) << testCase.name;
  }
}

// A canonical name claims its own key as well as those of its aliases. In the first case "AI"
// claims "ai" for itself and the second mapping claims "ai" for "artificial intelligence", so "ai"
// is in conflict. Claims are compared by the canonical's key, so "ML" and "ml" count as one owner
// and may repeat terms. The result is sorted, which keeps the error text independent of the
// selection's order.
TEST(TagConsolidationSelection, ConflictsAreTermKeysClaimedByTwoCanonicalKeys) {
  const struct {
    const char* name;
    Selection selection;
    std::vector<std::string> conflicts;
  } cases[] = {
      {"a canonical that is another mapping's alias",
       {{"AI", {"A.I."}}, {"Artificial Intelligence", {"AI"}}},
       {"ai"}},
      {"one alias under two canonicals, sorted",
       {{"Zeta", {"shared", "Beta"}}, {"Alpha", {"beta", " Shared"}}},
       {"beta", "shared"}},
      {"same canonical key shares its terms", {{"ML", {"ml1"}}, {"ml", {"ml1", "ML"}}}, {}},
      {"alias with its own canonical's key", {{"AI", {"ai"}}}, {}},
      {"blank canonical claims nothing", {{" ", {"x"}}, {"Y", {"x"}}}, {}},
      {"whitespace collapsed in the key", {{"Deep Learning", {"DL"}}, {"Other", {"deep   learning"}}},
       {"deep learning"}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(Actor::conflictingAliasKeys(testCase.selection), testCase.conflicts) << testCase.name;
  }
}

// ---- Apply on a database file ---------------------------------------------------------------------

// The tag store's fixture with source "a" the only active source of Set "A" and "b" in Set "B";
// item 1 names its file in its metadata, the others do not.
constexpr const char* kScopes =
    "INSERT INTO sets(id, name) VALUES('A', 'One'), ('B', 'Two');"
    "UPDATE sources SET set_id = 'A' WHERE namespace = 'a';"
    "UPDATE sources SET set_id = 'B' WHERE namespace = 'b';"
    "UPDATE items SET metadata_json = '{\"filepath\":\"\\/notes\\/one.md\"}' WHERE id = 1;";

// What one notification carried, plus whether its handler ran on the main queue. The flag is taken
// inside the handler, as it could not be told afterwards.
struct TagNotice {
  std::int64_t itemId = 0;
  std::string filepath;
  std::vector<std::string> tags;
  bool onMainQueue = false;
  bool operator==(const TagNotice&) const = default;
};

class TagConsolidationApplyTest : public ::testing::Test,
                                  protected testing_support::AIRuntimeWorld,
                                  protected testing_support::TagWorldLibrary {
 protected:
  // The library base is built from a reference to the runtime base, which has to exist by then;
  // the order of the base classes in the declaration ensures that, not this initialiser list.
  TagConsolidationApplyTest() : TagWorldLibrary(static_cast<AIRuntimeWorld&>(*this)) {
    // A key must be present in the keychain for the later check to mean anything: it looks for
    // this text in the backup and expects not to find it.
    keychainStore.storePassword("sk-or-test", OpenRouterAPIKeyStore::kKeychainAccount);
    defaults.setString(SetManager::kCurrentSetIdKey, "A");
    // The order matters: kScopes updates sources and items that the fixture script inserts, and an
    // UPDATE without matching rows would pass silently and leave the Sets without sources.
    exec(testing_support::kTagConsolidationFixture);
    exec(kScopes);
    rebuildBackups();

    Actor::Options options;
    options.database = &db.db();
    options.defaults = &defaults;
    options.loadAPIKey = [this] { return OpenRouterAPIKeyStore::load(keychainStore); };
    // The queue work, the reports and the backups all go through the manual executor, so nothing
    // proceeds until a test drives it and each run takes the same course.
    options.reportExecutor = manual.executor();
    options.clock = &clock;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    options.mainQueue = &main;
    options.notificationCenter = &center;
    // What the program installs, over this test's backup manager.
    options.backup = [this](bool includeOpenRouterApiKey, std::string note) -> asio::awaitable<std::string> {
      // Counted before the backup starts, so one that throws is counted too. That lets a test tell
      // a failed backup from an apply that was refused earlier.
      ++backupCalls;
      auto creating = backups->createBackup(includeOpenRouterApiKey, std::move(note),
                                            BackupKind::tagConsolidation);
      // Filled once the backup has succeeded. After an exception it stays empty, which is why the
      // tests assert it before they read from it.
      lastBackup.emplace(co_await std::move(creating));
      // Runs when the backup is complete but apply has not yet resumed. Tests use this gap to
      // switch the Set or to cancel, which apply has to notice before it rewrites anything.
      if (afterBackup) afterBackup();
      co_return lastBackup->folderName;
    };
    service = std::make_unique<Actor>(std::move(options));
  }

  ~TagConsolidationApplyTest() override {
    // Queued work may still refer to the actor, so it is run to its end before the actor is
    // destroyed. The other way round, a pending coroutine could resume on a dead object.
    manual.runUntilIdle();
    service.reset();
  }

  void rebuildBackups() {
    BackupManager::Options options;
    options.defaults = &defaults;
    options.openLegacySuite = [] { return std::unique_ptr<platform::UserDefaults>(); };
    options.keychain = &keychain;
    options.openRouterKeychain = &keychainStore;
    options.clock = &clock;
    options.buildInfo = &buildInfo;
    // The manager asks for its folder through this function, which keeps the backups inside the
    // test's own directory.
    options.backupsDirectory = [this](bool createIfMissing) -> std::optional<std::filesystem::path> {
      // A plain file at this path also counts as existing, so no folder is made and the path is
      // returned all the same. The backup then fails by itself when it tries to write there, which
      // is what the failing-backup test relies on.
      if (createIfMissing && !std::filesystem::exists(backupsFolder)) {
        std::filesystem::create_directories(backupsFolder);
      }
      return backupsFolder;
    };
    options.utilityExecutor = manual.executor();
    backups = std::make_unique<BackupManager>(db.db(), std::move(options));
  }

  // Drives the coroutine to its end and returns its result; an exception from apply comes out
  // here. With nullopt as the expected signature, the caller claims nothing about the scope it
  // analysed.
  Service::TagConsolidationApplyResult apply(const Selection& selection,
                                             std::optional<Service::ScopeSignature> expected) {
    return run(service->apply(selection, Service::Scope::currentSetActiveSources, std::move(expected)));
  }

  // Turns the service's own errors into a value that can be compared, and nullopt means that apply
  // went through. Exceptions of other types are not caught, so they fail the test instead of
  // passing for a refusal.
  std::optional<Service::Error> failure(const Selection& selection,
                                        std::optional<Service::ScopeSignature> expected) {
    try {
      apply(selection, std::move(expected));
    } catch (const Service::Error& error) {
      return error;
    }
    return std::nullopt;
  }

  // Every item's assignments: what a refused apply leaves as it was.
  std::string everything() {
    std::string all;
    for (std::int64_t id = 1; id <= 7; ++id) all += testing_support::tagAssignments(db.file(), id) + ";";
    // The names in the tags table are added to the assignments, so a tag that was created or
    // removed without being assigned to an item shows up as a difference as well.
    return all + testing_support::queryText(db.file(), "SELECT group_concat(name, ',') FROM tags");
  }

  std::vector<std::string> backupFolders() const { return testing_support::sortedEntryNames(backupsFolder); }

  BuildInfo buildInfo{BuildInfo::Values{{"CFBundleIdentifier", "ch.halvenor.Quorvel"},
                                        {"CFBundleShortVersionString", "4.5.6"}}};
  // Just a path at first: the folder comes into being with the first backup. It is initialised
  // before the constructor's body runs, which already builds the backup manager.
  std::filesystem::path backupsFolder = dir / "Backups";
  std::unique_ptr<BackupManager> backups;
  int backupCalls = 0;
  std::optional<BackupManager::BackupInfo> lastBackup;
  // Empty unless a test sets it, and tested before the call, since calling an empty std::function
  // throws.
  std::function<void()> afterBackup;
  std::unique_ptr<Actor> service;

  std::vector<TagNotice> tagNotices;
  // Declared after the vector it fills, so it is destroyed before it and the handler has a live
  // vector to write to for as long as the observation exists.
  platform::NotificationCenter::Observation tagObservation =
      center.addObserver(std::string(quorvelNoteTagsUpdated), [this](const platform::Notification& notice) {
        const nlohmann::json* info = notice.payloadAs<nlohmann::json>();
        // Inside the lambda this returns from the handler alone. The test carries on with the
        // notice missing and is marked as failed.
        ASSERT_NE(info, nullptr);
        tagNotices.push_back({info->at("itemId").get<std::int64_t>(), info->at("filepath").get<std::string>(),
                              info->at("tags").get<std::vector<std::string>>(), main.isCurrent()});
      });
};

// The tag store's mappings without the one that overlaps: apply refuses that one as a whole.
Selection fixtureSelection() {
  Selection selection;
  for (const auto& mapping : testing_support::kTagConsolidationFixtureMappings) {
    if (mapping.canonicalTag != "Other") selection.push_back({mapping.canonicalTag, mapping.aliases});
  }
  return selection;
}

TEST_F(TagConsolidationApplyTest, BacksUpRewritesCleansUpAndAnnouncesEachUpdatedItem) {
  // Taken before the apply, as an analysis would do, and then handed back as the expected
  // signature. It holds the current Set's id and its active sources, and both must be unchanged
  // for the apply to go on.
  const Service::ScopeSignature scope = run(service->currentScopeSignature(Service::Scope::currentSetActiveSources));
  ASSERT_EQ(scope, (Service::ScopeSignature{"A", {"a"}}));

  const Service::TagConsolidationApplyResult result = apply(fixtureSelection(), scope);

  ASSERT_TRUE(lastBackup);
  // The name that the backup returned is the single entry on disk, so one apply makes one backup
  // and leaves no temporary folder beside it.
  EXPECT_EQ(backupFolders(), std::vector<std::string>{lastBackup->folderName});
  EXPECT_TRUE(lastBackup->folderName.ends_with(".quorvelbackup")) << lastBackup->folderName;
  // The manifest is read back from the file and not taken from memory, so this also covers what
  // was really written.
  const BackupManifest manifest = BackupManifest::fromJson(
      nlohmann::json::parse(platform::readWholeFile(lastBackup->url / "manifest.json")));
  EXPECT_EQ(manifest.backupKind, BackupKind::tagConsolidation);
  EXPECT_EQ(manifest.note, "Automatic backup before tag consolidation");
  // The setting is unset: the key stays out of the backup.
  EXPECT_FALSE(manifest.included.openRouterApiKey);
  // The file is searched as raw text, so the key would be found under whatever field it was
  // stored.
  EXPECT_EQ(platform::readWholeFile(lastBackup->url / "keychain.json").find("sk-or-test"), std::string::npos);
  // The copy in the backup holds the tags as they were before the rewrite.
  EXPECT_EQ(testing_support::queryText(lastBackup->url / "sources.db",
                                       "SELECT COUNT(*) FROM item_tags WHERE item_id = 5 AND tag_id = 4"),
            "1");

  // The result carries the backup's folder name, so a caller can point to the state before the
  // merge. Items 1, 2 and 5 are announced, item 1 with the path from its metadata, where the
  // escaped slashes have become plain ones, and the others, which have no path, with "Two" and
  // "Five".
  EXPECT_EQ(result, (Service::TagConsolidationApplyResult{lastBackup->folderName, 2, 5, 3, 3, 2}));
  EXPECT_EQ(testing_support::tagAssignments(db.file(), 1), "Machine Learning:llm:0.7");
  EXPECT_EQ(testing_support::tagAssignments(db.file(), 5), "Machine Learning:llm:0.6");
  // Outside the scope: untouched.
  EXPECT_EQ(testing_support::tagAssignments(db.file(), 4), "ml:llm:NULL");

  // In the rewrite's order, from the main queue, with the tags as read back.
  EXPECT_EQ(tagNotices, (std::vector<TagNotice>{
                            {1, "/notes/one.md", {"Machine Learning"}, true},
                            {2, "Two", {"Machine Learning", "ml"}, true},
                            {5, "Five", {"Machine Learning"}, true},
                        }));
}

TEST_F(TagConsolidationApplyTest, RefusalsBeforeTheBackupWriteNothing) {
  const std::string before = everything();
  const Service::ScopeSignature scope{"A", {"a"}};
  // Each row has one reason to be refused. The overlap comes with a valid signature. The blank
  // canonical is dropped by the clean-up, which leaves no mapping at all. The last two signatures
  // differ from {"A", {"a"}} in one part each, first the sources and then the Set's id, so both
  // parts are shown to be compared.
  const struct {
    const char* name;
    Selection selection;
    std::optional<Service::ScopeSignature> expected;
    Service::Error error;
  } cases[] = {
      {"overlap", {{"AI", {"A.I."}}, {"Artificial Intelligence", {"AI"}}}, scope,
       Service::Error::conflictingAliasMappings({"ai"})},
      {"only a blank canonical", {{"  ", {"ml"}}}, scope, Service::Error(ErrorKind::noMappingsSelected)},
      {"stale signature", fixtureSelection(), Service::ScopeSignature{"A", {"a", "b"}},
       Service::Error(ErrorKind::scopeChangedSinceAnalysis)},
      {"another Set's signature", fixtureSelection(), Service::ScopeSignature{"B", {"a"}},
       Service::Error(ErrorKind::scopeChangedSinceAnalysis)},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(failure(testCase.selection, testCase.expected), testCase.error) << testCase.name;
  }
  EXPECT_STREQ(Service::Error::conflictingAliasMappings({"ai"}).what(),
               "Selected mappings overlap on aliases (ai). Deselect overlapping mappings and retry.");

  // A Set without active sources.
  exec("INSERT INTO sets(id, name) VALUES('C', 'Empty')");
  defaults.setString(SetManager::kCurrentSetIdKey, "C");
  // No signature is passed, so a mismatch cannot be the cause: the refusal comes from the empty
  // scope itself.
  EXPECT_EQ(failure(fixtureSelection(), std::nullopt), Service::Error(ErrorKind::noActiveSources));

  // Zero calls, not merely zero folders: each of these refusals comes before the backup is even
  // asked for.
  EXPECT_EQ(backupCalls, 0);
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagConsolidationApplyTest, FailingBackupEndsWithItsErrorAndNoTagChanges) {
  const std::string before = everything();
  // The Backups folder's place is taken by a file.
  platform::writeFileAtomically(backupsFolder, "not a folder");
  bool failed = false;
  // The service's own error is caught before the general handler and reported as a failure.
  // Otherwise a refusal by the service could pass for the backup's error, which has to reach the
  // caller unchanged.
  try {
    apply(fixtureSelection(), Service::ScopeSignature{"A", {"a"}});
  } catch (const Service::Error&) {
    ADD_FAILURE() << "the backup's own error expected";
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  // Shows that the apply got as far as the backup and failed there, not at an earlier check.
  EXPECT_EQ(backupCalls, 1);
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(tagNotices.empty());
}

// Apply resolves the scope before the backup and once more after it. The hook switches from Set
// "A" to "B" in between, so the two signatures differ and the rewrite is refused. The finished
// backup is not taken back.
TEST_F(TagConsolidationApplyTest, ScopeChangeDuringTheBackupKeepsTheBackupAndWritesNothing) {
  const std::string before = everything();
  // No expected signature: the two resolutions inside apply are still compared.
  afterBackup = [this] { defaults.setString(SetManager::kCurrentSetIdKey, "B"); };
  EXPECT_EQ(failure(fixtureSelection(), std::nullopt), Service::Error(ErrorKind::scopeChangedSinceAnalysis));
  ASSERT_TRUE(lastBackup);
  EXPECT_EQ(backupFolders(), std::vector<std::string>{lastBackup->folderName});
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagConsolidationApplyTest, CancelledDuringTheBackupEndsWithOperationAbortedBeforeAnyRewrite) {
  const std::string before = everything();
  std::exception_ptr error;
  bool finished = false;
  // The outcome goes into locals declared ahead of the coroutine, which refers to them and runs
  // apart from the test's body. Every exception is stored here, so its type can be examined later.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      auto applying = service->apply(fixtureSelection(), Service::Scope::currentSetActiveSources, std::nullopt);
      co_await std::move(applying);
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  };
  // The hook cancels the very task that is waiting for the backup. It is set before the executor
  // is driven, so it is in place when the backup ends.
  platform::TaskHandle task = platform::coSpawn(main.executor(), body);
  afterBackup = [&task] { task.cancel(); };
  manual.runUntilIdle();
  // Checked first because an unfinished task would leave the error empty, which would look like an
  // apply that succeeded.
  ASSERT_TRUE(finished);
  try {
    // Rethrown so that the handler below can check type and code. An exception of another type
    // leaves the try block and fails the test; no exception at all is reported by the next line.
    if (error) std::rethrow_exception(error);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& thrown) {
    EXPECT_EQ(thrown.code(), asio::error::operation_aborted);
  }
  // Cancelling stops the apply before the rewrite but leaves the completed backup in place.
  EXPECT_EQ(backupFolders().size(), 1u);
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(tagNotices.empty());
}

TEST_F(TagConsolidationApplyTest, WithoutABackupNothingIsRewritten) {
  // The backup function is left unset. The actor works on the same database and executor as the
  // fixture's own, so a rewrite would show in the comparison at the end.
  Actor::Options options;
  options.database = &db.db();
  options.defaults = &defaults;
  options.queueExecutor = manual.executor();
  options.mainQueue = &main;
  options.notificationCenter = &center;
  Actor bare(std::move(options));
  const std::string before = everything();
  // An apply without a backup function must throw and not skip the step, since the backup is the
  // user's way back from a merge.
  EXPECT_THROW(run(bare.apply(fixtureSelection(), Service::Scope::currentSetActiveSources, std::nullopt)),
               std::runtime_error);
  EXPECT_EQ(everything(), before);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
