// The source coordinator's indexers, one a source type: the vault, folder and Browser Clips
// indexers, made at once (the first two read files through the options' reader, on the utility
// executor), and the Mail
// indexer with the worker that stores the messages of Mail index sessions, each made on first use.
// Owned by the coordinator; main queue only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "sources/coordinator/SourcesCoordinatorOptions.h"

namespace quorvel {

class ChromeSourceIndexer;
class FolderSourceIndexer;
class MailIndexWorker;
class MailSourceIndexer;
class ObsidianSourceIndexer;
class SourceIndexer;
class SourceLifecycleRegistry;
class SourcesDatabase;

class CoordinatorIndexers {
 public:
  // The collaborators must outlive the indexers; the options are read here and by the first use of
  // the Mail indexer and its worker.
  CoordinatorIndexers(SourcesDatabase& database, SourceLifecycleRegistry& lifecycleRegistry,
                      platform::Clock& clock, asio::any_io_executor utilityExecutor,
                      const SourcesCoordinatorOptions& options);
  ~CoordinatorIndexers();
  CoordinatorIndexers(const CoordinatorIndexers&) = delete;
  CoordinatorIndexers& operator=(const CoordinatorIndexers&) = delete;

  SourceIndexer& obsidian();
  SourceIndexer& folder();
  SourceIndexer& chrome();
  MailSourceIndexer& mail();
  MailIndexWorker& mailWorker();
  // By source type: "obsidian", "folder", "chrome", "mail".
  const std::map<std::string, SourceIndexer*, std::less<>>& byType();

 private:
  SourcesDatabase& database_;
  SourceLifecycleRegistry& lifecycleRegistry_;
  platform::Clock& clock_;
  asio::any_io_executor utilityExecutor_;
  const SourcesCoordinatorOptions& options_;
  std::unique_ptr<ObsidianSourceIndexer> obsidian_;
  std::unique_ptr<FolderSourceIndexer> folder_;
  std::unique_ptr<ChromeSourceIndexer> chrome_;
  std::unique_ptr<MailSourceIndexer> mail_;
  // Goes before the indexer its scans read through.
  std::unique_ptr<MailIndexWorker> mailWorker_;
  std::optional<std::map<std::string, SourceIndexer*, std::less<>>> byType_;
};

}  // namespace quorvel
