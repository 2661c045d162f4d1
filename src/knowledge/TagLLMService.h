// The AI tag service. For now it holds the cleaning of tag texts that every tag writer passes its
// names through (the Browser Clips import, for the tags a clip file carries), and the stopwords
// that cleaning refuses.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class TagLLMService {
 public:
  // The 81 lower-case German and English words that are never a tag (nor a tag candidate).
  static const std::set<std::string, std::less<>>& stopwords();

  // Each text in order: trimmed of white space and line breaks, then of quotes, bullets, dashes,
  // commas, semicolons, colons and brackets at both ends (inside they stay); dropped when that
  // leaves at most one character, a stopword, or a repeat of a kept text in another letter case.
  // Kept texts keep their case.
  static std::vector<std::string> sanitize(const std::vector<std::string>& tags);
};

}  // namespace quorvel
