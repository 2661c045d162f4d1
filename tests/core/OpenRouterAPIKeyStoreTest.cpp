// Reading the OpenRouter key (what counts as a key; every keychain failure reads as none), saving and
// deleting it, the process-wide store that reads it once a run and keeps what it read, and moving a
// plain-text key left in the settings into the keychain.
#include "core/secrets/OpenRouterAPIKeyStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

struct LoadCase {
  const char* name;
  std::optional<std::string> stored;
  std::optional<std::string> expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class OpenRouterAPIKeyStoreLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(OpenRouterAPIKeyStoreLoad, GivesTheTrimmedKeyOrNothing) {
  const LoadCase& c = GetParam();
  platform::InMemoryKeychain keychain;
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  if (c.stored) store.storePassword(*c.stored, OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    OpenRouterAPIKeyStore, OpenRouterAPIKeyStoreLoad,
    testing::Values(LoadCase{"no item", std::nullopt, std::nullopt}, LoadCase{"empty item", "", std::nullopt},
                    LoadCase{"white space only", " \t\n\r\u00a0\u2028 ", std::nullopt},
                    LoadCase{"plain key", "sk-or-v1-abc", "sk-or-v1-abc"},
                    LoadCase{"key with blanks and line breaks", "\n  sk-or-v1-abc \t\r\n", "sk-or-v1-abc"},
                    // Inner blanks belong to the text; only the ends are trimmed.
                    LoadCase{"inner blank kept", " sk or ", "sk or"}));

TEST(OpenRouterAPIKeyStore, LoadReadsOnlyItsOwnAccount) {
  platform::InMemoryKeychain keychain;
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  store.storePassword("other", "openrouter_api_key_v0");
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt);
}

TEST(OpenRouterAPIKeyStore, EveryReadErrorLoadsAsNothing) {
  struct Case {
    const char* name;
    void (*breakIt)(platform::InMemoryKeychain&);
  };
  const std::vector<Case> cases = {
      {"no Secret Service", [](platform::InMemoryKeychain& k) { k.setAvailable(false); }},
      {"refused read",
       [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainAuthFailed); }},
      {"interaction not allowed",
       [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainInteractionNotAllowed); }},
  };
  for (const Case& c : cases) {
    platform::InMemoryKeychain keychain;
    KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
    store.storePassword("sk-or-v1-abc", OpenRouterAPIKeyStore::kKeychainAccount);
    c.breakIt(keychain);
    EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt) << c.name;
  }
}

TEST(OpenRouterAPIKeyStore, AStoredValueThatIsNotTextLoadsAsNothing) {
  platform::InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword(OpenRouterAPIKeyStore::kKeychainService,
                                 OpenRouterAPIKeyStore::kKeychainAccount, std::string("\xff\xfe key", 6)),
            platform::kKeychainSuccess);
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt);
}

// The standard store, the legacy suite and an in-memory keychain, on files of their own.
struct MigrationWorld {
  std::optional<std::string> keychainKey() const {
    try {
      return store.readPassword(OpenRouterAPIKeyStore::kKeychainAccount);
    } catch (const KeychainHelperError&) {
      return std::nullopt;
    }
  }
  std::optional<nlohmann::json> standardValue() const {
    return standard.object(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  }
  std::optional<nlohmann::json> suiteValue() const {
    return suite.object(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  }
  std::optional<nlohmann::json> presentFlag() const {
    return standard.object(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey);
  }
  bool migrate() { return OpenRouterAPIKeyStore::migrateIfNeeded(standard, &suite, store); }

  testing_support::TempDir dir;
  platform::UserDefaults standard{dir / "settings.json"};
  platform::UserDefaults suite{dir / "ch.tarvin.Quorvel.json"};
  platform::InMemoryKeychain keychain;
  KeychainHelper store{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
};

TEST(OpenRouterAPIKeyMigration, MovesTheChosenPlainTextKeyIntoTheKeychainOrLeavesEverythingButTheFlag) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> standard;
    std::optional<nlohmann::json> suite;
    std::optional<std::string> moved;
  };
  const std::vector<Case> cases = {
      {"blank standard, key in suite", "  ", "k2", "k2"},
      {"spaces around the suite's key", "  ", " k1 ", "k1"},
      {"standard wins over a different suite key", " s1\n", "k1", "s1"},
      {"standard only", "s1", std::nullopt, "s1"},
      {"suite only", std::nullopt, "k1", "k1"},
      {"no key anywhere", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", std::nullopt},
      {"both blank with line breaks", " \n", "\t\r\n", std::nullopt},
      {"a number is not a key", 42, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MigrationWorld w;
    if (c.standard) w.standard.setObject(OpenRouterAPIKeyStore::kLegacyDefaultsKey, *c.standard);
    if (c.suite) w.suite.setObject(OpenRouterAPIKeyStore::kLegacyDefaultsKey, *c.suite);
    // A flag left true by an earlier key must not survive a migration that finds none.
    w.standard.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, !c.moved);

    EXPECT_EQ(w.migrate(), c.moved.has_value()) << c.name;

    EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), c.moved) << c.name;
    EXPECT_EQ(w.presentFlag(), nlohmann::json(c.moved.has_value())) << c.name;
    if (c.moved) {
      EXPECT_EQ(w.standardValue(), std::nullopt) << c.name;
      EXPECT_EQ(w.suiteValue(), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(w.keychain.itemCount(), 0u) << c.name;
      EXPECT_EQ(w.standardValue(), c.standard) << c.name;
      EXPECT_EQ(w.suiteValue(), c.suite) << c.name;
    }
  }
}

TEST(OpenRouterAPIKeyMigration, WorksWithoutALegacySuite) {
  MigrationWorld w;
  EXPECT_FALSE(OpenRouterAPIKeyStore::migrateIfNeeded(w.standard, nullptr, w.store));
  EXPECT_EQ(w.presentFlag(), false);

  w.standard.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, " k \n");
  EXPECT_TRUE(OpenRouterAPIKeyStore::migrateIfNeeded(w.standard, nullptr, w.store));
  EXPECT_EQ(w.keychainKey(), "k");
  EXPECT_EQ(w.standardValue(), std::nullopt);
  EXPECT_EQ(w.presentFlag(), true);
}

TEST(OpenRouterAPIKeyMigration, AKeyAlreadyInTheKeychainStaysAndTheStaleCopiesGo) {
  MigrationWorld w;
  w.store.storePassword("in-keychain", OpenRouterAPIKeyStore::kKeychainAccount);
  w.standard.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "stale-standard");
  w.suite.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "stale-suite");

  EXPECT_TRUE(w.migrate());
  EXPECT_EQ(w.keychainKey(), "in-keychain");
  EXPECT_EQ(w.standardValue(), std::nullopt);
  EXPECT_EQ(w.suiteValue(), std::nullopt);
  EXPECT_EQ(w.presentFlag(), true);

  // Running again (every launch does) changes nothing.
  EXPECT_TRUE(w.migrate());
  EXPECT_EQ(w.keychainKey(), "in-keychain");
  EXPECT_EQ(w.presentFlag(), true);
}

TEST(OpenRouterAPIKeyMigration, ABlankKeychainItemCountsAsNoKeyAndIsReplaced) {
  MigrationWorld w;
  w.store.storePassword(" \n", OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), std::nullopt);
  w.suite.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "k2");

  EXPECT_TRUE(w.migrate());
  EXPECT_EQ(w.keychainKey(), "k2");
  EXPECT_EQ(w.suiteValue(), std::nullopt);
}

TEST(OpenRouterAPIKeyMigration, AKeychainThatCannotStoreLeavesBothStoresUntouchedUntilItCan) {
  struct Case {
    const char* name;
    void (*breakIt)(platform::InMemoryKeychain&);
  };
  const std::vector<Case> cases = {
      {"no Secret Service", [](platform::InMemoryKeychain& k) { k.setAvailable(false); }},
      {"refused", [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainAuthFailed); }},
  };
  for (const Case& c : cases) {
    MigrationWorld w;
    w.standard.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "  ");
    w.suite.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "k2");
    const nlohmann::json standardBefore = w.standard.storedValues();
    const nlohmann::json suiteBefore = w.suite.storedValues();
    c.breakIt(w.keychain);

    EXPECT_FALSE(w.migrate()) << c.name;
    EXPECT_EQ(w.standard.storedValues(), standardBefore) << c.name << ": no flag, nothing removed";
    EXPECT_EQ(w.suite.storedValues(), suiteBefore) << c.name;
    w.suite.synchronize();
    EXPECT_EQ(platform::UserDefaults(w.dir / "ch.tarvin.Quorvel.json").string("openrouterApiKey"), "k2")
        << c.name << ": the file still holds the only copy";
    EXPECT_EQ(w.keychain.itemCount(), 0u) << c.name;
  }

  // The next launch, with a keychain that works, moves the key that was kept.
  MigrationWorld w;
  w.standard.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "  ");
  w.suite.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "k2");
  w.keychain.setAvailable(false);
  EXPECT_FALSE(w.migrate());
  w.keychain.setAvailable(true);
  EXPECT_TRUE(w.migrate());
  EXPECT_EQ(w.keychainKey(), "k2");
  EXPECT_EQ(w.standardValue(), std::nullopt);
  EXPECT_EQ(w.suiteValue(), std::nullopt);
  EXPECT_EQ(w.presentFlag(), true);
}

TEST(OpenRouterAPIKeyStore, TheKeyHintIsThePresenceFlagAloneAndFalseWithoutIt) {
  MigrationWorld w;
  EXPECT_FALSE(OpenRouterAPIKeyStore::hasSavedKeyHint(w.standard));
  // A key in the keychain without the flag gives no hint: the keychain is not read.
  w.store.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_FALSE(OpenRouterAPIKeyStore::hasSavedKeyHint(w.standard));
  w.standard.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
  EXPECT_TRUE(OpenRouterAPIKeyStore::hasSavedKeyHint(w.standard));
  w.standard.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, false);
  EXPECT_FALSE(OpenRouterAPIKeyStore::hasSavedKeyHint(w.standard));
}

// Counts the reads that reach the keychain store below the caching one.
class CountingStore final : public OpenRouterAPIKeyKeychainStore {
 public:
  explicit CountingStore(const OpenRouterAPIKeyKeychainStore& store) : store_(store) {}
  std::string readPassword(std::string_view account) const override {
    ++reads;
    return store_.readPassword(account);
  }
  void storePassword(std::string_view secret, std::string_view account) const override {
    store_.storePassword(secret, account);
  }
  void deletePassword(std::string_view account) const override { store_.deletePassword(account); }

  mutable int reads = 0;

 private:
  const OpenRouterAPIKeyKeychainStore& store_;
};

struct CachingWorld {
  std::optional<nlohmann::json> presentFlag() const {
    return defaults.object(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey);
  }
  // Runs the reads whenRead started, as the thread pool would.
  void runReads() {
    while (!reads.empty()) {
      std::function<void()> read = std::move(reads.front());
      reads.erase(reads.begin());
      read();
    }
  }

  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::InMemoryKeychain keychain;
  KeychainHelper helper{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  CountingStore counting{helper};
  std::vector<std::function<void()>> reads;
  CachingOpenRouterAPIKeyKeychainStore store{
      counting, [this](std::function<void()> read) { reads.push_back(std::move(read)); }};
};

TEST(OpenRouterAPIKeyCache, TheProgramsStoreReadsTheKeychainOnceUntilItsOwnWrite) {
  CachingWorld w;
  w.helper.storePassword(" sk-1\n", OpenRouterAPIKeyStore::kKeychainAccount);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(OpenRouterAPIKeyStore::load(w.store), "sk-1");
  EXPECT_EQ(w.counting.reads, 1);

  // A save is seen at the next check, without another read.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-2", w.store, &w.defaults));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), "sk-2");
  ASSERT_TRUE(OpenRouterAPIKeyStore::deleteKey(w.store, &w.defaults));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), std::nullopt);
  EXPECT_EQ(w.counting.reads, 1);

  // So is a key the launch migration moved in.
  w.defaults.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "sk-3");
  ASSERT_TRUE(OpenRouterAPIKeyStore::migrateIfNeeded(w.defaults, nullptr, w.store));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), "sk-3");
  EXPECT_EQ(w.counting.reads, 1);
}

// A locked keyring the user does not unlock is asked once a run: its refusal is kept like an answer.
TEST(OpenRouterAPIKeyCache, AMissingItemAndARefusedReadAreKeptSoTheUserIsAskedOnce) {
  CachingWorld w;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(OpenRouterAPIKeyStore::load(w.store), std::nullopt);
  EXPECT_EQ(w.counting.reads, 1);
  EXPECT_THROW(w.store.readPassword(OpenRouterAPIKeyStore::kKeychainAccount), KeychainHelperError);

  CachingWorld locked;
  locked.helper.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  locked.keychain.setLocked(true);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(OpenRouterAPIKeyStore::load(locked.store), std::nullopt);
  EXPECT_EQ(locked.counting.reads, 1);
  EXPECT_EQ(locked.keychain.unlockPromptsShown(), 1u);
  EXPECT_EQ(OpenRouterAPIKeyStore::loadIfRead(locked.store),
            (OpenRouterAPIKeyStore::ReadKey{std::nullopt, true}));
  // A key the user saves then is kept as any write.
  locked.keychain.setUnlockAnswer([] { return true; });
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-2", locked.store, &locked.defaults));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(locked.store), "sk-2");
  EXPECT_EQ(locked.counting.reads, 1);
}

// The main queue never reads the key: a read there could wait for the start's read and its unlock
// prompt, and a read of its own could not ask, so a refusal it met would be the run's answer. It ends
// the process whether the answer is known or not; off the main queue the same read asks and answers.
TEST(OpenRouterAPIKeyCache, AReadOnTheMainQueueIsAFatalErrorAndOffItTheLockedKeyringAsks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::ManualExecutor manual;
  platform::MainQueue main(manual);
  CachingWorld w;
  w.helper.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  w.keychain.setLocked(true);
  w.keychain.setUnlockAnswer([] { return true; });
  w.keychain.keepPromptsOff(main);
  const CachingOpenRouterAPIKeyKeychainStore guarded(w.counting, {}, &w.keychain);
  const auto loadOnMain = [&] {
    main.post([&] { (void)OpenRouterAPIKeyStore::load(guarded); });
    manual.runUntilIdle();
  };
  EXPECT_DEATH(loadOnMain(),
               testing_support::fatalMessage(CachingOpenRouterAPIKeyKeychainStore::kMainQueueReadFatal));
  EXPECT_EQ(w.counting.reads, 0);

  EXPECT_EQ(OpenRouterAPIKeyStore::load(guarded), "sk-1");
  EXPECT_EQ(w.keychain.unlockPromptsShown(), 1u);
  EXPECT_EQ(w.counting.reads, 1);
  // Known now, and still never read there.
  EXPECT_DEATH(loadOnMain(),
               testing_support::fatalMessage(CachingOpenRouterAPIKeyKeychainStore::kMainQueueReadFatal));
  // The main queue's way: the answer without waiting.
  std::optional<OpenRouterAPIKeyStore::ReadKey> known;
  main.post([&] { known = OpenRouterAPIKeyStore::loadIfRead(guarded); });
  manual.runUntilIdle();
  EXPECT_EQ(known, (OpenRouterAPIKeyStore::ReadKey{"sk-1", false}));
}

// The keychain still holds what it held before a write it refused.
TEST(OpenRouterAPIKeyCache, AFailedWriteKeepsWhatWasKept) {
  CachingWorld w;
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-1", w.store, &w.defaults));
  w.keychain.setForcedStatus(platform::kKeychainAuthFailed);
  EXPECT_FALSE(OpenRouterAPIKeyStore::save("sk-2", w.store, &w.defaults));
  EXPECT_FALSE(OpenRouterAPIKeyStore::deleteKey(w.store, &w.defaults));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), "sk-1");
  EXPECT_EQ(w.counting.reads, 0);
  EXPECT_EQ(w.presentFlag(), true);
}

// The main queue asks for the key without waiting: the read runs elsewhere, once, and everyone who
// asked meanwhile is told when it ends; until then nothing is known.
TEST(OpenRouterAPIKeyCache, ReadsStartedWithoutWaitingRunOnceElsewhereAndTellEveryoneWhoAsked) {
  CachingWorld w;
  w.helper.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  std::vector<OpenRouterAPIKeyStore::ReadKey> told;
  const auto tell = [&told](const OpenRouterAPIKeyStore::ReadKey& read) { told.push_back(read); };
  OpenRouterAPIKeyStore::loadWhenRead(w.store, tell);
  OpenRouterAPIKeyStore::loadWhenRead(w.store, tell);
  EXPECT_EQ(OpenRouterAPIKeyStore::loadIfRead(w.store), std::nullopt);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(w.counting.reads, 0);
  ASSERT_EQ(w.reads.size(), 1u);

  w.runReads();
  const OpenRouterAPIKeyStore::ReadKey found{"sk-1", false};
  EXPECT_EQ(told, (std::vector<OpenRouterAPIKeyStore::ReadKey>{found, found}));
  EXPECT_EQ(OpenRouterAPIKeyStore::loadIfRead(w.store), found);
  // Asked once it has ended: at once, and without another read.
  OpenRouterAPIKeyStore::loadWhenRead(w.store, tell);
  EXPECT_EQ(told.size(), 3u);
  EXPECT_TRUE(w.reads.empty());
  EXPECT_EQ(w.counting.reads, 1);
}

// A key saved while the read still runs (the keyring's prompt up) is what the keychain holds: the
// read's older answer does not put the old key back, and the waiting callers hear the new one.
TEST(OpenRouterAPIKeyCache, AWriteWhileTheReadRunsWinsOverItsAnswer) {
  CachingWorld w;
  w.helper.storePassword("sk-old", OpenRouterAPIKeyStore::kKeychainAccount);
  std::vector<OpenRouterAPIKeyStore::ReadKey> told;
  OpenRouterAPIKeyStore::loadWhenRead(
      w.store, [&told](const OpenRouterAPIKeyStore::ReadKey& read) { told.push_back(read); });
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-new", w.store, &w.defaults));
  EXPECT_EQ(told, (std::vector<OpenRouterAPIKeyStore::ReadKey>{{"sk-new", false}}));
  w.runReads();
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.store), "sk-new");
  EXPECT_EQ(told.size(), 1u);
}

// The launch's migration follows the run's read: nothing is done before it ends, and a keyring that
// refused it leaves the presence flag and the plain-text copy for a launch that can tell.
TEST(OpenRouterAPIKeyMigration, WaitsForTheRunsReadAndALockedKeyringChangesNothing) {
  CachingWorld w;
  w.helper.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  w.defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
  w.defaults.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "sk-plain");
  w.keychain.setLocked(true);
  OpenRouterAPIKeyStore::migrateWhenRead(w.defaults, nullptr, w.store);
  EXPECT_EQ(w.counting.reads, 0);
  w.runReads();
  EXPECT_EQ(w.keychain.unlockPromptsShown(), 1u);
  EXPECT_EQ(w.presentFlag(), true);
  EXPECT_EQ(w.defaults.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey), "sk-plain");

  // Unlocked at the prompt: the key is there, so the stale copy goes.
  CachingWorld unlocked;
  unlocked.helper.storePassword("sk-1", OpenRouterAPIKeyStore::kKeychainAccount);
  unlocked.defaults.setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "sk-plain");
  unlocked.keychain.setLocked(true);
  unlocked.keychain.setUnlockAnswer([] { return true; });
  OpenRouterAPIKeyStore::migrateWhenRead(unlocked.defaults, nullptr, unlocked.store);
  unlocked.runReads();
  EXPECT_EQ(OpenRouterAPIKeyStore::load(unlocked.store), "sk-1");
  EXPECT_EQ(unlocked.defaults.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey), std::nullopt);
  EXPECT_EQ(unlocked.presentFlag(), true);
  EXPECT_EQ(unlocked.counting.reads, 1);
}

TEST(OpenRouterAPIKeyStore, SaveStoresTheTrimmedKeyAndABlankOneDeletes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the key stored first
    std::string saved;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"spaces and a trailing line break", std::nullopt, "  sk-1 \n", "sk-1"},
      {"replaces an earlier key", "old", "sk-2", "sk-2"},
      {"spaces only delete the stored key", "old", "   ", std::nullopt},
      {"empty text with no key stored", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    CachingWorld w;
    if (c.before) w.helper.storePassword(*c.before, OpenRouterAPIKeyStore::kKeychainAccount);
    w.defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, !c.after);
    EXPECT_TRUE(OpenRouterAPIKeyStore::save(c.saved, w.helper, &w.defaults)) << c.name;
    EXPECT_EQ(OpenRouterAPIKeyStore::load(w.helper), c.after) << c.name;
    EXPECT_EQ(w.keychain.itemCount(), c.after ? 1u : 0u) << c.name;
    EXPECT_EQ(w.presentFlag(), c.after.has_value()) << c.name;
  }
}

TEST(OpenRouterAPIKeyStore, WritesWithoutSettingsOnlyTouchTheKeychainAndFailuresKeepTheFlag) {
  CachingWorld w;
  EXPECT_TRUE(OpenRouterAPIKeyStore::save("sk-1", w.helper, nullptr));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(w.helper), "sk-1");
  EXPECT_TRUE(OpenRouterAPIKeyStore::deleteKey(w.helper, nullptr));
  EXPECT_EQ(w.keychain.itemCount(), 0u);
  EXPECT_EQ(w.defaults.storedValues(), nlohmann::json::object());

  // Deleting when nothing is stored succeeds.
  EXPECT_TRUE(OpenRouterAPIKeyStore::deleteKey(w.helper, &w.defaults));
  EXPECT_EQ(w.presentFlag(), false);

  // A keychain that refuses (or a locked one that may not ask): false, and the flag says what it
  // said before.
  for (const platform::KeychainStatus status :
       {platform::kKeychainAuthFailed, platform::kKeychainInteractionNotAllowed}) {
    w.keychain.setForcedStatus(status);
    w.defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, false);
    EXPECT_FALSE(OpenRouterAPIKeyStore::save("sk-2", w.helper, &w.defaults)) << status;
    EXPECT_EQ(w.presentFlag(), false) << status;
    w.defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
    EXPECT_FALSE(OpenRouterAPIKeyStore::deleteKey(w.helper, &w.defaults)) << status;
    EXPECT_EQ(w.presentFlag(), true) << status;
  }
}

TEST(OpenRouterAPIKeyStore, SettingsNamesAreTheOnesEarlierInstallationsWrote) {
  EXPECT_EQ(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "openrouterApiKey");
  EXPECT_EQ(OpenRouterAPIKeyStore::kLegacySuiteName, "ch.tarvin.Quorvel");
  EXPECT_EQ(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, "openrouterApiKeyPresentV1");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
