/*
 * Settles which collaborators the coordinator uses: an option that is set wins, otherwise defaults
 * and clock come from the database, and notification center and main queue are the shared ones.
 * The choice is made once, at construction, and kept as plain pointers that own nothing.
 */
#include "sources/coordinator/SourcesCoordinatorState.h"

#include <utility>

#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/PathMonitor.h"
#include "platform/Signpost.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/indexing/CoordinatorIndexers.h"
#include "sources/coordinator/watchers/UnreadableFileRetries.h"
#include "sources/mail/MailTitleBatcher.h"
#include "sources/mail/MailTitleOverrideWorker.h"
#include "sources/reconcile/ReconcilePlanner.h"

namespace quorvel {

// The later initialisers read options_, not the moved-from parameter, so options_ must stay
// declared before those fields in the header.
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

// Defined here because the header only forward-declares types held by unique_ptr, and destroying
// them needs the full definitions included above.
SourcesCoordinatorState::~SourcesCoordinatorState() = default;

}  // namespace quorvel
