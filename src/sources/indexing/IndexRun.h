// What an index run of the source coordinator was started with: the kind of work of each queued
// namespace with the run token it was queued under, and the generation that identifies the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/sources/SourceLifecycle.h"

namespace quorvel {

// Stored as its case name.
enum class IndexWorkKind { full, delta, resume };

std::string_view toString(IndexWorkKind kind);
std::optional<IndexWorkKind> indexWorkKindFromString(std::string_view raw);

struct IndexRunEntry {
  IndexWorkKind workKind = IndexWorkKind::delta;
  // The source's ingestion token in the run's Set.
  SourceRunToken runToken;
  bool operator==(const IndexRunEntry&) const = default;
};

struct IndexRunDescriptor {
  std::int64_t generation = 0;
  std::map<std::string, IndexRunEntry, std::less<>> workByNamespace;
  bool operator==(const IndexRunDescriptor&) const = default;
};

// The snapshots every step of a run compares with the live values before it changes anything.
struct IndexRunSnapshot {
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::string setId;
};

}  // namespace quorvel
