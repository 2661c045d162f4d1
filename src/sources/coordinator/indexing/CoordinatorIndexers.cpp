#include "sources/coordinator/indexing/CoordinatorIndexers.h"

#include <utility>

#include "platform/SerialQueue.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "sources/mail/MailIndexWorker.h"

namespace quorvel {

CoordinatorIndexers::CoordinatorIndexers(SourcesDatabase& database,
                                         SourceLifecycleRegistry& lifecycleRegistry, platform::Clock& clock,
                                         asio::any_io_executor utilityExecutor,
                                         const SourcesCoordinatorOptions& options)
    : database_(database),
      lifecycleRegistry_(lifecycleRegistry),
      clock_(clock),
      utilityExecutor_(std::move(utilityExecutor)),
      options_(options),
      obsidian_(std::make_unique<ObsidianSourceIndexer>(options.readSourceFile, options.sourceFileStatusErrno,
                                                        utilityExecutor_)),
      folder_(std::make_unique<FolderSourceIndexer>(options.readSourceFile, options.sourceFileStatusErrno,
                                                    utilityExecutor_)),
      chrome_(std::make_unique<ChromeSourceIndexer>(options.chromeIndexer)) {}

CoordinatorIndexers::~CoordinatorIndexers() = default;

SourceIndexer& CoordinatorIndexers::obsidian() { return *obsidian_; }
SourceIndexer& CoordinatorIndexers::folder() { return *folder_; }
SourceIndexer& CoordinatorIndexers::chrome() { return *chrome_; }

MailSourceIndexer& CoordinatorIndexers::mail() {
  if (!mail_) {
    MailSourceIndexer::Options mailOptions;
    mailOptions.clock = &clock_;
    mailOptions.parser = options_.mailMessageParser;
    mail_ = std::make_unique<MailSourceIndexer>(database_, std::move(mailOptions));
  }
  return *mail_;
}

MailIndexWorker& CoordinatorIndexers::mailWorker() {
  if (!mailWorker_) {
    MailIndexWorker::Options workerOptions;
    workerOptions.queue =
        std::make_unique<platform::SerialQueue>(std::string(MailIndexWorker::kQueueLabel), utilityExecutor_);
    workerOptions.makeCalendar = options_.makeCalendar;
    mailWorker_ =
        std::make_unique<MailIndexWorker>(mail(), database_, lifecycleRegistry_, std::move(workerOptions));
  }
  return *mailWorker_;
}

const std::map<std::string, SourceIndexer*, std::less<>>& CoordinatorIndexers::byType() {
  if (!byType_) {
    byType_.emplace();
    byType_->emplace("obsidian", obsidian_.get());
    byType_->emplace("folder", folder_.get());
    byType_->emplace("chrome", chrome_.get());
    byType_->emplace("mail", &mail());
  }
  return *byType_;
}

}  // namespace quorvel
