#include "sources/SourcesCoordinatorState.h"

#include <utility>

#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/PathMonitor.h"
#include "platform/Signpost.h"
#include "platform/UserDefaults.h"
#include "sources/FileSourceIndexers.h"
#include "sources/MailIndexWorker.h"
#include "sources/MailSourceIndexer.h"
#include "sources/MailTitleBatcher.h"
#include "sources/MailTitleOverrideWorker.h"
#include "sources/ReconcilePlanner.h"

namespace quorvel {

SourcesCoordinatorState::SourcesCoordinatorState(SourcesCoordinatorVocabulary::StartupMode mode,
                                                 SourcesDatabase& database,
                                                 SourceLifecycleRegistry& lifecycleRegistry,
                                                 SourcesCoordinatorOptions options)
    : database_(database),
      lifecycleRegistry_(lifecycleRegistry),
      startupMode_(mode),
      options_(std::move(options)),
      defaults_(options_.defaults != nullptr ? options_.defaults : &database.defaults()),
      center_(options_.notificationCenter != nullptr ? options_.notificationCenter
                                                     : &platform::NotificationCenter::shared()),
      mainQueue_(options_.mainQueue != nullptr ? options_.mainQueue : &platform::MainQueue::shared()),
      clock_(options_.clock != nullptr ? options_.clock : &database.clock()) {}

SourcesCoordinatorState::~SourcesCoordinatorState() = default;

}  // namespace quorvel
