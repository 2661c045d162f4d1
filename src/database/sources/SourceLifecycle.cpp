/*
 * Turns the run domain, ownership, identity and run token into text or hash values, and parses a
 * domain name back. Printing, parsing and hashing a domain share the same two names, so what
 * toString gives can be read back. The larger hashes build on the smaller ones: identity and token
 * each mix in the ownership hash, and the token also the domain hash.
 */
#include "database/sources/SourceLifecycle.h"

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {
constexpr std::string_view kIngestion = "ingestion";
constexpr std::string_view kPipeline = "pipeline";
}  // namespace

std::string_view toString(SourceRunDomain domain) {
  switch (domain) {
    case SourceRunDomain::ingestion:
      return kIngestion;
    case SourceRunDomain::pipeline:
      return kPipeline;
  }
  // Both enumerators return inside the switch, so this line is reached only when an out-of-range
  // number was cast to the enum.
  return kIngestion;
}

std::optional<SourceRunDomain> sourceRunDomainFromString(std::string_view raw) {
  if (raw == kIngestion) return SourceRunDomain::ingestion;
  if (raw == kPipeline) return SourceRunDomain::pipeline;
  return std::nullopt;
}

std::optional<std::string> SourceLifecycleOwnership::owningSetId() const {
  if (kind_ == Kind::set) return setId_;
  return std::nullopt;
}

std::string SourceLifecycleOwnership::diagnosticDescription() const {
  if (kind_ == Kind::globalInternal) return "global-internal";
  return "set:" + setId_;
}

// A global ownership is valid with its empty id, while a Set id of two spaces is not.
bool SourceLifecycleOwnership::isValid() const { return kind_ == Kind::globalInternal || !isBlank(setId_); }

std::string SourceIdentity::setId() const {
  auto id = ownership.owningSetId();
  if (!id) {
    platform::fatalError("SourceIdentity.setId read on a global-internal identity sourceId=" +
                         std::to_string(sourceId));
  }
  return std::move(*id);
}

}  // namespace quorvel

std::size_t std::hash<quorvel::SourceRunDomain>::operator()(quorvel::SourceRunDomain domain) const noexcept {
  return std::hash<std::string_view>{}(quorvel::toString(domain));
}

std::size_t std::hash<quorvel::SourceLifecycleOwnership>::operator()(
    const quorvel::SourceLifecycleOwnership& ownership) const noexcept {
  std::size_t seed = 0;
  if (ownership.kind_ == quorvel::SourceLifecycleOwnership::Kind::set) {
    // The leading 0 or 1 marks the kind; only a Set adds its id, since a global ownership has
    // none.
    quorvel::detail::hashField(seed, 0);
    quorvel::detail::hashField(seed, ownership.setId_);
  } else {
    quorvel::detail::hashField(seed, 1);
  }
  return seed;
}

// Mixes in all six fields that equality compares, isActive included, so an identity must not be
// changed while it is a key in an unordered container.
std::size_t std::hash<quorvel::SourceIdentity>::operator()(
    const quorvel::SourceIdentity& identity) const noexcept {
  std::size_t seed = 0;
  quorvel::detail::hashField(seed, identity.sourceId);
  quorvel::detail::hashField(seed, identity.sourceNamespace);
  quorvel::detail::hashField(seed, identity.ownership);
  quorvel::detail::hashField(seed, identity.type);
  quorvel::detail::hashField(seed, identity.isActive);
  quorvel::detail::hashField(seed, identity.isInternal);
  return seed;
}

std::size_t std::hash<quorvel::SourceRunToken>::operator()(
    const quorvel::SourceRunToken& token) const noexcept {
  std::size_t seed = 0;
  quorvel::detail::hashField(seed, token.sourceId);
  quorvel::detail::hashField(seed, token.sourceNamespace);
  quorvel::detail::hashField(seed, token.type);
  quorvel::detail::hashField(seed, token.isInternal);
  quorvel::detail::hashField(seed, token.ownership);
  quorvel::detail::hashField(seed, token.sourceGeneration);
  quorvel::detail::hashField(seed, token.selectionGeneration);
  quorvel::detail::hashField(seed, token.domain);
  return seed;
}
