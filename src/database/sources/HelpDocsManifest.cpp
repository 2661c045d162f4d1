#include "database/sources/HelpDocsManifest.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

using nlohmann::json;

// Thrown by the readers below; decode() turns it into no manifest.
struct Undecodable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json& required(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) throw Undecodable(key);
  return *found;
}

const json* optional(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string text(const json& value, const char* key) {
  if (!value.is_string()) throw Undecodable(key);
  return value.get<std::string>();
}

double number(const json& value, const char* key) {
  if (!value.is_number()) throw Undecodable(key);
  return value.get<double>();
}

std::int64_t integer(const json& value, const char* key) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Undecodable(key);
    }
    return value.get<std::int64_t>();
  }
  // 3.0 is an integer; 2.5 is not, and neither is anything beyond the 64-bit range.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw Undecodable(key);
}

bool boolean(const json& value, const char* key) {
  if (!value.is_boolean()) throw Undecodable(key);
  return value.get<bool>();
}

std::optional<std::string> optionalText(const json& object, const char* key) {
  if (const json* value = optional(object, key)) return text(*value, key);
  return std::nullopt;
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
  if (const json* value = optional(object, key)) return integer(*value, key);
  return std::nullopt;
}

HelpDocsDoc decodeDoc(const json& object) {
  if (!object.is_object()) throw Undecodable("docs");
  HelpDocsDoc doc;
  doc.relativePath = text(required(object, "relative_path"), "relative_path");
  doc.contentHash = text(required(object, "content_sha256"), "content_sha256");
  doc.content = text(required(object, "content"), "content");
  doc.modifiedAt = number(required(object, "modified_at"), "modified_at");
  doc.title = text(required(object, "title"), "title");
  doc.description = text(required(object, "description"), "description");
  doc.publish = boolean(required(object, "publish"), "publish");
  doc.permalink = text(required(object, "permalink"), "permalink");
  doc.urlPath = text(required(object, "url_path"), "url_path");
  doc.url = text(required(object, "url"), "url");
  doc.navSectionTitle = optionalText(object, "nav_section_title");
  doc.navSectionSlug = optionalText(object, "nav_section_slug");
  doc.navSectionIndex = optionalInteger(object, "nav_section_index");
  doc.navPageIndex = optionalInteger(object, "nav_page_index");
  doc.navTitle = optionalText(object, "nav_title");
  return doc;
}

}  // namespace

std::optional<HelpDocsManifest> HelpDocsManifest::decode(std::string_view text) {
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  try {
    HelpDocsManifest manifest;
    manifest.version = integer(required(document, "version"), "version");
    manifest.baseURL = quorvel::text(required(document, "base_url"), "base_url");
    manifest.generatedAt = number(required(document, "generated_at"), "generated_at");
    const json& docs = required(document, "docs");
    if (!docs.is_array()) return std::nullopt;
    manifest.docs.reserve(docs.size());
    for (const json& doc : docs) manifest.docs.push_back(decodeDoc(doc));
    return manifest;
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

nlohmann::json HelpDocsManifest::toJson() const {
  json docsArray = json::array();
  for (const HelpDocsDoc& doc : docs) {
    json object = {
        {"relative_path", doc.relativePath},
        {"content_sha256", doc.contentHash},
        {"content", doc.content},
        {"modified_at", doc.modifiedAt},
        {"title", doc.title},
        {"description", doc.description},
        {"publish", doc.publish},
        {"permalink", doc.permalink},
        {"url_path", doc.urlPath},
        {"url", doc.url},
    };
    if (doc.navSectionTitle) object["nav_section_title"] = *doc.navSectionTitle;
    if (doc.navSectionSlug) object["nav_section_slug"] = *doc.navSectionSlug;
    if (doc.navSectionIndex) object["nav_section_index"] = *doc.navSectionIndex;
    if (doc.navPageIndex) object["nav_page_index"] = *doc.navPageIndex;
    if (doc.navTitle) object["nav_title"] = *doc.navTitle;
    docsArray.push_back(std::move(object));
  }
  return json{{"version", version},
              {"base_url", baseURL},
              {"generated_at", generatedAt},
              {"docs", std::move(docsArray)}};
}

}  // namespace quorvel
