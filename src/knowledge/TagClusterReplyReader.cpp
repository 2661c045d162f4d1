/*
 * Turns the free-form text of a model reply into clusters, keeping no state between calls.
 * Candidate texts are cut from the reply, parsed one after another and offered to the strict
 * readers first, whose rules are all or nothing: one bad element rejects the list. What they
 * refuse goes to a tolerant walk, which first collects the objects that look like clusters and
 * then converts each of them. Throughout, an absent result means "not readable, try the next way",
 * while an empty list is a successful reading and stops the search.
 */
#include "knowledge/TagClusterReplyReader.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/MarkupScan.h"
#include "core/text/TextUtils.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Tried in this order. A cluster named by "name" or "label" has no strict canonical, so its list
// fails here and is left to the tolerant walk.
constexpr std::array<std::string_view, 3> kTypedCanonicalKeys = {"canonical", "canonicalTag", "target"};
constexpr std::array<std::string_view, 5> kTypedMemberKeys = {"members", "aliases", "variants", "tags",
                                                              "items"};
constexpr std::string_view kTypedConfidenceKey = "confidence";
constexpr std::string_view kEnvelopeKey = "clusters";

// Begins with the strict keys in the same order, so the looser names count only when none of those
// holds usable text.
constexpr std::array<std::string_view, 5> kCanonicalKeys = {"canonical", "canonicalTag", "target", "name",
                                                            "label"};
constexpr std::array<std::string_view, 6> kMemberKeys = {"members", "aliases", "variants",
                                                         "tags",    "items",   "group"};
constexpr std::array<std::string_view, 3> kConfidenceKeys = {"confidence", "score", "similarity"};
// "items" is also a member key. extractClusterObjects therefore tests for a cluster first: beside
// a canonical name "items" may be the member list, otherwise it is a wrapper to descend into.
constexpr std::array<std::string_view, 8> kWrapperKeys = {"clusters", "cluster", "groups", "results",
                                                          "items",    "data",    "output", "response"};

// Values nested deeper than this below the value the search starts from are never seen.
constexpr int kMaximumExtractionDepth = 7;

// The member of an object, or null when it has none.
const json* member(const json& object, std::string_view key) {
  // The returned pointer refers into the object and is good only while that value lives unchanged.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A strict reader's cluster: nothing where the reply breaks a rule.
std::optional<LLMCluster> typedCluster(const json& value) {
  if (!value.is_object()) return std::nullopt;
  LLMCluster cluster;
  // A key holding something other than a string is passed over: {"canonical":5,"target":"ai"}
  // gives "ai".
  for (const std::string_view key : kTypedCanonicalKeys) {
    const json* found = member(value, key);
    if (found != nullptr && found->is_string()) {
      cluster.canonical = found->get<std::string>();
      break;
    }
  }
  // "Missing canonical tag": the next key is not tried once one held a string.
  if (isBlank(cluster.canonical)) return std::nullopt;

  // An absent or null key lets the next one try, but the first list ends the search even when
  // empty: {"members":[],"tags":["x"]} gives no members.
  for (const std::string_view key : kTypedMemberKeys) {
    const json* found = member(value, key);
    if (found == nullptr || found->is_null()) continue;
    // A member string such as "a, b" is refused here on purpose of the strict rules; stringList
    // splits it later in the tolerant walk.
    if (!found->is_array()) return std::nullopt;
    for (const json& element : *found) {
      if (!element.is_string()) return std::nullopt;
      cluster.members.push_back(element.get<std::string>());
    }
    break;
  }

  // Absent and null both leave the confidence empty and the cluster accepted. A number sent as
  // text, such as "0.9", fails the cluster, and confidenceValue reads it later.
  if (const json* confidence = member(value, kTypedConfidenceKey);
      confidence != nullptr && !confidence->is_null()) {
    if (!confidence->is_number()) return std::nullopt;
    cluster.confidence = confidence->get<double>();
  }
  return cluster;
}

std::optional<std::vector<LLMCluster>> typedClusters(const json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<LLMCluster> clusters;
  // Stopping at the first bad element hands the whole list to the tolerant walk instead of
  // returning a shortened one. An empty array passes through the loop and gives an empty list.
  for (const json& element : list) {
    std::optional<LLMCluster> cluster = typedCluster(element);
    if (!cluster) return std::nullopt;
    clusters.push_back(std::move(*cluster));
  }
  return clusters;
}

// A number's decimal text, as a member list holds it.
std::string numberText(const json& number) {
  // Asked first because nlohmann also reports unsigned numbers as integers; a value above the
  // signed 64-bit maximum would not survive the next branch.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  char buffer[64];
  // to_chars without a precision writes the shortest text that reads back as the same number,
  // whatever the locale: 0.5 gives "0.5" and 2024.0 gives "2024".
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), number.get<double>());
  return error == std::errc{} ? std::string(buffer, end) : std::string();
}

}  // namespace

std::vector<std::string> LLMCluster::splitMemberString(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Runs one step past the last byte so that the end of the text closes the last piece. For "ai,
  // ml;" the comma gives "ai", the semicolon gives "ml", and the end gives an empty piece that is
  // dropped.
  for (std::size_t index = 0; index <= text.size(); ++index) {
    // The size test has to stand first: at the last step there is no byte to read.
    if (index < text.size() && text[index] != ',' && text[index] != ';' && text[index] != '\n') continue;
    std::string piece = trimWhitespaceAndNewlines(text.substr(start, index - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = index + 1;
  }
  return pieces;
}

bool TagClusterReplyReader::isMatching(char open, char close) {
  return (open == '{' && close == '}') || (open == '[' && close == ']');
}

std::vector<std::string> TagClusterReplyReader::balancedJSONSnippets(std::string_view reply) {
  // Brackets, quotation marks and backslashes are ASCII, and no byte of a multi-byte UTF-8
  // sequence is: a scan of bytes sees the same characters a scan of characters would.
  std::vector<std::string> snippets;
  std::vector<char> stack;
  std::size_t start = 0;
  bool inString = false;
  bool escaped = false;
  const auto reset = [&] {
    stack.clear();
    inString = false;
    escaped = false;
  };
  for (std::size_t index = 0; index < reply.size(); ++index) {
    const char c = reply[index];
    // Outside a span everything but an opening bracket is skipped, quotation marks included, so a
    // stray quote in the prose cannot hide the JSON after it.
    if (stack.empty()) {
      if (c == '{' || c == '[') {
        reset();
        stack.push_back(c);
        start = index;
      }
      continue;
    }
    // Inside a string brackets are plain text, so {"a":"}"} stays one span. The escaped flag
    // covers exactly one character, which keeps \" from ending the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ']') {
      // The stack holds at least one bracket here, since the empty case went on to the next
      // character above. After a mismatch the scan resumes behind the offending bracket: "{a] [1]"
      // gives only "[1]".
      if (!isMatching(stack.back(), c)) {
        reset();
        continue;
      }
      stack.pop_back();
      // Only the close of the outermost bracket yields a snippet, so nested spans are not listed
      // on their own. A span still open at the end yields nothing.
      if (stack.empty()) {
        snippets.emplace_back(reply.substr(start, index - start + 1));
        reset();
      }
    }
  }
  return snippets;
}

std::vector<std::string> TagClusterReplyReader::jsonCandidates(std::string_view reply) {
  std::vector<std::string> candidates;
  // Comparing trimmed texts keeps the first occurrence in its place and spares parsing the same
  // text twice, as when the whole reply is already one balanced span.
  const auto append = [&candidates](std::string_view text) {
    std::string trimmed = trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return;
    for (const std::string& candidate : candidates) {
      if (candidate == trimmed) return;
    }
    candidates.push_back(std::move(trimmed));
  };

  append(reply);
  for (const std::string& body : fencedBlockBodies(reply)) append(body);
  for (const std::string& snippet : balancedJSONSnippets(reply)) append(snippet);

  // Helps where an unclosed bracket in the prose swallows the balanced scan: "[note {"a":1}" gives
  // no snippet there, but its brace span is {"a":1}.
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const std::size_t first = reply.find(open);
    const std::size_t last = reply.rfind(close);
    // A closing bracket that stands before the first opening one, as in "} or {", would make the
    // unsigned length wrap around.
    if (first != std::string_view::npos && last != std::string_view::npos && last >= first) {
      append(reply.substr(first, last - first + 1));
    }
  }
  return candidates;
}

std::optional<std::vector<LLMCluster>> TagClusterReplyReader::decodeEnvelope(const json& value) {
  const json* clusters = member(value, kEnvelopeKey);
  // A missing key and a malformed list give the same answer, so the caller simply moves on to the
  // next reader.
  if (clusters == nullptr) return std::nullopt;
  return typedClusters(*clusters);
}

std::optional<std::vector<LLMCluster>> TagClusterReplyReader::decodeClusterList(const json& value) {
  return typedClusters(value);
}

std::optional<std::vector<LLMCluster>> TagClusterReplyReader::decodeClustersLenient(std::string_view reply) {
  for (const std::string& candidate : jsonCandidates(reply)) {
    const json value = platform::parseBoundedJson(candidate);
    // Text that is not JSON, such as a reply with prose around its list, costs one failed parse
    // and the next candidate is tried.
    if (value.is_discarded()) continue;
    if (std::optional<std::vector<LLMCluster>> clusters = decodeEnvelope(value)) return clusters;
    if (std::optional<std::vector<LLMCluster>> clusters = decodeClusterList(value)) return clusters;
    if (!value.is_object() && !value.is_array()) continue;
    if (std::optional<std::vector<LLMCluster>> clusters = clustersFromJSONObject(value)) return clusters;
  }
  return std::nullopt;
}

std::optional<std::vector<LLMCluster>> TagClusterReplyReader::clustersFromJSONObject(const json& value) {
  std::optional<std::vector<json>> objects = extractClusterObjects(value, 0);
  if (!objects) return std::nullopt;
  std::vector<LLMCluster> clusters;
  for (const json& object : *objects) {
    // The walk returns only objects that passed looksLikeClusterObject, so a canonical name is
    // present; cluster then trims it and drops blank members.
    if (std::optional<LLMCluster> read = cluster(object)) clusters.push_back(std::move(*read));
  }
  return clusters;
}

std::optional<std::vector<json>> TagClusterReplyReader::extractClusterObjects(const json& value, int depth) {
  if (depth > kMaximumExtractionDepth) return std::nullopt;
  if (value.is_object()) {
    // A cluster is taken whole and not searched further, so nothing nested inside it becomes a
    // cluster of its own.
    if (looksLikeClusterObject(value)) return std::vector<json>{value};
    for (const std::string_view key : kWrapperKeys) {
      const json* wrapped = member(value, key);
      if (wrapped == nullptr) continue;
      if (std::optional<std::vector<json>> found = extractClusterObjects(*wrapped, depth + 1)) return found;
    }
    // nlohmann's objects iterate in key order: a fixed order, so a reply holding several lists
    // always gives the same one.
    for (const json& nested : value) {
      std::optional<std::vector<json>> found = extractClusterObjects(nested, depth + 1);
      // Unlike under a wrapper key, an empty list does not end the search here: in
      // {"notes":[],"x":{...}} the empty "notes" must not hide a cluster under "x".
      if (found && !found->empty()) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    // An empty list is an answer, not a miss; this is what lets {"data":[]} come out as no
    // clusters instead of an unreadable reply.
    if (value.empty()) return std::vector<json>{};
    std::vector<json> collected;
    for (const json& element : value) {
      if (element.is_object() && looksLikeClusterObject(element)) {
        collected.push_back(element);
        continue;
      }
      // Elements that are not clusters themselves are searched, and what yields nothing is
      // skipped, so a stray string between clusters does not spoil the list.
      if (std::optional<std::vector<json>> found = extractClusterObjects(element, depth + 1)) {
        for (json& object : *found) collected.push_back(std::move(object));
      }
    }
    if (collected.empty()) return std::nullopt;
    return collected;
  }
  return std::nullopt;
}

bool TagClusterReplyReader::looksLikeClusterObject(const json& object) {
  // Both parts are needed: {"name":"report","data":[...]} has a name but no members, so it is
  // still opened as a wrapper.
  return canonicalValue(object).has_value() && memberValues(object).has_value();
}

std::optional<std::string> TagClusterReplyReader::canonicalValue(const json& object) {
  for (const std::string_view key : kCanonicalKeys) {
    const json* found = member(object, key);
    // A blank name is passed over, where the strict reader would fail:
    // {"canonical":"","name":"ai"} gives "ai". The text is returned untrimmed.
    if (found != nullptr && found->is_string() && !isBlank(found->get_ref<const std::string&>())) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> TagClusterReplyReader::memberValues(const json& object) {
  for (const std::string_view key : kMemberKeys) {
    // A value stringList refuses, such as an object, lets the next key try; an empty array is
    // accepted and ends the search.
    if (std::optional<std::vector<std::string>> list = stringList(member(object, key))) return list;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> TagClusterReplyReader::stringList(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_array()) {
    std::vector<std::string> strings;
    bool onlyStrings = true;
    for (const json& element : *value) {
      if (element.is_string()) {
        strings.push_back(element.get<std::string>());
      } else if (element.is_number()) {
        strings.push_back(numberText(element));
        onlyStrings = false;
      } else {
        onlyStrings = false;
      }
    }
    // [] gives an empty list, [2024,null] gives "2024", and a list of objects gives nothing. That
    // last case keeps an "items" array of clusters from passing as the member list of the object
    // around it.
    if (onlyStrings || !strings.empty()) return strings;
    return std::nullopt;
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::vector<std::string> pieces = LLMCluster::splitMemberString(text);
    if (!pieces.empty()) return pieces;
    // A blank string still counts as a member list.
    return std::vector<std::string>{text};
  }
  return std::nullopt;
}

std::optional<double> TagClusterReplyReader::numberFromText(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  double value = 0;
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Requiring the parse to reach the end refuses "90%" and "0.9 high", where from_chars stops
  // early without an error.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<double> TagClusterReplyReader::confidenceValue(const json& object) {
  for (const std::string_view key : kConfidenceKeys) {
    const json* found = member(object, key);
    if (found == nullptr) continue;
    // nlohmann does not count booleans as numbers, so they need their own branch.
    if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
    if (found->is_number()) return found->get<double>();
    if (found->is_string()) {
      // Text that is no number lets the next key try: {"confidence":"high","score":0.8} gives 0.8.
      // Nothing is scaled, so 85 stays 85.
      if (std::optional<double> number = numberFromText(found->get_ref<const std::string&>())) return number;
    }
  }
  return std::nullopt;
}

std::optional<LLMCluster> TagClusterReplyReader::cluster(const json& object) {
  std::optional<std::string> canonical = canonicalValue(object);
  if (!canonical) return std::nullopt;
  LLMCluster cluster;
  cluster.canonical = trimWhitespaceAndNewlines(*canonical);
  for (const std::string& raw : memberValues(object).value_or(std::vector<std::string>{})) {
    std::string trimmed = trimWhitespaceAndNewlines(raw);
    if (!trimmed.empty()) cluster.members.push_back(std::move(trimmed));
  }
  cluster.confidence = confidenceValue(object);
  return cluster;
}

}  // namespace quorvel
