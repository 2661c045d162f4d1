// The documentation manifest the program ships as "HelpDocs/manifest.json": every help page with its
// text, content hash, links and navigation fields. The build writes it (tools/) and the help-docs
// installer reads it; both go through these types so the two agree on every key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

struct HelpDocsDoc {
  std::string relativePath;
  std::string contentHash;
  std::string content;
  double modifiedAt = 0;  // seconds since 1970
  std::string title;
  std::string description;
  bool publish = false;
  std::string permalink;
  std::string urlPath;
  std::string url;
  std::optional<std::string> navSectionTitle;
  std::optional<std::string> navSectionSlug;
  std::optional<std::int64_t> navSectionIndex;
  std::optional<std::int64_t> navPageIndex;
  std::optional<std::string> navTitle;

  bool operator==(const HelpDocsDoc&) const = default;
};

struct HelpDocsManifest {
  std::int64_t version = 0;
  std::string baseURL;
  double generatedAt = 0;  // seconds since 1970
  std::vector<HelpDocsDoc> docs;

  bool operator==(const HelpDocsManifest&) const = default;

  // Strict: every required key present with its type (an integer key holds an integral number), an
  // optional key absent, null or of its type; anything else makes the whole manifest unreadable.
  // Keys not named here are ignored.
  static std::optional<HelpDocsManifest> decode(std::string_view json);
  // The JSON object decode() reads back; absent optionals are left out.
  nlohmann::json toJson() const;
};

}  // namespace quorvel
