// One collected document (a row of items) and the narrower records the store's queries return.
// Metadata is a JSON object stored as text in metadata_json, written with "/" escaped as "\/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/JsonText.h"
#include "database/Statement.h"

namespace quorvel {

struct Item {
  std::optional<std::int64_t> id;
  std::int64_t sourceId = 0;
  std::string itemId;
  std::string displayName;
  std::string title;
  std::string content;
  DbDate createdAt{};
  DbDate modifiedAt{};
  std::int64_t wordCount = 0;
  // A JSON object, or nothing.
  std::optional<nlohmann::json> metadata;
  bool isStarred = false;
  std::optional<DbDate> starredAt;
  bool isDeleted = false;
  std::optional<DbDate> deletedAt;
  // A folder or vault file's birth time, where its file system records one: stored with the row as
  // the file it is bound to, and kept when nothing is given.
  std::optional<DbDate> fileBornAt = std::nullopt;

  // The metadata as compact JSON text with "/" written as "\/"; nothing when there is no metadata
  // or it cannot be serialised (text that is not valid UTF-8).
  std::optional<std::string> metadataJSON() const;
  // The object in the text; nothing for no text, malformed JSON or JSON that is not an object.
  static std::optional<nlohmann::json> decodeMetadata(const std::optional<std::string>& text);

  // A metadata value as text, when present and a string.
  std::optional<std::string> metadataString(std::string_view key) const;
};

// The per-file view of an item that the path lookup returns.
struct Note {
  std::optional<std::int64_t> id;
  std::string filepath;
  std::string sourceNamespace;
  std::string title;
  std::string content;
  DbDate createdAt{};
  DbDate modifiedAt{};
  std::int64_t wordCount = 0;
};

// The light list row of the per-source header listings (no content, no metadata).
struct NoteHeader {
  std::int64_t id = 0;
  std::string filepath;
  std::string title;
  DbDate modifiedAt{};
  std::int64_t wordCount = 0;
};

// A colour of the timeline, components from 0 to 1; the user interface turns it into its own type.
struct TimelineColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const TimelineColor&) const = default;
};

// One item row of the timeline, filled by the timeline snapshot builder from a header and the
// bulk facts. Equal only when every field is; row identity is id ("note:" and the row id).
struct TimelineItem {
  // One tag shown on a row; source "llm" marks a model-written tag.
  struct TagChip {
    std::string name;
    std::optional<std::string> source;
    std::optional<double> confidence;

    bool operator==(const TagChip&) const = default;
  };

  std::string id;
  DbDate time{};
  std::optional<std::int64_t> itemId;
  std::optional<std::string> stableUUID;
  std::string timeString;
  std::string title;
  std::string itemURL;
  std::optional<std::string> type;
  std::vector<TagChip> tags;
  std::string icon;
  TimelineColor color;
  std::optional<std::string> duration;
  std::optional<std::string> detectedTopic;
  bool hasSummary = false;
  bool hasModelTitle = false;
  bool hasLLMTags = false;
  bool hasChunks = false;
  bool isStarred = false;
  std::int32_t processingState = 0;
  bool hasAIPermanentFailure = false;
  std::optional<std::string> statusPill;
  bool isEmptyContent = false;

  bool operator==(const TimelineItem&) const = default;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::TimelineItem::TagChip> {
  std::size_t operator()(const quorvel::TimelineItem::TagChip& chip) const noexcept;
};
