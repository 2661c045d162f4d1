// A database of the benchmarks' own in a temporary folder, removed at exit, with one active
// source registered and its ingestion token; more active sources of its Set on request.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "TemporaryFolder.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/UserDefaults.h"

namespace quorvel::bench {

class BenchDatabase {
 public:
  // The source's namespace is the folder below the temporary root of that name.
  // readConnectionCount 0 lets the engine size its pool of readers from the hardware.
  BenchDatabase(const std::string& type, const std::string& folderName, const std::string& displayName,
                std::size_t readConnectionCount = 0) {
    root_ = makeTemporaryFolder();
    std::filesystem::create_directories(root_ / "db");
    ::setenv("QUORVEL_DB_PATH", ((root_ / "db").string() + "/").c_str(), 1);
    defaults_ = std::make_unique<platform::UserDefaults>(root_ / "settings.json");
    SourcesDatabase::Options options;
    options.defaults = defaults_.get();
    options.readConnectionCount = readConnectionCount;
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();

    identity_ = addSource(type, folderName, displayName);
    token_ = registry_.registerIdentity(identity_)->ingestion;
  }
  ~BenchDatabase() {
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  // An active source of the bench Set (the first one is made with the library), its namespace the
  // folder of that name below the root.
  SourceIdentity addSource(const std::string& type, const std::string& folderName,
                           const std::string& displayName) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = (root_ / folderName).string();
    request.setId = "bench";
    request.displayName = displayName;
    request.isActive = true;
    const SourceRegistrationResult registered =
        database_->dbQueue().sync([&] { return database_->sources().registerSource(request); });
    return *registered.createdIdentity();
  }

  const std::filesystem::path& root() const { return root_; }
  platform::UserDefaults& defaults() { return *defaults_; }
  SourcesDatabase& database() { return *database_; }
  SourceLifecycleRegistry& registry() { return registry_; }
  const SourceIdentity& identity() const { return identity_; }
  const SourceRunToken& token() const { return token_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<SourcesDatabase> database_;
  SourceLifecycleRegistry registry_{platform::Clock::system()};
  SourceIdentity identity_;
  SourceRunToken token_;
};

}  // namespace quorvel::bench
