// What the timeline table asks for a new snapshot: the library timeline of a query, or the built-in
// help documents of one namespace. The program's builder reads the item store (TimelineDataBuilder);
// tests script their own. Builds are coroutines the table runs away from the main queue and may
// cancel: a cancelled build ends with std::system_error(asio::error::operation_aborted); any other
// exception is a failed build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"
#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/TimelineQuery.h"

namespace quorvel {

class TimelineSnapshotBuilder {
 public:
  struct BuildResult {
    FlatTimelineSnapshot snapshot;
    // The word counts of every header the build started from, those without an item id included.
    std::int64_t totalWords = 0;
    // To be passed back as previousSectionsHash next time; meaningful within this run only.
    std::int64_t sectionsHash = 0;

    bool operator==(const BuildResult&) const = default;
  };

  virtual ~TimelineSnapshotBuilder() = default;

  // The library timeline: the query's sources and range, or exactly the override headers in their
  // order. hasChanges is false only when the new sections hash equals the previous one.
  virtual asio::awaitable<BuildResult> buildSnapshot(
      TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const = 0;

  // The documentation of the namespace by section, or the override headers of that namespace.
  virtual asio::awaitable<BuildResult> buildHelpDocsSnapshot(
      std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const = 0;

 protected:
  TimelineSnapshotBuilder() = default;
  TimelineSnapshotBuilder(const TimelineSnapshotBuilder&) = default;
  TimelineSnapshotBuilder& operator=(const TimelineSnapshotBuilder&) = default;
};

}  // namespace quorvel
