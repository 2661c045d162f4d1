// A SourcesDatabase on a file in the test's own temporary folder, with its own settings store.
// Start-up is finished when the constructor returns (unless a test holds it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "database/SourcesDatabase.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

class TestDatabase {
 public:
  // options.defaults is filled in when empty; the database file is <temp>/db/sources.db.
  explicit TestDatabase(SourcesDatabase::Options options = SourcesDatabase::Options{}, bool waitForStartup = true)
      : defaults_(dir_ / "settings.json") {
    std::filesystem::create_directories(folder());
    ::setenv("QUORVEL_DB_PATH", (folder().string() + "/").c_str(), 1);
    if (options.defaults == nullptr) options.defaults = &defaults_;
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    if (waitForStartup && !options.holdStartupForTesting) database_->dbQueue().drain();
  }
  ~TestDatabase() {
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
  }

  SourcesDatabase& db() { return *database_; }
  SourcesDatabase* operator->() { return database_.get(); }
  platform::UserDefaults& defaults() { return defaults_; }
  std::filesystem::path folder() const { return dir_.path() / "db"; }
  std::filesystem::path file() const { return folder() / "sources.db"; }
  const TempDir& dir() const { return dir_; }

  // Runs fn on the write queue and returns its value.
  template <class F>
  auto onWriteQueue(F&& fn) {
    return database_->dbQueue().sync(std::forward<F>(fn));
  }
  template <class F>
  auto onReadQueue(F&& fn) {
    return database_->dbReadQueue().sync(std::forward<F>(fn));
  }
  template <class F>
  auto onPipelineQueue(F&& fn) {
    return database_->dbReadPipelineQueue().sync(std::forward<F>(fn));
  }

  // Closes and destroys the database, e.g. to reopen the same file.
  void close() { database_.reset(); }
  void reopen(SourcesDatabase::Options options = SourcesDatabase::Options{}) {
    database_.reset();
    if (options.defaults == nullptr) options.defaults = &defaults_;
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();
  }

 private:
  TempDir dir_;
  platform::UserDefaults defaults_;
  std::unique_ptr<SourcesDatabase> database_;
};

// Runs one SQL statement on a fresh connection of its own and returns column 0 of its first row as text.
std::string queryText(const std::filesystem::path& file, const std::string& sql);

}  // namespace quorvel::testing_support
