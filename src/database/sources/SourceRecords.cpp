/*
 * Builds hashes for the record types by folding their fields one after another into a seed that
 * starts at 0. The fields taken are ones that equality compares, so equal records give equal
 * hashes, as unordered containers require.
 */
#include "database/sources/SourceRecords.h"

std::size_t std::hash<quorvel::SourceOwnership>::operator()(
    const quorvel::SourceOwnership& ownership) const noexcept {
  std::size_t seed = 0;
  quorvel::detail::hashField(seed, ownership.identity);
  quorvel::detail::hashField(seed, ownership.setName);
  return seed;
}

std::size_t std::hash<quorvel::SourceRegistrationResult>::operator()(
    const quorvel::SourceRegistrationResult& result) const noexcept {
  std::size_t seed = 0;
  // The case number goes in before the payload, so the hash depends on which case is held and not
  // only on its fields.
  if (const auto* identity = result.createdIdentity()) {
    quorvel::detail::hashField(seed, 0);
    quorvel::detail::hashField(seed, *identity);
  } else if (const auto* ownership = result.duplicateOwnership()) {
    quorvel::detail::hashField(seed, 1);
    quorvel::detail::hashField(seed, *ownership);
  }
  return seed;
}

std::size_t std::hash<quorvel::SourceDeletionTarget>::operator()(
    const quorvel::SourceDeletionTarget& target) const noexcept {
  std::size_t seed = 0;
  // All four fields that equality compares take part; a field added to the comparison can be added
  // here too.
  quorvel::detail::hashField(seed, target.sourceId);
  quorvel::detail::hashField(seed, target.sourceNamespace);
  quorvel::detail::hashField(seed, target.setId);
  quorvel::detail::hashField(seed, target.type);
  return seed;
}
