// How a cluster reply of the online model is read. The prompt asks for {"clusters":[{"canonical",
// "members","confidence"}]}; replies wrap it in code fences or prose, rename the keys, nest the
// list, send members as one string or numbers as strings. The reader tries the whole reply, the
// fences, the balanced bracket spans and the outermost brace and bracket spans, each first with the
// two strict readers and then with a tolerant walk over the parsed JSON; the first list wins, an
// empty one included. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

// One cluster as the reply gives it: nothing is clamped or filtered here.
struct LLMCluster {
  // Never blank.
  std::string canonical;
  // In reply order; duplicates possible.
  std::vector<std::string> members;
  std::optional<double> confidence;

  // Split at every comma, semicolon and line feed, pieces trimmed, empty ones dropped.
  static std::vector<std::string> splitMemberString(std::string_view text);

  bool operator==(const LLMCluster&) const = default;
};

class TagClusterReplyReader {
 public:
  TagClusterReplyReader() = delete;

  // The clusters of the first candidate some reader accepts; nothing when none does.
  static std::optional<std::vector<LLMCluster>> decodeClustersLenient(std::string_view reply);
  // The distinct trimmed candidates in trial order: the reply, the fence bodies, the balanced
  // spans, the span from the first "{" to the last "}", the one from the first "[" to the last "]".
  static std::vector<std::string> jsonCandidates(std::string_view reply);
  // Every top-level balanced {…} or […] span in text order; brackets inside strings do not count,
  // and a closing bracket of the wrong kind drops its span.
  static std::vector<std::string> balancedJSONSnippets(std::string_view reply);
  // { with } and [ with ] only.
  static bool isMatching(char open, char close);

  // The strict readers: {"clusters":[…]} and a top-level list of clusters, each cluster's canonical
  // from the first of "canonical", "canonicalTag" and "target" holding a string (a blank one fails),
  // its members from the first of "members", "aliases", "variants", "tags" and "items" holding a
  // list, which must hold strings only, and "confidence" a number or null. Nothing on any failure.
  static std::optional<std::vector<LLMCluster>> decodeEnvelope(const nlohmann::json& value);
  static std::optional<std::vector<LLMCluster>> decodeClusterList(const nlohmann::json& value);

  // The tolerant reader.
  static std::optional<std::vector<LLMCluster>> clustersFromJSONObject(const nlohmann::json& value);
  // The cluster objects found under the value; nothing below depth 7. A list found through a
  // wrapper key ends the search even when empty.
  static std::optional<std::vector<nlohmann::json>> extractClusterObjects(const nlohmann::json& value,
                                                                          int depth);
  static bool looksLikeClusterObject(const nlohmann::json& object);
  static std::optional<LLMCluster> cluster(const nlohmann::json& object);
  static std::optional<std::string> canonicalValue(const nlohmann::json& object);
  static std::optional<std::vector<std::string>> memberValues(const nlohmann::json& object);
  // value null stands for an absent value.
  static std::optional<std::vector<std::string>> stringList(const nlohmann::json* value);
  static std::optional<double> confidenceValue(const nlohmann::json& object);

  // The whole trimmed text as a floating-point number, whatever the locale; nothing for a percent
  // sign, units or extra words.
  static std::optional<double> numberFromText(std::string_view text);
};

}  // namespace quorvel
