/*
 * Turns the web API's records into JSON and reads some of them back. The timeline types nest as
 * response, days, dayparts and items, and each level calls the one below it, either to build a
 * json tree with toJSON or to stream text through a WebJSONWriter with writeJSON. Both ways have
 * to give the same members in the same order, so a field added to one belongs in the other and in
 * fromJSON too. Optional fields are left out when empty. The records share no state; the writer
 * passed down the levels holds the output.
 */
#include "web/server/WebServer.h"

#include "core/json/StrictJson.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

using nlohmann::json;
namespace sj = strictjson;

// Leaves the key out when there is no value, instead of writing null.
template <typename Value>
void setWhenPresent(json& object, const char* key, const std::optional<Value>& value) {
  if (value) object[key] = *value;
}

// Starts from json::array() because a default json is null: with no records the result must still
// be [] and not null.
template <typename Record>
json recordArray(const std::vector<Record>& records) {
  json array = json::array();
  for (const Record& record : records) array.push_back(record.toJSON());
  return array;
}

// Overload resolution picks the writer call by type. Pass a std::string, not a literal: a
// character pointer converts to bool ahead of std::string and would be written as a boolean.
void writeValue(WebJSONWriter& writer, const std::string& value) { writer.string(value); }
void writeValue(WebJSONWriter& writer, std::int64_t value) { writer.integer(value); }
void writeValue(WebJSONWriter& writer, double value) { writer.number(value); }
void writeValue(WebJSONWriter& writer, bool value) { writer.boolean(value); }

template <typename Value>
void writeMember(WebJSONWriter& writer, std::string_view key, const Value& value) {
  writer.key(key);
  writeValue(writer, value);
}

// Must skip the same empty values as setWhenPresent, or the two forms of a record would differ.
template <typename Value>
void writeWhenPresent(WebJSONWriter& writer, std::string_view key, const std::optional<Value>& value) {
  if (value) writeMember(writer, key, *value);
}

// Writes only the array value; the caller has to call writer.key() first when the array is a
// member. Each record writes itself, which is how the nested levels are reached.
template <typename Record>
void writeRecordArray(WebJSONWriter& writer, const std::vector<Record>& records) {
  writer.beginArray();
  for (const Record& record : records) record.writeJSON(writer);
  writer.endArray();
}

json textArray(const std::vector<std::string>& texts) {
  json array = json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

std::string requiredText(const json& object, std::string_view key) { return sj::requiredText(object, key); }
std::int64_t requiredInteger(const json& object, std::string_view key) {
  return sj::integer(sj::required(object, key), key);
}
bool requiredBoolean(const json& object, std::string_view key) {
  return sj::boolean(sj::required(object, key), key);
}

// Each element goes through sj::object before Record::fromJSON sees it. Nested records recurse
// through here: a response reads its days, a day its parts, a part its items.
template <typename Record>
std::vector<Record> requiredRecords(const json& object, std::string_view key) {
  return sj::requiredArray<Record>(
      object, key, [key](const json& element) { return Record::fromJSON(sj::object(element, key)); });
}

std::vector<std::string> requiredTexts(const json& object, std::string_view key) {
  return sj::requiredArray<std::string>(object, key,
                                        [key](const json& element) { return sj::text(element, key); });
}

}  // namespace

// The double braces matter: a list of pairs that each start with a string becomes an object, while
// a single pair of braces would make a two-element array.
json WebServer::APIErrorResponse::toJSON() const { return {{"error", error}}; }

WebServer::APIErrorResponse WebServer::APIErrorResponse::fromJSON(const json& value) {
  return {requiredText(value, "error")};
}

json WebServer::APISource::toJSON() const {
  return {{"id", id},
          {"type", type},
          {"namespace", sourceNamespace},
          {"displayName", displayName},
          {"isActive", isActive}};
}

// Required members go in at construction; the optional ones are added afterwards only if set, so a
// client has to expect missing keys. The names and the set of members must match writeJSON below.
json WebServer::APITimelineItem::toJSON() const {
  json object = {{"stableUUID", stableUUID}, {"itemId", itemId}, {"title", title},
                 {"modifiedAt", modifiedAt}, {"time", time},     {"isStarred", isStarred},
                 {"hasSummary", hasSummary}};
  setWhenPresent(object, "sourceType", sourceType);
  setWhenPresent(object, "sourceNamespace", sourceNamespace);
  setWhenPresent(object, "url", url);
  setWhenPresent(object, "displayName", displayName);
  setWhenPresent(object, "summary", summary);
  setWhenPresent(object, "summaryConfidence", summaryConfidence);
  setWhenPresent(object, "relevanceScore", relevanceScore);
  setWhenPresent(object, "searchRank", searchRank);
  return object;
}

// Members in the byte order of their names, the order toJSON()'s objects are written in.
void WebServer::APITimelineItem::writeJSON(WebJSONWriter& writer) const {
  // The order is kept by hand, since members are streamed as they are called. A new field goes to
  // its sorted place, as "summary" stands before "summaryConfidence", and is added to toJSON and
  // fromJSON as well.
  writer.beginObject();
  writeWhenPresent(writer, "displayName", displayName);
  writeMember(writer, "hasSummary", hasSummary);
  writeMember(writer, "isStarred", isStarred);
  writeMember(writer, "itemId", itemId);
  writeMember(writer, "modifiedAt", modifiedAt);
  writeWhenPresent(writer, "relevanceScore", relevanceScore);
  writeWhenPresent(writer, "searchRank", searchRank);
  writeWhenPresent(writer, "sourceNamespace", sourceNamespace);
  writeWhenPresent(writer, "sourceType", sourceType);
  writeMember(writer, "stableUUID", stableUUID);
  writeWhenPresent(writer, "summary", summary);
  writeWhenPresent(writer, "summaryConfidence", summaryConfidence);
  writeMember(writer, "time", time);
  writeMember(writer, "title", title);
  writeWhenPresent(writer, "url", url);
  writer.endObject();
}

// The braces fill the members by position, so this list must follow their declaration order.
// Several neighbours share a type, so a swap such as sourceType with sourceNamespace would still
// compile and put values in the wrong fields.
WebServer::APITimelineItem WebServer::APITimelineItem::fromJSON(const json& value) {
  return {requiredText(value, "stableUUID"),
          requiredInteger(value, "itemId"),
          requiredText(value, "title"),
          requiredText(value, "modifiedAt"),
          requiredText(value, "time"),
          sj::optionalText(value, "sourceType"),
          sj::optionalText(value, "sourceNamespace"),
          sj::optionalText(value, "url"),
          sj::optionalText(value, "displayName"),
          requiredBoolean(value, "isStarred"),
          requiredBoolean(value, "hasSummary"),
          sj::optionalText(value, "summary"),
          sj::optionalNumber(value, "summaryConfidence"),
          sj::optionalNumber(value, "relevanceScore"),
          sj::optionalInteger(value, "searchRank")};
}

json WebServer::APITimelineDaypart::toJSON() const {
  return {{"title", title},
          {"range", range},
          {"startHour", startHour},
          {"endHour", endHour},
          {"items", recordArray(items)}};
}

// The sorted order differs from the one in toJSON's list: endHour comes first and title last. The
// key "items" is written separately because writeRecordArray emits only the value.
void WebServer::APITimelineDaypart::writeJSON(WebJSONWriter& writer) const {
  writer.beginObject();
  writeMember(writer, "endHour", endHour);
  writer.key("items");
  writeRecordArray(writer, items);
  writeMember(writer, "range", range);
  writeMember(writer, "startHour", startHour);
  writeMember(writer, "title", title);
  writer.endObject();
}

WebServer::APITimelineDaypart WebServer::APITimelineDaypart::fromJSON(const json& value) {
  return {requiredText(value, "title"), requiredText(value, "range"), requiredInteger(value, "startHour"),
          requiredInteger(value, "endHour"), requiredRecords<APITimelineItem>(value, "items")};
}

json WebServer::APITimelineDay::toJSON() const {
  return {{"dayKey", dayKey}, {"title", title}, {"parts", recordArray(parts)}};
}

void WebServer::APITimelineDay::writeJSON(WebJSONWriter& writer) const {
  writer.beginObject();
  writeMember(writer, "dayKey", dayKey);
  writer.key("parts");
  writeRecordArray(writer, parts);
  writeMember(writer, "title", title);
  writer.endObject();
}

WebServer::APITimelineDay WebServer::APITimelineDay::fromJSON(const json& value) {
  return {requiredText(value, "dayKey"), requiredText(value, "title"),
          requiredRecords<APITimelineDaypart>(value, "parts")};
}

// The paging members are present in every answer, while the scope and reason members appear only
// if set. The empty answer of a search with no active source sets none of them.
json WebServer::APITimelineResponse::toJSON() const {
  json object = {{"days", recordArray(days)},
                 {"page", page},
                 {"pageSize", pageSize},
                 {"totalItems", totalItems},
                 {"totalPages", totalPages}};
  setWhenPresent(object, "requestedScope", requestedScope);
  setWhenPresent(object, "effectiveScope", effectiveScope);
  setWhenPresent(object, "autoRouteReason", autoRouteReason);
  setWhenPresent(object, "fallbackReason", fallbackReason);
  return object;
}

void WebServer::APITimelineResponse::writeJSON(WebJSONWriter& writer) const {
  // A listed item takes about 300 bytes; room for the page at once spares moving it as it grows.
  constexpr std::size_t kBytesPerItem = 320;
  // Items are counted across all days and parts before the first write, as reserving helps only
  // ahead of the output. For 25 items the request is 512 + 25 * 320 = 8512 bytes; it is an
  // estimate, and included summaries can go beyond it.
  std::size_t items = 0;
  for (const APITimelineDay& day : days) {
    for (const APITimelineDaypart& part : day.parts) items += part.items.size();
  }
  writer.reserve(512 + items * kBytesPerItem);
  writer.beginObject();
  writeWhenPresent(writer, "autoRouteReason", autoRouteReason);
  writer.key("days");
  writeRecordArray(writer, days);
  writeWhenPresent(writer, "effectiveScope", effectiveScope);
  writeWhenPresent(writer, "fallbackReason", fallbackReason);
  writeMember(writer, "page", page);
  writeMember(writer, "pageSize", pageSize);
  writeWhenPresent(writer, "requestedScope", requestedScope);
  writeMember(writer, "totalItems", totalItems);
  writeMember(writer, "totalPages", totalPages);
  writer.endObject();
}

// Filled by position again: page, pageSize, totalItems and totalPages are read the same way, so
// only their order here keeps them apart.
WebServer::APITimelineResponse WebServer::APITimelineResponse::fromJSON(const json& value) {
  return {requiredRecords<APITimelineDay>(value, "days"),
          requiredInteger(value, "page"),
          requiredInteger(value, "pageSize"),
          requiredInteger(value, "totalItems"),
          requiredInteger(value, "totalPages"),
          sj::optionalText(value, "requestedScope"),
          sj::optionalText(value, "effectiveScope"),
          sj::optionalText(value, "autoRouteReason"),
          sj::optionalText(value, "fallbackReason")};
}

json WebServer::APIItemResponse::toJSON() const {
  json object = {{"stableUUID", stableUUID}, {"itemId", itemId},         {"title", title},
                 {"content", content},       {"modifiedAt", modifiedAt}, {"isStarred", isStarred},
                 {"tags", textArray(tags)}};
  setWhenPresent(object, "sourceType", sourceType);
  setWhenPresent(object, "sourceNamespace", sourceNamespace);
  setWhenPresent(object, "url", url);
  // Can be a path on this server, such as "/original/42", as well as a web or message link.
  setWhenPresent(object, "openOriginalURL", openOriginalURL);
  setWhenPresent(object, "summary", summary);
  setWhenPresent(object, "summaryConfidence", summaryConfidence);
  return object;
}

// Tags are required but may be an empty array, which is what toJSON writes for an untagged item.
WebServer::APIItemResponse WebServer::APIItemResponse::fromJSON(const json& value) {
  return {requiredText(value, "stableUUID"),
          requiredInteger(value, "itemId"),
          requiredText(value, "title"),
          requiredText(value, "content"),
          requiredText(value, "modifiedAt"),
          sj::optionalText(value, "sourceType"),
          sj::optionalText(value, "sourceNamespace"),
          sj::optionalText(value, "url"),
          sj::optionalText(value, "openOriginalURL"),
          requiredBoolean(value, "isStarred"),
          requiredTexts(value, "tags"),
          sj::optionalText(value, "summary"),
          sj::optionalNumber(value, "summaryConfidence")};
}

// A body without "starred" leaves the value empty, which updateItemStar takes as a toggle.
WebServer::APIItemStarRequest WebServer::APIItemStarRequest::fromJSON(const json& value) {
  return {optionalWebJSONBoolean(value, "starred")};
}

json WebServer::APIItemStarResponse::toJSON() const {
  return {{"stableUUID", stableUUID}, {"itemId", itemId}, {"isStarred", isStarred}};
}

// There is no default label, so a compiler can warn when a new enumerator has no case; the return
// after the switch covers a value outside the enumeration.
std::string_view WebAPIRecordNames::message(ItemStarUpdateError error) {
  switch (error) {
    case ItemStarUpdateError::invalidStableUUID:
      return "Invalid item id.";
    case ItemStarUpdateError::notFound:
      return "Not found";
    case ItemStarUpdateError::updateFailed:
      return "Failed to update star.";
  }
  return "Failed to update star.";
}

// A client can rely on isError being there; confidence is left out when there is none.
json WebServer::APIDailySummaryResponse::toJSON() const {
  json object = {{"dayKey", dayKey}, {"sources", textArray(sources)}, {"text", text}, {"isError", isError}};
  setWhenPresent(object, "confidence", confidence);
  return object;
}

json WebServer::APIDaypartSummaryResponse::toJSON() const {
  json object = {{"dayKey", dayKey},
                 {"part", part},
                 {"sources", textArray(sources)},
                 {"text", text},
                 {"isError", isError}};
  setWhenPresent(object, "confidence", confidence);
  return object;
}

WebServer::APIClipRequest WebServer::APIClipRequest::fromJSON(const json& value) {
  return {requiredText(value, "url")};
}

json WebServer::APIClipResponse::toJSON() const { return {{"ok", ok}, {"job", sortedJSON(job.json())}}; }

}  // namespace quorvel
