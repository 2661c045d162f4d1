// The word statistics of tag runs: candidate terms for the prompt, and the counts, title words and
// heading words from which each AI tag gets its confidence.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/TagLLMService.h"

namespace quorvel {

namespace {

// Applies to words and pairs separately, so there are at most 30 candidates. The prompt's limit of
// 20 then keeps up to 15 words and, with all of those present, 5 pairs.
constexpr std::size_t kCandidatesPerKind = 15;
// Counted in characters, not bytes: "öl" is too short although it takes three bytes in UTF-8.
constexpr std::int64_t kMinimumWordCharacters = 3;

// Heading weights by level, from level 1; levels 7 and deeper are no headings.
constexpr std::array<double, 6> kHeadingWeights = {0.6, 0.45, 0.3, 0.2, 0.15, 0.15};
// A word in two level 1 headings would reach 1.2 and is held at 1.0.
constexpr double kHeadingWeightCap = 1.0;

constexpr double kSingleWordWeight = 0.9;
constexpr double kMultiWordUnigramWeight = 0.4;
constexpr double kMultiWordBigramWeight = 0.8;
constexpr double kTitleBonus = 0.35;
constexpr double kHeadingFactor = 0.6;
constexpr double kHeadingCap = 0.6;
constexpr double kTwoWordBonus = 0.1;
// Keeps the argument of the logarithm above zero.
constexpr double kAssociationFloor = 1e-9;
constexpr double kAssociationPairWeight = 0.35;
constexpr double kAssociationBase = 0.15;
constexpr double kThreeWordPenalty = 0.05;
constexpr double kLongPhrasePenalty = 0.2;
constexpr double kConfidenceBase = 0.55;
constexpr double kConfidenceScale = 0.35;
constexpr double kConfidenceMaximum = 0.95;

// Everything but letters, marks, the hyphen-minus and the space.
const Regex& nonWordCharacters() {
  static const Regex pattern("[^\\p{L}\\p{M}\\- ]");
  return pattern;
}

// Each unwanted character becomes a space, so it separates words instead of joining them:
// "Jazz/Blues 2" gives "jazz" and "blues", while "hip-hop" stays whole. Digits and line feeds
// separate too.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens = splitOmittingEmpty(nonWordCharacters().replaceAll(text, " "), ' ');
  for (std::string& token : tokens) token = lowercasedIgnoringLocale(token);
  return tokens;
}

// Expects a token already lower-cased, as tokenize returns it, because the stopword lookup is
// exact.
bool keeps(const std::string& token) {
  return characterCount(token) >= kMinimumWordCharacters && !TagLLMService::stopwords().contains(token);
}

// Counts in the order their keys first occur, so equal counts sort reproducibly.
class OrderedCounts {
 public:
  void add(std::string key) {
    // The index remembers where a key's entry sits. Entries are only appended, so a stored
    // position stays valid. The key is copied here because the new entry still needs it.
    const auto [position, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(key), 1);
    } else {
      ++entries_[position->second].second;
    }
  }
  // Highest count first; equal counts keep their order.
  std::vector<std::pair<std::string, std::int64_t>> byCount() const {
    // Sorts a copy; reordering the entries themselves would make the positions in the index wrong.
    std::vector<std::pair<std::string, std::int64_t>> sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& lhs, const auto& rhs) { return lhs.second > rhs.second; });
    return sorted;
  }
  // Ordered by key, so the first-occurrence order is lost; use byCount where that order matters.
  std::map<std::string, std::int64_t> table() const { return {entries_.begin(), entries_.end()}; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::map<std::string, std::size_t> index_;
};

struct WordCounts {
  OrderedCounts uni;
  OrderedCounts bi;
};

// A word dropped between two kept ones does not part them: they still count as a pair.
WordCounts countWords(std::string_view title, std::string_view content) {
  // The line feed keeps the title's last word from fusing with the first of the text, yet the two
  // still count as neighbours. Title "Jazz" with text "Blues and Jazz" gives jazz 2 and blues 1,
  // and the pairs "jazz blues" and "blues jazz" once each.
  std::string text(title);
  text += '\n';
  text += characterPrefix(content, TagLLMService::kHeadCharacters);
  WordCounts counts;
  std::string previous;
  for (std::string& token : tokenize(text)) {
    if (!keeps(token)) continue;
    if (!previous.empty()) counts.bi.add(previous + " " + token);
    counts.uni.add(token);
    // Moved last, since both counts above still read the token.
    previous = std::move(token);
  }
  return counts;
}

// Lines end at every line feed, also one after a carriage return: a note with Windows line ends
// would otherwise be one line, all of it a heading when it starts with one.
std::map<std::string, double> headingWeights(std::string_view content) {
  std::map<std::string, double> weights;
  std::size_t start = 0;
  // The comparison includes the size, so empty content is read as one empty line. The last line
  // sets the start one past the size, which ends the loop.
  while (start <= content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    const std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // The number of leading # marks is the level. A line made only of marks finds no other
    // character, so its length is used.
    const std::size_t level = std::min(line.find_first_not_of('#'), line.size());
    if (level == 0 || level > kHeadingWeights.size()) continue;
    const double weight = kHeadingWeights[level - 1];
    const std::size_t textStart = std::min(line.find_first_not_of("# "), line.size());
    for (std::string& token : tokenize(line.substr(textStart))) {
      if (!keeps(token)) continue;
      const auto [position, inserted] = weights.try_emplace(std::move(token), weight);
      // A word under a level 1 and a level 2 heading sums to 0.6 + 0.45 = 1.05 and is capped at
      // 1.0.
      if (!inserted) position->second = std::min(kHeadingWeightCap, position->second + weight);
    }
  }
  return weights;
}

template <class Value>
Value valueOr0(const std::map<std::string, Value>& table, const std::string& key) {
  // A missing key counts as zero and is not added to the table.
  const auto found = table.find(key);
  return found != table.end() ? found->second : Value{};
}

// Keeps every divisor at 1 or more, also for statistics a caller filled in without candidateStats.
double atLeastOne(std::int64_t value) { return static_cast<double>(std::max<std::int64_t>(value, 1)); }

// Expects lower-case words, since the tables hold lower-case keys. The sum is open-ended and can
// go below zero; computeConfidenceMap maps it into range.
double score(const std::vector<std::string>& parts, const TagLLMService::CandidateStats& stats) {
  const std::size_t n = parts.size();
  if (n == 0) return 0;
  double sumUni = 0;
  double headingSum = 0;
  bool inTitle = false;
  std::string joined;
  for (const std::string& part : parts) {
    sumUni += static_cast<double>(valueOr0(stats.uni, part));
    headingSum += valueOr0(stats.headingWeights, part);
    // One word found in the title is enough, and the bonus is added once however many match.
    inTitle = inTitle || stats.titleTokens.contains(part);
    // Single spaces reproduce the "a b" form of the pair keys. With three or more words the joined
    // text matches no pair from candidateStats, so the pair term is then zero.
    joined += (joined.empty() ? "" : " ") + part;
  }
  double s = 0;
  if (n == 1) {
    // The most frequent word of a text scores 0.9 here, a word half as frequent 0.45. Tags from a
    // model reply are split at spaces and take this branch.
    s = kSingleWordWeight * sumUni / atLeastOne(stats.maxUni);
  } else {
    s = kMultiWordUnigramWeight * sumUni / atLeastOne(stats.maxUni) +
        kMultiWordBigramWeight * static_cast<double>(valueOr0(stats.bi, joined)) / atLeastOne(stats.maxBi);
  }
  if (inTitle) s += kTitleBonus;
  s += std::min(kHeadingCap, kHeadingFactor * headingSum);

  if (n == 2) {
    s += kTwoWordBonus;
    const double w = static_cast<double>(valueOr0(stats.bi, joined));
    const double a = static_cast<double>(valueOr0(stats.uni, parts[0]));
    const double b = static_cast<double>(valueOr0(stats.uni, parts[1]));
    // The pair and both words must have been counted, otherwise the ratio below has no meaning or
    // divides by zero.
    if (w >= 1 && a >= 1 && b >= 1 && a * b > 0) {
      const double total = atLeastOne(stats.totalUni);
      // Compares how often the pair occurs with what the single counts suggest. With w 1, a 2, b 1
      // and total 3 the ratio is 1.5.
      const double p = std::log(std::max(w * total / (a * b), kAssociationFloor));
      // Scaled by the size of the text; the added 1 keeps the divisor above zero when total is 1.
      // The example gives ln 1.5 / ln 4, about 0.29.
      const double q = p / std::log(total + 1);
      // A pair rarer than its words suggest gets no bonus, but no penalty either.
      const double f = q >= 0 ? std::min(q, 1.0) : 0.0;
      // In the example this adds (0.35 * 1 / 4 + 0.15) * 0.29, about 0.07.
      s += (kAssociationPairWeight * w / std::max(w + a + b, 1.0) + kAssociationBase) * f;
    }
  } else if (n == 3) {
    s -= kThreeWordPenalty;
  } else if (n >= 4) {
    s -= kLongPhrasePenalty;
  }
  return s;
}

}  // namespace

std::vector<std::string> TagLLMService::buildCandidates(std::string_view title, std::string_view content) {
  const WordCounts counts = countWords(title, content);
  std::vector<std::string> candidates;
  std::set<std::string, std::less<>> seen;
  // Words come before pairs, so a later cut of the list drops pairs first.
  for (const OrderedCounts* table : {&counts.uni, &counts.bi}) {
    const auto sorted = table->byCount();
    for (std::size_t i = 0; i < std::min(kCandidatesPerKind, sorted.size()); ++i) {
      if (seen.insert(sorted[i].first).second) candidates.push_back(sorted[i].first);
    }
  }
  return candidates;
}

TagLLMService::CandidateStats TagLLMService::candidateStats(std::string_view title,
                                                            std::string_view content) {
  CandidateStats stats;
  // Headings are taken from all the content passed in, while the counts below stop at its first
  // 1800 characters.
  stats.headingWeights = headingWeights(content);
  for (std::string& token : tokenize(title)) stats.titleTokens.insert(std::move(token));
  const WordCounts counts = countWords(title, content);
  stats.uni = counts.uni.table();
  stats.bi = counts.bi.table();
  std::int64_t total = 0;
  for (const auto& [word, count] : stats.uni) {
    stats.maxUni = std::max(stats.maxUni, count);
    total += count;
  }
  for (const auto& [pair, count] : stats.bi) stats.maxBi = std::max(stats.maxBi, count);
  // Text without a kept word has a sum of 0, which is raised to 1 so that it can serve as a
  // divisor.
  stats.totalUni = std::max<std::int64_t>(total, 1);
  return stats;
}

TagLLMService::ConfidenceMap TagLLMService::computeConfidenceMap(const std::vector<std::string>& tags,
                                                                 const CandidateStats& stats) {
  ConfidenceMap confidences;
  for (const std::string& tag : tags) {
    // Lower-cased to match the tables, and used as the key under which the confidence is looked up
    // later.
    std::string key = lowercasedIgnoringLocale(tag);
    const double s = score(splitOmittingEmpty(key, ' '), stats);
    // A score of 0 gives 0.55, 0.9 gives 0.865, and anything from about 1.15 up is held at 0.95. A
    // negative score from the length penalties stays at 0.55.
    confidences[std::move(key)] =
        std::clamp(kConfidenceBase + kConfidenceScale * s, kConfidenceBase, kConfidenceMaximum);
  }
  return confidences;
}

}  // namespace quorvel
