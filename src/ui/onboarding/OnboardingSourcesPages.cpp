/*
 * Works out whether the current Set has a content source and turns the answer, with the Safari
 * extension's state, into the add-sources page's status line. Notifications and direct calls lead
 * to refreshUserSourceState, which starts runRefresh on the main queue; that awaits the database
 * and hands its result to applyUserSourceState. A refresh number shared by all of them lets only
 * the newest result through. Tasks and observers hold the model weakly, so neither keeps it alive.
 */
#include "ui/onboarding/OnboardingSourcesPages.h"

#include <utility>

#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"

namespace quorvel {

std::shared_ptr<OnboardingAddSourcesPageModel> OnboardingAddSourcesPageModel::create(
    const OnboardingServices& services, std::function<bool()> isShown) {
  auto model = std::shared_ptr<OnboardingAddSourcesPageModel>(
      new OnboardingAddSourcesPageModel(services, std::move(isShown)));
  // weak_from_this yields an empty pointer until a shared_ptr owns the object, so the observers
  // are registered here and not in the constructor.
  model->registerObservers();
  model->applyUserSourceState(false, std::nullopt);
  return model;
}

void OnboardingAddSourcesPageModel::registerObservers() {
  if (services_.notificationCenter == nullptr || services_.mainQueue == nullptr) return;
  platform::NotificationCenter& center = *services_.notificationCenter;
  const auto executor = services_.mainQueue->executor();
  const std::weak_ptr<OnboardingAddSourcesPageModel> weak = weak_from_this();
  // These three refresh even while the page is hidden; becoming active, below, counts only while
  // it is shown.
  for (std::string_view name :
       {quorvelActiveSourcesChanged, quorvelDataSetsChanged, quorvelCurrentSetChanged}) {
    notificationTokens_.push_back(
        center.addObserver(std::string(name), executor, [weak](const platform::Notification&) {
          if (auto self = weak.lock()) self->refreshUserSourceState();
        }));
  }
  notificationTokens_.push_back(
      center.addObserver(std::string(platform::UserActivity::kDidBecomeActiveNotification), executor,
                         [weak](const platform::Notification&) {
                           auto self = weak.lock();
                           if (self && self->isShown()) self->refreshUserSourceState();
                         }));
}

void OnboardingAddSourcesPageModel::refreshUserSourceState() {
  const std::string setId =
      services_.defaults != nullptr ? currentSetIdSetting(*services_.defaults) : std::string();
  // A newer refresh always wins, also over one still reading when the Set id went blank.
  const std::uint64_t generation = ++refreshGeneration_;
  if (setId.empty()) {
    applyUserSourceState(false, std::nullopt);
    return;
  }
  if (services_.mainQueue == nullptr) return;
  // Decided when the refresh starts: choosing Safari while the read runs needs a refresh of its
  // own.
  const bool readSafari =
      OnboardingCopy::shouldRefreshSafariExtensionStatus(isSafariStatusRefreshEnabled_, isShown());
  // runRefresh takes its arguments by value, so the coroutine keeps its own copies once this
  // lambda is gone.
  platform::coSpawn(services_.mainQueue->executor(),
                    [weak = weak_from_this(), generation, setId, readSafari]() {
                      return runRefresh(weak, generation, setId, readSafari);
                    });
}

asio::awaitable<void> OnboardingAddSourcesPageModel::runRefresh(
    std::weak_ptr<OnboardingAddSourcesPageModel> weak, std::uint64_t generation, std::string setId,
    bool readSafari) {
  SourcesDatabase* database = nullptr;
  // The strong pointer ends with this block, so the model can go away while the read below is
  // suspended.
  if (auto self = weak.lock()) {
    database = self->services_.database;
    ++self->readCount_;
  }
  bool hasSource = false;
  if (database != nullptr) {
    std::vector<std::string> types;
    try {
      auto read = database->performRead([database, setId] {
        std::vector<std::string> found;
        // The view points into the lambda's own copy of the id, which lives as long as the read
        // that runs it.
        for (const auto& source : database->sources().listSources(false, std::string_view(setId)))
          found.push_back(source.type);
        return found;
      });
      types = co_await std::move(read);
    } catch (...) {
      // A failed read counts as a Set without sources.
    }
    hasSource = hasOnboardingProgressSource(types);
  }
  auto self = weak.lock();
  // With two quick refreshes numbered 1 and 2, the first finds 2 here and stops, whichever read
  // ends first.
  if (!self || self->refreshGeneration_ != generation) co_return;
  std::optional<SafariExtensionStatus> safari;
  // The page may have been hidden during the read, so both conditions are asked again.
  if (readSafari && self->isSafariStatusRefreshEnabled_ && self->isShown()) {
    safari = self->services_.safariExtensionStatus ? self->services_.safariExtensionStatus()
                                                   : SafariExtensionSupport::currentStatus();
  }
  // isShown and the status call run outside code; a refresh started from there makes this result
  // stale.
  if (self->refreshGeneration_ != generation) co_return;
  self->applyUserSourceState(hasSource, safari);
}

void OnboardingAddSourcesPageModel::applyUserSourceState(bool hasUserContentSource,
                                                         std::optional<SafariExtensionStatus> safariStatus) {
  if (safariStatus) safariStatus_ = *safariStatus;
  // Compared before the new value is stored. The call from create finds false on both sides and so
  // reports no change.
  const bool changed = hasUserContentSource != hasUserContentSource_;
  hasUserContentSource_ = hasUserContentSource;
  std::string safariPart = isSafariStatusRefreshEnabled_ ? std::string(kSafariStatusPrefix) +
                                                               std::string(displayText(safariStatus_)) + "."
                                                         : std::string(kSafariHint);
  status_ = {std::string(hasUserContentSource ? kHasSourceText : kNoSourceText) + safariPart,
             hasUserContentSource ? OnboardingTone::green : OnboardingTone::secondary};
  if (changed && onUserSourceAvailabilityChanged) onUserSourceAvailabilityChanged(hasUserContentSource);
  // Sent on each call, even when the text came out the same.
  if (onChanged) onChanged();
}

}  // namespace quorvel
