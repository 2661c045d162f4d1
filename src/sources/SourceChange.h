// What a watcher reports: one change of a file or entry of a source, and the error a watcher batch
// step throws when a write fails after earlier writes of the batch have landed.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "database/Statement.h"

namespace quorvel {

// What happened to a file. Only a rename carries paths: the old one and the new one.
struct SourceChangeType {
  enum class Kind { renamed, added, modified, deleted };

  static SourceChangeType renamed(std::string from, std::string to) {
    return SourceChangeType{Kind::renamed, std::move(from), std::move(to)};
  }
  static SourceChangeType added() { return SourceChangeType{Kind::added, {}, {}}; }
  static SourceChangeType modified() { return SourceChangeType{Kind::modified, {}, {}}; }
  static SourceChangeType deleted() { return SourceChangeType{Kind::deleted, {}, {}}; }

  bool isRenamed() const { return kind == Kind::renamed; }

  bool operator==(const SourceChangeType&) const = default;

  Kind kind = Kind::modified;
  std::string from;
  std::string to;
};

// The case name: "renamed", "added", "modified", "deleted".
std::string_view toString(SourceChangeType::Kind kind);

struct SourceChange {
  bool operator==(const SourceChange&) const = default;

  SourceChangeType type;
  // Absolute, as reported: the current path (for a rename the new one), or the last known path of
  // a deleted file.
  std::string path;
  DbDate timestamp{};
  // A JSON object when present. File watchers put the file's stable id under "itemId" as a string.
  std::optional<nlohmann::json> metadata;
};

// The metadata key of an added or modified file whose identity another path held at the file
// watcher's last scan, with that path: the item stored there under the identity does not follow it
// (the file behind the identity is another one now, or the file was renamed over this change's
// path, whose item it takes), and goes. MovedFileOwnership states when.
inline constexpr std::string_view kSourceChangeAbandonedPathKey = "abandonedPath";

// The metadata key of a file watcher's change of a file that moved and keeps its item, with the
// path it came from: on a rename as on an added or modified file (moved and changed, or moved over
// another file), whose own item, never the item stored for its new path, takes its text.
inline constexpr std::string_view kSourceChangePreviousPathKey = "previousPath";

// The metadata key of a file watcher's change of a file at a path whose file at the last scan moved
// to another path and keeps its item there, with that moved file's identity: the item stored for
// this path is the moved file's, and the file here now is an item of its own. MovedFileOwnership
// states when.
inline constexpr std::string_view kSourceChangeVacatedByKey = "vacatedBy";

// Thrown by a watcher batch step that a failing write stopped part-way: what the step had done so
// far, and why it stopped. Its description is the underlying error's.
template <class T>
class WatcherPartialApplyError : public std::runtime_error {
 public:
  WatcherPartialApplyError(T partial, std::exception_ptr underlying)
      : std::runtime_error(describeException(underlying)),
        partial(std::move(partial)),
        underlying(std::move(underlying)) {}

  T partial;
  std::exception_ptr underlying;
};

}  // namespace quorvel
