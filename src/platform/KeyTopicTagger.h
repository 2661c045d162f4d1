// Marks the words of a text that can stand for its topics: names of people, places and
// organisations (a name of several words as one token) and nouns. Linux has no language tagger to
// ask, so the built-in one works from word boundaries and capitals alone. The chat controller's
// follow-up queries rest on it; a tagger that misses words leaves them to the keyword fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class KeyTopicTagger {
 public:
  virtual ~KeyTopicTagger() = default;

  // The name tokens of the text, in text order, each as written.
  virtual std::vector<std::string> nameTokens(std::string_view text) const = 0;
  // The noun tokens of the text, in text order, each as written.
  virtual std::vector<std::string> nounTokens(std::string_view text) const = 0;
};

// Without language models: every maximal run of words that begin with an upper-case letter,
// separated only by white space and joined by single spaces, is a name; it marks no nouns.
class BuiltInKeyTopicTagger final : public KeyTopicTagger {
 public:
  static const BuiltInKeyTopicTagger& shared();

  std::vector<std::string> nameTokens(std::string_view text) const override;
  std::vector<std::string> nounTokens(std::string_view text) const override;
};

}  // namespace quorvel::platform
