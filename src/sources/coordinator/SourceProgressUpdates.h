// What the source coordinator tells the toolbar and status bar while it works: start-up progress
// (reconciliation and helper loading) and the loading and removal of a source's items in the
// timeline. Plain values; the coordinator sends them to its observers on the main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "database/sources/SourceLifecycle.h"
#include "sources/SourceChangeNotices.h"

namespace quorvel {

struct StartupProgressUpdate {
  enum class Kind { reconciliation, helper };

  bool operator==(const StartupProgressUpdate&) const = default;

  Kind kind = Kind::reconciliation;
  std::optional<std::string> sourceNamespace;
  std::optional<std::string> displayName;
  std::string phase;
  // Fraction done from 0 to 1; absent while it cannot be told.
  std::optional<double> percent;
  std::optional<std::string> detail;
};

struct SourceTimelineLoadUpdate {
  enum class Phase { began, finished };

  // Source, namespace, owning Set and source generation from the run token. None for a token of a
  // source that belongs to no Set (or to a blank Set id): such a load is in no Set's timeline.
  static std::optional<SourceTimelineLoadUpdate> fromToken(const SourceRunToken& token,
                                                           std::optional<std::string> displayName,
                                                           Phase phase) {
    std::optional<std::string> setId = token.owningSetId();
    if (!setId || !token.ownership.isValid()) return std::nullopt;
    return SourceTimelineLoadUpdate{token.sourceId,         token.sourceNamespace,  std::move(*setId),
                                    token.sourceGeneration, std::move(displayName), phase};
  }

  bool operator==(const SourceTimelineLoadUpdate&) const = default;

  // The event reports items of this load: the same source and generation (both present in the
  // event), namespace and Set. An event of an earlier generation of the source never matches.
  bool matches(const ItemsMutatedEvent& event) const {
    return event.sourceId == sourceId && event.sourceLifecycleGeneration == sourceLifecycleGeneration &&
           event.sourceNamespace == sourceNamespace && event.setId == setId;
  }
  // The same load, whatever its phase and display name.
  bool matches(const SourceTimelineLoadUpdate& other) const {
    return other.sourceId == sourceId && other.sourceNamespace == sourceNamespace && other.setId == setId &&
           other.sourceLifecycleGeneration == sourceLifecycleGeneration;
  }

  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  std::string setId;
  std::uint64_t sourceLifecycleGeneration = 0;
  std::optional<std::string> displayName;
  Phase phase = Phase::began;
};

struct SourceTimelineRemovalUpdate {
  enum class Phase { began, finished };

  bool operator==(const SourceTimelineRemovalUpdate&) const = default;

  // A lower-case canonical UUID naming one removal from its beginning to its end.
  std::string operationId;
  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  std::string setId;
  bool wasActive = false;
  Phase phase = Phase::began;
};

}  // namespace quorvel
