// Adding the Feedbin account as a source, and the Sources pane's manual refresh of it. Main queue;
// the login check, the registration and the password store follow each other so that a failure
// leaves nothing behind.
#include "sources/coordinator/SourcesCoordinator.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/net/Url.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/text/TextUtils.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/feedbin/FeedbinAuthenticating.h"
#include "sources/feedbin/FeedbinSetupError.h"
#include "sources/feedbin/FeedbinSourceWatching.h"

namespace quorvel {

namespace {

constexpr std::string_view kFeedbinType = "feedbin";
constexpr std::string_view kCoordinatorErrorDomain = "SourcesCoordinator";
constexpr std::int64_t kSetChangedCode = 41;

SourcesCoordinator::FeedbinSourceCreation failure(std::exception_ptr error) {
  return SourcesCoordinator::FeedbinSourceCreation{std::string(), std::move(error)};
}
template <class E>
SourcesCoordinator::FeedbinSourceCreation failure(E error) {
  return failure(std::make_exception_ptr(std::move(error)));
}

}  // namespace

asio::awaitable<SourcesCoordinator::FeedbinSourceCreation> SourcesCoordinator::createFeedbinSource(
    std::string email, std::string password, FeedbinRefreshInterval refreshInterval) {
  assertOnMain("createFeedbinSource(email:password:refreshInterval:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // The password is taken as typed: spaces may belong to it.
  const std::string trimmedEmail = trimWhitespaceAndNewlines(email);
  if (trimmedEmail.empty() || password.empty()) co_return failure(FeedbinSetupError::missingCredentials());

  // Only one Feedbin source in the whole library, whichever Set holds it.
  auto findExisting = [](SourcesDatabase& db) -> std::optional<std::optional<std::string>> {
    for (const SourceStore::SourceInfo& row : db.sources().listSources(false, std::nullopt)) {
      if (row.type == kFeedbinType) {
        return std::optional<std::optional<std::string>>(std::in_place,
                                                         db.sources().getDataSetName(row.setId));
      }
    }
    return std::nullopt;
  };
  const std::optional<std::optional<std::string>> existingOwner = co_await read(std::move(findExisting));
  if (existingOwner) co_return failure(FeedbinSetupError::alreadyExists(*existingOwner));

  const std::string sourceNamespace = "feedbin:" + lowercasedIgnoringLocale(trimmedEmail);
  if (options_.feedbinAuthenticator == nullptr) {
    co_return failure(PlatformError(std::string(kCoordinatorErrorDomain), 40,
                                    "Feedbin cannot be reached from this build."));
  }
  try {
    FeedbinCredentials checked{trimmedEmail, password};
    auto checking = options_.feedbinAuthenticator->authenticate(std::move(checked));
    co_await std::move(checking);
  } catch (...) {
    co_return failure(std::current_exception());
  }

  FeedbinCredentialsStore& credentials = feedbinCredentials();
  FeedbinSourceConfig config;
  config.email = trimmedEmail;
  config.keychainAccount = FeedbinCredentialsStore::accountIdentifier(sourceNamespace);
  config.refreshInterval = refreshInterval;
  const std::string displayName = "Feedbin (" + trimmedEmail + ")";
  const std::string setId = currentSetIdentifier();

  auto guardedRegistration = [&db = database_, &defaults = *defaults_, displayName, sourceNamespace, setId,
                              config] {
    return SetManager::withCurrentSetIdMutationGuard(
        setId, defaults, [] { return std::optional<SourceRegistrationResult>(); },
        [&] {
          return std::optional<SourceRegistrationResult>(
              db.sources().registerFeedbinSource(displayName, sourceNamespace, setId, config));
        });
  };
  std::optional<SourceRegistrationResult> registration;
  try {
    auto registering = writeThrowing(std::move(guardedRegistration));
    registration = co_await std::move(registering);
  } catch (...) {
    co_return failure(std::current_exception());
  }
  if (!registration) {
    co_return failure(PlatformError(std::string(kCoordinatorErrorDomain), kSetChangedCode,
                                    "The selected Set changed before Feedbin could be added."));
  }
  if (const SourceOwnership* owner = registration->duplicateOwnership()) {
    co_return failure(FeedbinSetupError::alreadyExists(owner->setName));
  }
  const SourceIdentity identity = *registration->createdIdentity();

  std::exception_ptr keychainError;
  try {
    credentials.savePassword(password, config.keychainAccount);
  } catch (...) {
    keychainError = std::current_exception();
  }
  if (keychainError) {
    // A source whose password was never stored could not sync: it goes again.
    SourceDeletionTarget target{identity.sourceId, identity.sourceNamespace, setId, identity.type};
    auto removal = [&db = database_, target] { (void)db.sources().removeSourceAtomically(target); };
    try {
      auto removing = writeThrowing(std::move(removal));
      co_await std::move(removing);
    } catch (...) {
      LogError("Feedbin registration rollback failed sourceId=" + std::to_string(identity.sourceId) + ": " +
                   describeException(std::current_exception()),
               LogCategory::database);
    }
    co_return failure(keychainError);
  }

  (void)lifecycleRegistry_.registerIdentity(identity);
  co_await reloadNoteSources();
  auto activating = toggleSourceActive(identity, true);
  co_await std::move(activating);
  co_return FeedbinSourceCreation{sourceNamespace, nullptr};
}

std::optional<platform::TaskHandle> SourcesCoordinator::refreshFeedbinSource(
    const std::string& sourceNamespace) {
  assertOnMain("refreshFeedbinSource(namespace:)");
  if (!activeSourceNamespaces_.contains(sourceNamespace)) {
    LogWarning("Ignoring manual Feedbin refresh for inactive/stale source: " + sourceNamespace,
               LogCategory::fileWatcher);
    return std::nullopt;
  }
  const auto it = sourceWatchers_.find(sourceNamespace);
  std::shared_ptr<FeedbinSourceWatching> watcher;
  if (it != sourceWatchers_.end())
    watcher = std::dynamic_pointer_cast<FeedbinSourceWatching>(it->second.watcher);
  if (!watcher) {
    LogWarning("No active Feedbin watcher for manual refresh: " + sourceNamespace, LogCategory::fileWatcher);
    return std::nullopt;
  }
  // The watcher queues the sync itself; the task only asks while the watcher still exists.
  const std::weak_ptr<FeedbinSourceWatching> weakWatcher = watcher;
  return platform::coSpawn(mainQueue_->executor(), [weakWatcher]() -> asio::awaitable<void> {
    if (const auto current = weakWatcher.lock()) current->refreshNow();
    co_return;
  });
}

}  // namespace quorvel
