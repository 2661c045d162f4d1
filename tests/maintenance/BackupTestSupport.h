// A real database file with a backup manager over it, real folders and an in-memory keychain, all
// on one manual executor that the test thread drives: what the backup and restore tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/BackupManager.h"
#include "maintenance/BackupSecretsKey.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel::testing_support {

// 2025-03-04 05:06:07.089 UTC.
inline const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(5) + std::chrono::minutes(6) +
    std::chrono::seconds(7) + std::chrono::milliseconds(89);
inline constexpr const char* kStartFolder = "20250304_050607.quorvelbackup";

inline nlohmann::json readJson(const std::filesystem::path& file) {
  return nlohmann::json::parse(platform::readWholeFile(file));
}

// One bit pattern changed in the header of the table's root page of a database file, as a bad
// sector or a stray write changes it: SQLite can no longer read the page as a b-tree page.
inline void flipTablePageByte(const std::filesystem::path& file, const std::string& table) {
  const std::int64_t root =
      std::stoll(queryText(file, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
  const std::int64_t pageSize = std::stoll(queryText(file, "PRAGMA page_size"));
  std::string bytes = platform::readWholeFile(file);
  const auto offset = static_cast<std::size_t>((root - 1) * pageSize + (root == 1 ? 100 : 0));
  bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0xFF);
  platform::writeFileAtomically(file, bytes);
}

// The file cut to its first half, as a copy that stopped midway leaves it.
inline void cutInHalf(const std::filesystem::path& file) {
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
}

// A backup being made, as a coroutine on the main queue sees it.
struct Running {
  std::optional<BackupManager::BackupInfo> value;
  std::exception_ptr error;
  bool finished = false;
};

// Everything a backup touches, on one manual executor. Build it before anything runs on it.
class BackupWorld : protected testing_support::ManualSetQueues {
 public:
  BackupWorld()
      : db(databaseOptions()),
        backups(db.dir().path() / "Backups"),
        legacySuite(db.dir().path() / "legacy-suite.json"),
        openRouterStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain) {
    clock.setWallNow(kStart);
    rebuildManager();
  }

  void rebuildManager() {
    BackupManager::Options options;
    options.defaults = &db.defaults();
    options.openLegacySuite = [this]() -> std::unique_ptr<platform::UserDefaults> {
      if (!legacySuiteOpens) return nullptr;
      // The suite's file as the test's store left it.
      legacySuite.synchronize();
      return std::make_unique<platform::UserDefaults>(legacySuite.filePath());
    };
    options.keychain = &keychain;
    options.openRouterKeychain = &openRouterStore;
    options.clock = &clock;
    options.buildInfo = &buildInfo;
    options.backupsDirectory = [this](bool createIfMissing) -> std::optional<std::filesystem::path> {
      resolverCalls.push_back(createIfMissing);
      if (!backupsResolvable) return std::nullopt;
      if (createIfMissing) std::filesystem::create_directories(backups);
      return backups;
    };
    options.utilityExecutor = manual.executor();
    options.readFile = readFile;
    manager = std::make_unique<BackupManager>(db.db(), std::move(options));
  }

  // Starts a backup from the main queue without running anything yet.
  std::shared_ptr<Running> start(bool includeOpenRouterApiKey = false,
                                 std::optional<std::string> note = std::nullopt,
                                 std::optional<BackupKind> kind = std::nullopt) {
    auto running = std::make_shared<Running>();
    platform::coSpawn(main.executor(),
                      [this, running, includeOpenRouterApiKey, note, kind]() -> asio::awaitable<void> {
                        try {
                          auto create = manager->createBackup(includeOpenRouterApiKey, note, kind);
                          running->value.emplace(co_await std::move(create));
                        } catch (...) {
                          running->error = std::current_exception();
                        }
                        running->finished = true;
                      });
    return running;
  }

  // Runs a started backup to its end; its error is rethrown.
  BackupManager::BackupInfo finish(const std::shared_ptr<Running>& running) {
    manual.runUntilIdle();
    if (!running->finished) {
      ADD_FAILURE() << "the backup did not finish";
      std::abort();
    }
    if (running->error) std::rethrow_exception(running->error);
    return *running->value;
  }

  BackupManager::BackupInfo backup(bool includeOpenRouterApiKey = false,
                                   std::optional<std::string> note = std::nullopt,
                                   std::optional<BackupKind> kind = std::nullopt) {
    return finish(start(includeOpenRouterApiKey, std::move(note), kind));
  }

  std::exception_ptr failedBackup(const std::shared_ptr<Running>& running) {
    try {
      finish(running);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the backup did not fail";
    return nullptr;
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // A Feedbin source of the Set, with its password in the keychain unless none is given.
  void addFeedbinSource(const std::string& sourceNamespace, const std::string& setId,
                        const std::string& account, std::optional<std::string> password) {
    const FeedbinSourceConfig config{"reader@example.com", account, FeedbinRefreshInterval::hourly,
                                     std::nullopt};
    const SourceRegistrationResult result = db.onWriteQueue(
        [&] { return db->sources().registerFeedbinSource("Feedbin", sourceNamespace, setId, config); });
    ASSERT_TRUE(result.isCreated()) << sourceNamespace;
    if (password) FeedbinCredentialsStore(keychain).savePassword(*password, account);
  }

  // The backup secrets key as the keychain holds it; nothing when none was made.
  std::optional<std::vector<std::uint8_t>> secretsKey() {
    const auto read =
        keychain.copyPassword(BackupSecretsKey::kKeychainService, BackupSecretsKey::kKeychainAccount);
    if (!read.data) return std::nullopt;
    return platform::base64Decode(*read.data);
  }

  // A sealed field opened with the stored key, as a restore opens it.
  std::optional<std::string> unseal(const nlohmann::json& field) {
    if (!field.is_string()) return std::nullopt;
    const std::optional<BackupSecretsKey::Key> key = BackupSecretsKey::load(keychain);
    std::optional<std::span<const std::uint8_t>> keyBytes;
    if (key) keyBytes = std::span<const std::uint8_t>(*key);
    return BackupFormat::openSecret(keyBytes, BackupFormat::kSealedKeychainVersion, field.get<std::string>());
  }

  TestDatabase db;
  std::filesystem::path backups;
  bool backupsResolvable = true;
  std::vector<bool> resolverCalls;
  platform::UserDefaults legacySuite;
  bool legacySuiteOpens = true;
  // Stands in for read(2) on the backups' files a check reads, when set before rebuildManager().
  platform::FileReadFunction readFile;
  platform::InMemoryKeychain keychain;
  KeychainHelper openRouterStore;
  BuildInfo buildInfo{BuildInfo::Values{{"CFBundleIdentifier", "ch.halvenor.Quorvel"},
                                        {"CFBundleShortVersionString", "4.5.6"}}};
  std::unique_ptr<BackupManager> manager;

  using ManualSetQueues::clock;
  using ManualSetQueues::manual;
};

}  // namespace quorvel::testing_support
