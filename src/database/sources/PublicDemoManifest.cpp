/*
 * Turns manifest JSON into a PublicDemoManifest, or into nullopt when a part of it cannot be read.
 * decode parses the text with a bounded parser, reads the top-level keys and hands nested objects
 * to the small decoders, array elements one at a time through requiredArray. The decoders handle
 * no errors themselves: a strictjson::Unreadable thrown at any depth unwinds to decode, so a
 * half-filled manifest never reaches the caller.
 */
#include "database/sources/PublicDemoManifest.h"

#include <nlohmann/json.hpp>

#include "core/json/StrictJson.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using nlohmann::json;

using namespace strictjson;

PublicDemoSource decodeSource(const json& value) {
  const json& source = object(value, "source");
  // The braces fill the struct in declaration order. Both members are strings, so a swapped pair
  // would still compile.
  return {requiredText(source, "namespace_prefix"), requiredText(source, "display_name")};
}

PublicDemoFile decodeFile(const json& value) {
  const json& file = object(value, "files");
  return {requiredText(file, "relative_path"), requiredText(file, "content")};
}

PublicDemoItem decodeItem(const json& value) {
  const json& entry = object(value, "items");
  PublicDemoItem item;
  item.itemId = requiredText(entry, "item_id");
  item.displayName = requiredText(entry, "display_name");
  item.title = requiredText(entry, "title");
  item.content = requiredText(entry, "content");
  item.createdAtEpoch = optionalNumber(entry, "created_at");
  item.modifiedAtEpoch = optionalNumber(entry, "modified_at");
  item.url = requiredText(entry, "url");
  item.sourceType = optionalText(entry, "source_type");
  item.relativeFilePath = optionalText(entry, "relative_file_path");
  item.aiTitle = optionalText(entry, "ai_title");
  item.microSummary = requiredText(entry, "micro_summary");
  item.fullSummary = optionalText(entry, "full_summary");
  // The element reader gets no key of its own, so "tags" is passed as the name for each element.
  item.tags = requiredArray<std::string>(entry, "tags", [](const json& tag) { return text(tag, "tags"); });
  return item;
}

PublicDemoDailySummary decodeDailySummary(const json& value) {
  const json& entry = object(value, "daily_summaries");
  return {requiredText(entry, "day"), requiredText(entry, "summary"), optionalNumber(entry, "confidence")};
}

PublicDemoDaypartSummary decodeDaypartSummary(const json& value) {
  const json& entry = object(value, "daypart_summaries");
  return {requiredText(entry, "day"), requiredText(entry, "part"), requiredText(entry, "summary"),
          optionalNumber(entry, "confidence")};
}

}  // namespace

std::optional<PublicDemoManifest> PublicDemoManifest::decode(std::string_view text) {
  const json document = platform::parseBoundedJson(text);
  // A top-level array such as [] ends here, before a key is looked up.
  if (!document.is_object()) return std::nullopt;
  try {
    PublicDemoManifest manifest;
    manifest.contentVersion =
        strictjson::integer(strictjson::required(document, "content_version"), "content_version");
    manifest.setName = strictjson::requiredText(document, "set_name");
    manifest.source = decodeSource(strictjson::required(document, "source"));
    manifest.files = strictjson::requiredArray<PublicDemoFile>(document, "files", decodeFile);
    manifest.items = strictjson::requiredArray<PublicDemoItem>(document, "items", decodeItem);
    manifest.dailySummaries =
        strictjson::requiredArray<PublicDemoDailySummary>(document, "daily_summaries", decodeDailySummary);
    manifest.daypartSummaries = strictjson::requiredArray<PublicDemoDaypartSummary>(
        document, "daypart_summaries", decodeDaypartSummary);
    return manifest;
  } catch (const strictjson::Unreadable&) {
    // Only Unreadable becomes nullopt; another exception, such as std::bad_alloc, passes on to the
    // caller.
    return std::nullopt;
  }
}

}  // namespace quorvel
