/*
 * Keeps one entry per source with a generation and its valid domains, and judges run tokens by
 * comparing them with that entry. Registering copies the entry and the selection generation into
 * tokens; withdrawing domains, issuing a new generation or advancing the selection changes the
 * registry's side, so older tokens stop matching without being touched. Work is recorded only
 * under a current token and is cancelled by a separate call, not by the invalidation itself. One
 * recursive mutex guards all of this state, so a holder of lock() can still call the public
 * methods.
 */
#include "database/sources/SourceLifecycleRegistry.h"

#include <algorithm>
#include <array>

#include "core/diagnostics/LogManager.h"

namespace quorvel {

namespace {

constexpr std::string_view kLogPrefix = "[SourceLifecycle] ";

// Built once and shared; each entry takes its own copy, so erasing a domain from one source leaves
// the others alone.
const SourceLifecycleRegistry::Domains& bothDomains() {
  static const SourceLifecycleRegistry::Domains domains(kAllSourceRunDomains.begin(),
                                                        kAllSourceRunDomains.end());
  return domains;
}

// Raw values sorted ascending and joined by ",".
std::string describeDomains(const SourceLifecycleRegistry::Domains& domains) {
  std::vector<std::string_view> names;
  for (const SourceRunDomain domain : domains) names.push_back(toString(domain));
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) text.push_back(',');
    text.append(name);
  }
  return text;
}

void logSources(const std::string& message) { LogInfo(message, LogCategory::sources); }

}  // namespace

SourceLifecycleRegistry& SourceLifecycleRegistry::shared() {
  static auto* registry = new SourceLifecycleRegistry(platform::Clock::system());
  return *registry;
}

SourceLifecycleRegistry::SourceLifecycleRegistry(platform::Clock& clock)
    : clock_(clock), workIdRandom_(std::random_device{}()) {}

// A Set-owned source may be internal or not, but a global one with isInternal false is refused. An
// inactive source is refused whatever its ownership.
bool SourceLifecycleRegistry::isRegistrable(const SourceIdentity& identity) {
  if (!identity.isActive || !identity.ownership.isValid()) return false;
  return !identity.ownership.isGlobalInternal() || identity.isInternal;
}

// The id is not compared because callers have already found the entry by it. An entry keeps no
// active flag, so that cannot differ here either.
bool SourceLifecycleRegistry::describesSameSource(const Entry& entry, const SourceIdentity& identity) {
  return entry.sourceNamespace == identity.sourceNamespace && entry.type == identity.type &&
         entry.isInternal == identity.isInternal && entry.ownership == identity.ownership;
}

// The token is a snapshot: later changes to the entry do not reach it, which is what lets it go
// stale. The source generation comes from the entry, the selection generation from the registry.
SourceRunToken SourceLifecycleRegistry::makeToken(std::int64_t sourceId, const Entry& entry,
                                                  SourceRunDomain domain) const {
  SourceRunToken token;
  token.sourceId = sourceId;
  token.sourceNamespace = entry.sourceNamespace;
  token.type = entry.type;
  token.isInternal = entry.isInternal;
  token.ownership = entry.ownership;
  token.sourceGeneration = entry.generation;
  token.selectionGeneration = selectionGeneration_;
  token.domain = domain;
  return token;
}

// Does not look at validDomains. Both callers have just made both domains valid, and a new caller
// must do the same or it hands out a token that is already stale.
SourceLifecycleRegistry::Tokens SourceLifecycleRegistry::tokens(std::int64_t sourceId,
                                                                const Entry& entry) const {
  return Tokens{makeToken(sourceId, entry, SourceRunDomain::ingestion),
                makeToken(sourceId, entry, SourceRunDomain::pipeline)};
}

const SourceLifecycleRegistry::Entry& SourceLifecycleRegistry::storeNewGeneration(
    const SourceIdentity& identity) {
  Entry entry;
  entry.sourceNamespace = identity.sourceNamespace;
  entry.type = identity.type;
  entry.isInternal = identity.isInternal;
  entry.ownership = identity.ownership;
  // Incremented before use, so the first generation is 1 and a default-constructed token, with
  // generation 0, matches no registered source.
  entry.generation = ++nextSourceGeneration_;
  entry.validDomains = bothDomains();
  // Replaces the whole entry, valid domains included. The returned reference points into the map,
  // so callers read it only while they hold the lock.
  return entriesBySourceId_.insert_or_assign(identity.sourceId, std::move(entry)).first->second;
}

// Taking ingestion from a source with both domains keeps its generation, so its pipeline tokens
// still hold; taking pipeline afterwards empties the set and moves the generation on. The domains
// argument must not be the entry's own set, since the loop erases while it walks.
void SourceLifecycleRegistry::withdraw(Entry& entry, const Domains& domains) {
  for (const SourceRunDomain domain : domains) entry.validDomains.erase(domain);
  // A source left with no domain must never honour its old tokens again, even when it is
  // registered unchanged later: a new generation sees to that.
  if (entry.validDomains.empty()) entry.generation = ++nextSourceGeneration_;
}

std::optional<SourceLifecycleRegistry::Tokens> SourceLifecycleRegistry::registerIdentity(
    const SourceIdentity& identity) {
  if (!isRegistrable(identity)) return std::nullopt;
  Tokens issuedTokens;
  std::optional<std::uint64_t> newGeneration;
  {
    std::lock_guard guard(mutex_);
    auto existing = entriesBySourceId_.find(identity.sourceId);
    // An unchanged source at generation 3 with only pipeline left gets both domains back and stays
    // at 3, so its earlier pipeline tokens remain current. With no domain left, or any described
    // field changed, it takes the other branch and all its earlier tokens go stale.
    if (existing != entriesBySourceId_.end() && describesSameSource(existing->second, identity) &&
        !existing->second.validDomains.empty()) {
      existing->second.validDomains = bothDomains();
      issuedTokens = tokens(identity.sourceId, existing->second);
    } else {
      const Entry& entry = storeNewGeneration(identity);
      newGeneration = entry.generation;
      issuedTokens = tokens(identity.sourceId, entry);
    }
  }
  // Logged after the lock is released, from copied values, as another thread may change the entry
  // by then. Keeping the old generation logs nothing, so owners can register repeatedly without
  // noise.
  if (newGeneration) {
    logSources(std::string(kLogPrefix) + "issued sourceId=" + std::to_string(identity.sourceId) +
               " ownership=" + identity.ownership.diagnosticDescription() +
               " generation=" + std::to_string(*newGeneration));
  }
  return issuedTokens;
}

// Skips the comparison with the existing entry, so even an unchanged source gets a new generation
// and its earlier tokens in both domains go stale.
std::optional<SourceLifecycleRegistry::Tokens> SourceLifecycleRegistry::registerFresh(
    const SourceIdentity& identity) {
  if (!isRegistrable(identity)) return std::nullopt;
  Tokens issuedTokens;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    const Entry& entry = storeNewGeneration(identity);
    generation = entry.generation;
    issuedTokens = tokens(identity.sourceId, entry);
  }
  logSources(std::string(kLogPrefix) + "issued fresh sourceId=" + std::to_string(identity.sourceId) +
             " ownership=" + identity.ownership.diagnosticDescription() +
             " generation=" + std::to_string(generation));
  return issuedTokens;
}

// Issues a token for the existing generation and changes nothing. It carries the present selection
// generation, so asking again after a Set switch can replace a stale ingestion token, provided the
// domain is still valid.
std::optional<SourceRunToken> SourceLifecycleRegistry::token(std::int64_t sourceId, SourceRunDomain domain) {
  std::lock_guard guard(mutex_);
  const auto found = entriesBySourceId_.find(sourceId);
  if (found == entriesBySourceId_.end() || !found->second.validDomains.contains(domain)) return std::nullopt;
  return makeToken(sourceId, found->second, domain);
}

std::optional<SourceRunToken> SourceLifecycleRegistry::token(const SourceIdentity& identity,
                                                             SourceRunDomain domain) {
  std::lock_guard guard(mutex_);
  const auto found = entriesBySourceId_.find(identity.sourceId);
  if (found == entriesBySourceId_.end() || !describesSameSource(found->second, identity) ||
      !found->second.validDomains.contains(domain)) {
    return std::nullopt;
  }
  return makeToken(identity.sourceId, found->second, domain);
}

std::optional<SourceRunToken> SourceLifecycleRegistry::token(std::string_view sourceNamespace,
                                                             std::string_view setId, SourceRunDomain domain) {
  std::lock_guard guard(mutex_);
  // A linear scan, as the map is keyed by id only. A matching source whose domain was withdrawn is
  // passed over, and a later one may still answer.
  for (const auto& [sourceId, entry] : entriesBySourceId_) {
    const auto owningSetId = entry.ownership.owningSetId();
    if (entry.sourceNamespace == sourceNamespace && owningSetId && *owningSetId == setId &&
        entry.validDomains.contains(domain)) {
      return makeToken(sourceId, entry, domain);
    }
  }
  return std::nullopt;
}

bool SourceLifecycleRegistry::isCurrentLocked(const SourceRunToken& token) const {
  const auto found = entriesBySourceId_.find(token.sourceId);
  if (found == entriesBySourceId_.end()) return false;
  const Entry& entry = found->second;
  if (entry.sourceNamespace != token.sourceNamespace || entry.type != token.type ||
      entry.isInternal != token.isInternal || entry.ownership != token.ownership) {
    return false;
  }
  // The generation catches a source that was registered again with identical fields; the domain
  // check catches a withdrawal that left the generation as it was.
  if (entry.generation != token.sourceGeneration || !entry.validDomains.contains(token.domain)) return false;
  // Only ingestion work of a Set-owned source belongs to one selection of the current Set; the
  // pipeline drains the outgoing Set on its own, and global sources belong to every Set.
  return token.domain == SourceRunDomain::pipeline || token.ownership.isGlobalInternal() ||
         token.selectionGeneration == selectionGeneration_;
}

bool SourceLifecycleRegistry::isCurrent(const SourceRunToken& token) {
  std::lock_guard guard(mutex_);
  return isCurrentLocked(token);
}

void SourceLifecycleRegistry::noteStaleRejection(const SourceRunToken& token, std::string_view operation) {
  // Source 7 in the pipeline with operation "save" gives "7|pipeline|save". The operation comes
  // last and the other parts hold no bar, so different combinations cannot share a key.
  std::string key = std::to_string(token.sourceId);
  key.push_back('|');
  key.append(toString(token.domain));
  key.push_back('|');
  key.append(operation);

  // Read before the lock is taken, so a thread that waited may hold a time slightly before
  // lastLog. The difference is then negative and counts as inside the window.
  const auto now = clock_.steadyNow();
  std::int64_t suppressed = 0;
  {
    std::lock_guard guard(mutex_);
    auto found = staleDiagnostics_.find(key);
    if (found != staleDiagnostics_.end()) {
      // With rejections at 0, 1, 4 and 6 seconds, the first is logged with suppressed=0, the next
      // two are only counted, and the one at 6 is logged with suppressed=2 and starts a new
      // window. A gap of exactly 5 seconds is logged.
      if (now - found->second.lastLog < kStaleLogInterval) {
        ++found->second.suppressed;
        return;
      }
      suppressed = found->second.suppressed;
      found->second = StaleDiagnostic{now, 0};
    } else {
      staleDiagnostics_.emplace(std::move(key), StaleDiagnostic{now, 0});
    }
  }
  logSources(std::string(kLogPrefix) + "stale mutation rejected sourceId=" + std::to_string(token.sourceId) +
             " ownership=" + token.ownership.diagnosticDescription() + " domain=" +
             std::string(toString(token.domain)) + " generation=" + std::to_string(token.sourceGeneration) +
             " operation=" + std::string(operation) + " suppressed=" + std::to_string(suppressed));
}

// Wrapping the id as a Set ownership means a global source can never match through this overload.
bool SourceLifecycleRegistry::invalidateSource(std::int64_t sourceId, std::string_view sourceNamespace,
                                               std::string_view setId, const Domains& domains,
                                               std::string_view reason) {
  return invalidateSource(sourceId, sourceNamespace, SourceLifecycleOwnership::set(std::string(setId)),
                          domains, reason);
}

bool SourceLifecycleRegistry::invalidateSource(std::int64_t sourceId, std::string_view sourceNamespace,
                                               const SourceLifecycleOwnership& ownership,
                                               const Domains& domains, std::string_view reason) {
  std::lock_guard guard(mutex_);
  const auto found = entriesBySourceId_.find(sourceId);
  if (found == entriesBySourceId_.end() || found->second.sourceNamespace != sourceNamespace ||
      found->second.ownership != ownership) {
    return false;
  }
  withdraw(found->second, domains);
  logSources(std::string(kLogPrefix) + "invalidated sourceId=" + std::to_string(sourceId) +
             " domains=" + describeDomains(domains) + " reason=" + std::string(reason));
  // True means that the source matched, not that a domain was taken away: an empty domain set or
  // domains withdrawn earlier give true as well.
  return true;
}

std::vector<std::int64_t> SourceLifecycleRegistry::invalidateSet(std::string_view setId,
                                                                 const Domains& domains,
                                                                 std::string_view reason) {
  std::lock_guard guard(mutex_);
  std::vector<std::int64_t> sourceIds;
  // Each source is withdrawn on its own: with the counter at 8, two sources that lose their last
  // domain move to generations 9 and 10. Sources that had no domain left are listed too.
  for (auto& [sourceId, entry] : entriesBySourceId_) {
    const auto owningSetId = entry.ownership.owningSetId();
    if (!owningSetId || *owningSetId != setId) continue;
    sourceIds.push_back(sourceId);
    withdraw(entry, domains);
  }
  if (sourceIds.empty()) return sourceIds;
  logSources(std::string(kLogPrefix) + "invalidated setId=" + std::string(setId) +
             " sources=" + std::to_string(sourceIds.size()) + " reason=" + std::string(reason));
  return sourceIds;
}

void SourceLifecycleRegistry::advanceSelection(const std::optional<std::string>& outgoingSetId,
                                               std::string_view reason) {
  std::lock_guard guard(mutex_);
  // Advances even when there is no outgoing Set, so ingestion tokens issued under the earlier
  // selection go stale in that case as well.
  ++selectionGeneration_;
  if (!outgoingSetId || outgoingSetId->empty()) return;
  for (auto& [sourceId, entry] : entriesBySourceId_) {
    const auto owningSetId = entry.ownership.owningSetId();
    // The pipeline domain stays so in-flight stages of the outgoing Set can finish; the pipeline
    // withdraws it itself once drained.
    if (owningSetId && *owningSetId == *outgoingSetId) entry.validDomains.erase(SourceRunDomain::ingestion);
  }
  logSources(std::string(kLogPrefix) + "selection generation=" + std::to_string(selectionGeneration_) +
             " outgoingSetId=" + *outgoingSetId + " reason=" + std::string(reason));
}

std::uint64_t SourceLifecycleRegistry::selectionGenerationSnapshot() {
  std::lock_guard guard(mutex_);
  return selectionGeneration_;
}

// The selection may advance as soon as this returns. A caller that needs the answer to stay true
// holds lock() across the check and the work that depends on it.
bool SourceLifecycleRegistry::isSelectionGenerationCurrent(std::uint64_t generation) {
  std::lock_guard guard(mutex_);
  return generation == selectionGeneration_;
}

SourceLifecycleRegistry::WorkId SourceLifecycleRegistry::makeWorkId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t random = workIdRandom_();
    // Two 64-bit draws fill the 16 bytes, lowest byte first: a draw of 0x0807060504030201 gives
    // 01, 02 and so on up to 08.
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(random >> (8 * j));
  }
  // Keeps the low four bits and sets the high ones: 0xa7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits: 0xff becomes 0xbf, so this digit is always 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, which with the four
    // hyphens make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<SourceLifecycleRegistry::WorkId> SourceLifecycleRegistry::registerWork(
    const SourceRunToken& token, std::string kind, std::function<void()> cancel) {
  std::lock_guard guard(mutex_);
  // Check and insertion share one lock, so an invalidation cannot fall between them. If domains
  // are withdrawn first and cancelTrackedWork is called next, work recorded earlier is found and
  // later attempts with the old token are refused.
  if (!isCurrentLocked(token)) return std::nullopt;
  WorkId id = makeWorkId();
  // A repeat of 122 random bits is next to impossible, but overwriting would lose a cancellation.
  while (trackedWork_.contains(id)) id = makeWorkId();
  trackedWork_.emplace(id, TrackedWork{token.sourceId, token.domain, std::move(kind), std::move(cancel)});
  return id;
}

// Takes the result of registerWork as it is, including an empty one. An id that cancelTrackedWork
// has already removed is simply not found.
void SourceLifecycleRegistry::unregisterWork(const std::optional<WorkId>& id) {
  if (!id) return;
  std::lock_guard guard(mutex_);
  trackedWork_.erase(*id);
}

std::int64_t SourceLifecycleRegistry::cancelTrackedWork(std::int64_t sourceId, const Domains& domains) {
  std::vector<TrackedWork> cancelled;
  {
    std::lock_guard guard(mutex_);
    for (auto work = trackedWork_.begin(); work != trackedWork_.end();) {
      if (work->second.sourceId == sourceId && domains.contains(work->second.domain)) {
        // Removing the record under the lock means two concurrent calls cannot both cancel the
        // same work. Once it is moved here, unregisterWork no longer stops the callback, so cancel
        // must cope with work that has just finished.
        cancelled.push_back(std::move(work->second));
        // Continues from the iterator that erase returns, as the erased one can no longer be
        // advanced.
        work = trackedWork_.erase(work);
      } else {
        ++work;
      }
    }
  }
  for (const TrackedWork& work : cancelled) {
    logSources(std::string(kLogPrefix) + "cancelling sourceId=" + std::to_string(work.sourceId) +
               " work=" + work.kind);
    // Work recorded with an empty callback is skipped here but still counts in the result.
    if (work.cancel) work.cancel();
  }
  return static_cast<std::int64_t>(cancelled.size());
}

}  // namespace quorvel
