// Cost of an index run's scan: a folder source of 20,000 small text files (walk, stat, read each
// file whole, sort), and a Mail account of 20,000 fixture messages with a 30-day window (settings
// read, Envelope Index query, walk, stat, parse through the fixture's parser, batches of 50 as the
// Mail index worker asks). The data is made once in temporary folders, outside the timing, and
// removed at exit. The log level is silent during the runs: one line per file would time stdout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "TemporaryFolder.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/MailSourceConfig.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/UserDefaults.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using bench::makeTemporaryFolder;

constexpr int kFileCount = 20'000;
constexpr int kFolderCount = 100;
constexpr std::int64_t kBatchSize = 50;
// Received dates spread evenly over twice the window, so about half the messages are in it.
constexpr std::int64_t kSpreadSeconds = 60 * 24 * 3600;

// Runs a scan to its end on this thread, as a worker task would.
std::vector<IndexedFile> runScan(asio::awaitable<std::vector<IndexedFile>> scan) {
  asio::io_context io;
  std::vector<IndexedFile> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(scan), [&](std::exception_ptr e, std::vector<IndexedFile> value) {
    error = e;
    result = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return result;
}

class SilentLog {
 public:
  SilentLog() : saved_(LogManager::shared().currentLevel()) {
    LogManager::shared().setLogLevel(LogLevel::silent);
  }
  ~SilentLog() { LogManager::shared().setLogLevel(saved_); }

 private:
  LogLevel saved_;
};

// 100 folders of 200 text files of a few dozen bytes each.
class BenchFolder {
 public:
  BenchFolder() : root_(makeTemporaryFolder()) {
    for (int i = 0; i < kFileCount; ++i) {
      const fs::path file =
          root_ / ("folder" + std::to_string(i % kFolderCount)) / ("note" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream out(file);
      out << "A small text file, number " << i << ", with a few words.\n";
      if (!out) {
        error_ = "cannot write " + file.string() + " (disk full?)";
        return;
      }
    }
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  fs::path root_;
  std::string error_;
};

// The fixture's Mail store (its HOME stands in for the user's while the benchmark runs) with one
// account of 20,000 listed messages in ten mailboxes, and a database whose Mail source reads it.
class BenchMail {
 public:
  BenchMail() : databaseRoot_(makeTemporaryFolder()) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<testing_support::MailFixture::Message> messages;
    messages.reserve(kFileCount);
    for (int i = 0; i < kFileCount; ++i) {
      testing_support::MailFixture::Message message;
      message.rowId = i + 1;
      message.mailbox = "Box" + std::to_string(i % 10);
      message.subject = "Message " + std::to_string(i);
      message.body = "A short message body, number " + std::to_string(i) + ".";
      message.dateReceived = now - (kSpreadSeconds * i) / kFileCount;
      message.dateSent = *message.dateReceived - 30;
      messages.push_back(std::move(message));
    }
    mail_.addAll(messages);

    fs::create_directories(databaseRoot_ / "db");
    ::setenv("QUORVEL_DB_PATH", ((databaseRoot_ / "db").string() + "/").c_str(), 1);
    defaults_ = std::make_unique<platform::UserDefaults>(databaseRoot_ / "settings.json");
    SourcesDatabase::Options options;
    options.defaults = defaults_.get();
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();

    MailSourceConfig config;
    config.accountPath = accountNamespace();
    config.accountName = "Bench";
    config.dateRange = MailDateRange::last30Days;
    SourceRegistrationRequest request;
    request.type = "mail";
    request.sourceNamespace = accountNamespace();
    request.setId = "bench";
    request.displayName = "Bench";
    request.config = config.toDictionary().dump();
    request.isActive = true;
    database_->dbQueue().sync([&] { database_->sources().registerSource(request); });
  }
  ~BenchMail() {
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
    std::error_code ignored;
    fs::remove_all(databaseRoot_, ignored);
  }

  std::string accountNamespace() const { return mail_.accountFolder().string(); }
  SourcesDatabase& database() { return *database_; }
  const testing_support::FixtureMailParser& parser() const { return parser_; }

 private:
  testing_support::MailFixture mail_;
  testing_support::FixtureMailParser parser_;
  fs::path databaseRoot_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<SourcesDatabase> database_;
};

BenchFolder& benchFolder() {
  static BenchFolder shared;
  return shared;
}

BenchMail& benchMail() {
  static BenchMail shared;
  return shared;
}

void BM_FolderSourceScan(benchmark::State& state) {
  BenchFolder& folder = benchFolder();
  if (!folder.error().empty()) {
    state.SkipWithError(folder.error().c_str());
    return;
  }
  SilentLog silent;
  FolderSourceIndexer indexer;
  for (auto _ : state) {
    std::vector<IndexedFile> files =
        runScan(indexer.scan(folder.root().string(), std::nullopt, std::nullopt, nullptr));
    if (files.size() != static_cast<std::size_t>(kFileCount)) {
      state.SkipWithError("the scan did not return every file");
      break;
    }
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * kFileCount);
  state.counters["files"] = kFileCount;
}
BENCHMARK(BM_FolderSourceScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MailSourceScanRecentWindow(benchmark::State& state) {
  BenchMail& mail = benchMail();
  SilentLog silent;
  MailSourceIndexer::Options options;
  options.parser = &mail.parser();
  MailSourceIndexer indexer(mail.database(), std::move(options));
  std::int64_t delivered = 0;
  for (auto _ : state) {
    delivered = 0;
    SourceIndexer::BatchHandler onBatch = [&](const std::vector<IndexedFile>& batch) {
      delivered += static_cast<std::int64_t>(batch.size());
    };
    std::vector<IndexedFile> rest =
        runScan(indexer.scan(mail.accountNamespace(), std::nullopt, kBatchSize, onBatch));
    // About half the messages fall in the window; none at all means the scan found nothing.
    if (!rest.empty() || delivered == 0) {
      state.SkipWithError("the scan did not deliver the window's messages in batches");
      break;
    }
    benchmark::DoNotOptimize(delivered);
  }
  state.SetItemsProcessed(state.iterations() * kFileCount);
  state.counters["messages"] = kFileCount;
  state.counters["inWindow"] = static_cast<double>(delivered);
}
BENCHMARK(BM_MailSourceScanRecentWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
