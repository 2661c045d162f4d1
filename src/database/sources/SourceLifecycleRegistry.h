// The one in-memory authority on which incarnation of each source is current. It issues run tokens
// per source and domain, judges whether a token still holds, makes tokens stale when a source is
// removed, deactivated or re-registered, when its Set is deleted or when the current Set changes,
// tracks cancellable work per source and rate-limits the log lines of refused stale writes.
// Nothing is stored: after a restart generations start again from zero and owners register anew.
// Callers: the source coordinator, the pipeline, the built-in documentation and the database's
// token-guarded mutations, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sources/SourceLifecycle.h"
#include "platform/Clock.h"

namespace quorvel {

class SourceLifecycleRegistry {
 public:
  using Domains = std::set<SourceRunDomain>;
  // A lower-case canonical random UUID.
  using WorkId = std::string;

  // Both tokens of one registration.
  struct Tokens {
    bool operator==(const Tokens&) const = default;

    SourceRunToken ingestion;
    SourceRunToken pipeline;
  };

  // Repeated stale rejections of one source, domain and operation are logged at most this often.
  static constexpr std::chrono::seconds kStaleLogInterval{5};

  // Process-wide, on the system clock; never destroyed, so work finishing during exit can still ask.
  static SourceLifecycleRegistry& shared();

  // The clock times the stale-rejection log window only.
  explicit SourceLifecycleRegistry(platform::Clock& clock);
  SourceLifecycleRegistry(const SourceLifecycleRegistry&) = delete;
  SourceLifecycleRegistry& operator=(const SourceLifecycleRegistry&) = delete;

  // Registers an active source with a valid ownership (a global one must be internal), keeping its
  // generation when namespace, type, internal flag and ownership are unchanged and some domain is
  // still valid; otherwise a new generation. Nothing for an identity that does not qualify, and
  // then nothing changes.
  std::optional<Tokens> registerIdentity(const SourceIdentity& identity);
  // The same, but always under a new generation (after the source's active state was persisted).
  std::optional<Tokens> registerFresh(const SourceIdentity& identity);

  std::optional<SourceRunToken> token(std::int64_t sourceId, SourceRunDomain domain);
  // Only while the entry still has the identity's namespace, type, internal flag and ownership; its
  // active flag is not looked at.
  std::optional<SourceRunToken> token(const SourceIdentity& identity, SourceRunDomain domain);
  // The Set-owned source of that namespace with the lowest id; global sources never match.
  std::optional<SourceRunToken> token(std::string_view sourceNamespace, std::string_view setId,
                                      SourceRunDomain domain);

  bool isCurrent(const SourceRunToken& token);

  // Runs the body under the lock only while the token is current. The body's value, or nothing
  // when the token was stale and the body did not run; for a body without a value, whether it ran.
  // An exception from the body passes out with the lock released.
  template <typename Body>
  auto withCurrentToken(const SourceRunToken& token, Body&& body);

  // Logs a write refused for a stale token, at most once per kStaleLogInterval for each source,
  // domain and operation, with the number of rejections swallowed since the previous line.
  void noteStaleRejection(const SourceRunToken& token, std::string_view operation);

  // Withdraws the domains from a Set-owned source; when none is left the source moves to a new
  // generation. False, and nothing changed, when the source is unknown or registered with another
  // namespace or Set.
  bool invalidateSource(std::int64_t sourceId, std::string_view sourceNamespace, std::string_view setId,
                        const Domains& domains, std::string_view reason);
  // The same for every source of the Set (never a global one); their ids in ascending order.
  std::vector<std::int64_t> invalidateSet(std::string_view setId, const Domains& domains,
                                          std::string_view reason);

  // Marks a Set switch: every ingestion token of a Set-owned source issued before becomes stale,
  // and the outgoing Set's sources lose their ingestion domain (generations unchanged).
  void advanceSelection(const std::optional<std::string>& outgoingSetId, std::string_view reason);
  std::uint64_t selectionGenerationSnapshot();
  bool isSelectionGenerationCurrent(std::uint64_t generation);

  // Records cancellable work for a current token; nothing for a stale one. `cancel` may be called
  // from any thread and must not throw.
  std::optional<WorkId> registerWork(const SourceRunToken& token, std::string kind,
                                     std::function<void()> cancel);
  void unregisterWork(const std::optional<WorkId>& id);
  // Forgets and cancels the source's recorded work in the domains; returns how many. The callbacks
  // run after the lock is released, so they may call back into the registry.
  std::int64_t cancelTrackedWork(std::int64_t sourceId, const Domains& domains);

  // For the database's token-guarded mutation, which holds this lock across its token check and
  // its body. Lock order: a database write job may take it; nothing holding it waits for the write
  // queue.
  std::recursive_mutex& lock() { return mutex_; }
  // The currency rule; the caller holds lock().
  bool isCurrentLocked(const SourceRunToken& token) const;

 private:
  struct Entry {
    std::string sourceNamespace;
    std::string type;
    bool isInternal = false;
    SourceLifecycleOwnership ownership;
    std::uint64_t generation = 0;
    // Domains in which tokens of this generation are still honoured.
    Domains validDomains;
  };

  struct TrackedWork {
    std::int64_t sourceId = 0;
    SourceRunDomain domain = SourceRunDomain::ingestion;
    std::string kind;
    std::function<void()> cancel;
  };

  struct StaleDiagnostic {
    std::chrono::steady_clock::time_point lastLog;
    std::int64_t suppressed = 0;
  };

  static bool isRegistrable(const SourceIdentity& identity);
  static bool describesSameSource(const Entry& entry, const SourceIdentity& identity);
  // Callers hold the lock for all of these.
  Tokens tokens(std::int64_t sourceId, const Entry& entry) const;
  SourceRunToken makeToken(std::int64_t sourceId, const Entry& entry, SourceRunDomain domain) const;
  const Entry& storeNewGeneration(const SourceIdentity& identity);
  void withdraw(Entry& entry, const Domains& domains);
  WorkId makeWorkId();

  bool invalidateSource(std::int64_t sourceId, std::string_view sourceNamespace,
                        const SourceLifecycleOwnership& ownership, const Domains& domains,
                        std::string_view reason);

  platform::Clock& clock_;

  mutable std::recursive_mutex mutex_;
  // Everything below is guarded by mutex_.
  // The last generation handed out; one counter for all sources, so no two issuances share one.
  std::uint64_t nextSourceGeneration_ = 0;
  // Only grows; one step per Set switch.
  std::uint64_t selectionGeneration_ = 0;
  // Ordered by id, so scans (and the namespace look-up) visit sources in a fixed order. Entries are
  // never removed: a withdrawn source keeps an entry with no valid domain.
  std::map<std::int64_t, Entry> entriesBySourceId_;
  std::map<WorkId, TrackedWork> trackedWork_;
  std::map<std::string, StaleDiagnostic, std::less<>> staleDiagnostics_;
  std::mt19937_64 workIdRandom_;
};

template <typename Body>
auto SourceLifecycleRegistry::withCurrentToken(const SourceRunToken& token, Body&& body) {
  using Result = std::invoke_result_t<Body&>;
  std::lock_guard guard(mutex_);
  if constexpr (std::is_void_v<Result>) {
    if (!isCurrentLocked(token)) return false;
    std::invoke(body);
    return true;
  } else {
    using Value = std::decay_t<Result>;
    if (!isCurrentLocked(token)) return std::optional<Value>();
    return std::optional<Value>(std::invoke(body));
  }
}

}  // namespace quorvel
