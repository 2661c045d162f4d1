// The demo library manifest the program ships: the demo Set's name and content version, the text
// files its items point to, the items with their precomputed titles, summaries and tags, and the
// precomputed day and daypart summaries. The demo installer is its only reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Descriptive only: it must be there with both texts, but installation uses neither.
struct PublicDemoSource {
  std::string namespacePrefix;
  std::string displayName;

  bool operator==(const PublicDemoSource&) const = default;
};

struct PublicDemoFile {
  // Below the Set's "Originals" folder, "/" between folder names; trimmed before use.
  std::string relativePath;
  std::string content;

  bool operator==(const PublicDemoFile&) const = default;
};

struct PublicDemoItem {
  std::string itemId;
  std::string displayName;
  std::string title;
  std::string content;
  std::optional<double> createdAtEpoch;         // seconds since 1970, fractions allowed
  std::optional<double> modifiedAtEpoch;        // seconds since 1970, fractions allowed
  std::string url;                              // may be empty
  std::optional<std::string> sourceType;        // role hint: "folder" or "obsidian"
  std::optional<std::string> relativeFilePath;  // the item's demo file; also a role hint
  std::optional<std::string> aiTitle;
  std::string microSummary;  // may be empty
  std::optional<std::string> fullSummary;
  std::vector<std::string> tags;

  bool operator==(const PublicDemoItem&) const = default;
};

struct PublicDemoDailySummary {
  std::string day;  // year-month-day with hyphens
  std::string summary;
  std::optional<double> confidence;

  bool operator==(const PublicDemoDailySummary&) const = default;
};

struct PublicDemoDaypartSummary {
  std::string day;   // year-month-day with hyphens
  std::string part;  // the daypart name the summary is stored under
  std::string summary;
  std::optional<double> confidence;

  bool operator==(const PublicDemoDaypartSummary&) const = default;
};

struct PublicDemoManifest {
  std::int64_t contentVersion = 0;
  std::string setName;
  PublicDemoSource source;
  std::vector<PublicDemoFile> files;
  std::vector<PublicDemoItem> items;  // stored in this order
  std::vector<PublicDemoDailySummary> dailySummaries;
  std::vector<PublicDemoDaypartSummary> daypartSummaries;

  bool operator==(const PublicDemoManifest&) const = default;

  // Strict: every required key present, not null and of its type (an integer key holds an integral
  // number), an optional key absent, null or of its type; anything else makes the whole manifest
  // unreadable. Keys not named here are ignored.
  static std::optional<PublicDemoManifest> decode(std::string_view json);
};

}  // namespace quorvel
