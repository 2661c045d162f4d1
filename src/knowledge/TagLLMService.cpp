#include "knowledge/TagLLMService.h"

#include <array>

#include "core/TextUtils.h"
#include "core/Url.h"

namespace quorvel {

namespace {

// Model replies wrap their words in these; none belongs to a tag's ends.
constexpr std::array<std::string_view, 16> kEdgeCharacters = {
    "\"", "'", "`", "\u2022", "-", "\u2013", "\u2014", ",", ";", ":", "[", "]", "{", "}", "(", ")",
};

bool startsWithEdgeCharacter(std::string_view text, std::size_t& length) {
  for (const std::string_view edge : kEdgeCharacters) {
    if (text.starts_with(edge)) {
      length = edge.size();
      return true;
    }
  }
  return false;
}

bool endsWithEdgeCharacter(std::string_view text, std::size_t& length) {
  for (const std::string_view edge : kEdgeCharacters) {
    if (text.ends_with(edge)) {
      length = edge.size();
      return true;
    }
  }
  return false;
}

std::string_view trimEdgeCharacters(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && startsWithEdgeCharacter(text, length)) text.remove_prefix(length);
  while (!text.empty() && endsWithEdgeCharacter(text, length)) text.remove_suffix(length);
  return text;
}

}  // namespace

const std::set<std::string, std::less<>>& TagLLMService::stopwords() {
  static const std::set<std::string, std::less<>> words = {
      "und",     "oder",  "nicht", "kein",  "keine",   "einer",  "einem", "eine",     "dieser",
      "dieses",  "diese", "das",   "der",   "die",     "dem",    "den",   "dass",     "sowie",
      "nach",    "vor",   "mit",   "ohne",  "für",     "über",   "unter", "zwischen", "aus",
      "im",      "ins",   "am",    "beim",  "vom",     "zum",    "zur",   "so",       "es",
      "ist",     "sind",  "war",   "waren", "wird",    "werden", "auch",  "noch",     "mehr",
      "weniger", "hier",  "dort",  "heute", "gestern", "morgen", "note",  "notiz",    "and",
      "or",      "not",   "none",  "this",  "that",    "these",  "those", "the",      "a",
      "an",      "of",    "to",    "in",    "on",      "for",    "with",  "from",     "by",
      "about",   "into",  "over",  "under", "again",   "once",   "just",  "even",     "well",
  };
  return words;
}

std::vector<std::string> TagLLMService::sanitize(const std::vector<std::string>& tags) {
  const auto& stop = stopwords();
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> keptLowercased;
  for (const std::string& tag : tags) {
    const std::string trimmed = trimWhitespaceAndNewlines(tag);
    const std::string cleaned(trimEdgeCharacters(trimmed));
    if (characterCount(cleaned) <= 1) continue;
    std::string lowered = lowercasedIgnoringLocale(cleaned);
    if (stop.contains(lowered)) continue;
    if (!keptLowercased.insert(std::move(lowered)).second) continue;
    kept.push_back(cleaned);
  }
  return kept;
}

}  // namespace quorvel
