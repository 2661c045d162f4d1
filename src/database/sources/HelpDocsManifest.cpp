/*
 * Converts the documentation manifest from JSON text to its types and back. Both directions spell
 * out the same keys, so a key changed in one has to change in the other. Decoding is all or
 * nothing: the first unreadable value throws, and decode() turns that into an empty result.
 */
#include "database/sources/HelpDocsManifest.h"

#include <nlohmann/json.hpp>

#include "core/json/StrictJson.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using nlohmann::json;
using namespace strictjson;

HelpDocsDoc decodeDoc(const json& object) {
  // Qualified because the parameter named object hides the imported function.
  strictjson::object(object, "docs");
  HelpDocsDoc doc;
  doc.relativePath = requiredText(object, "relative_path");
  doc.contentHash = requiredText(object, "content_sha256");
  doc.content = requiredText(object, "content");
  doc.modifiedAt = number(required(object, "modified_at"), "modified_at");
  doc.title = requiredText(object, "title");
  doc.description = requiredText(object, "description");
  doc.publish = boolean(required(object, "publish"), "publish");
  doc.permalink = requiredText(object, "permalink");
  doc.urlPath = requiredText(object, "url_path");
  doc.url = requiredText(object, "url");
  doc.navSectionTitle = optionalText(object, "nav_section_title");
  doc.navSectionSlug = optionalText(object, "nav_section_slug");
  doc.navSectionIndex = optionalInteger(object, "nav_section_index");
  doc.navPageIndex = optionalInteger(object, "nav_page_index");
  doc.navTitle = optionalText(object, "nav_title");
  return doc;
}

}  // namespace

std::optional<HelpDocsManifest> HelpDocsManifest::decode(std::string_view text) {
  const json document = platform::parseBoundedJson(text);
  // Text that is not JSON yields a discarded value, which is not an object either, so this test
  // covers both cases.
  if (!document.is_object()) return std::nullopt;
  try {
    HelpDocsManifest manifest;
    manifest.version = strictjson::integer(strictjson::required(document, "version"), "version");
    manifest.baseURL = strictjson::requiredText(document, "base_url");
    manifest.generatedAt = strictjson::number(strictjson::required(document, "generated_at"), "generated_at");
    manifest.docs = strictjson::requiredArray<HelpDocsDoc>(document, "docs", decodeDoc);
    return manifest;
  } catch (const strictjson::Unreadable&) {
    // Only Unreadable is caught; an exception such as a failed allocation passes to the caller.
    return std::nullopt;
  }
}

nlohmann::json HelpDocsManifest::toJson() const {
  // Starts as an explicit array: a default json is null, and decode() would refuse that for a
  // manifest without pages.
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
    // Presence decides, not content: an empty string is written as "" and reads back as present,
    // so a round trip keeps the two apart.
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
