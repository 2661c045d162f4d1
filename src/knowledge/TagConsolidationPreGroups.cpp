// Deterministic pre-grouping: exact tag texts that differ only in case, accents or spacing become one
// pre-group with the text it keeps, and every group with a real variant one merge proposal.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/text/IcuText.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/text/TextTokens.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/TagConsolidationActor.h"

namespace quorvel {

namespace {

std::int64_t usageCount(const std::string& tag, const TagConsolidationActor::TagUsage& usageByTag) {
  const auto found = usageByTag.find(tag);
  return found == usageByTag.end() ? 0 : static_cast<std::int64_t>(found->second.size());
}

}  // namespace

// Reduces a tag to a key that ignores case, accents and spaces, so "Café Noir", "cafe noir" and
// "CafeNoir" all give "cafenoir". Punctuation is kept: "cafe-noir" has another key and stays a
// group of its own. The key serves for grouping only and is not shown as a tag.
std::string TagConsolidationActor::deterministicPreGroupKey(std::string_view tag) {
  icu::UnicodeString folded = toUnicode(foldedCaseAndDiacritics(KnowledgeStore::collapseWhitespace(tag)));
  // Full case folding on top of the lower case: "Straße" and "STRASSE" meet.
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string key = unicodeLowercased(toUtf8(folded));
  key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
  return key;
}

// Rates how well a spelling reads, from 0 to 4: 2 for an upper-case or title-case letter, 1 for no
// punctuation, 1 for a space. "Machine Learning" gets 4, "machine learning" 2 and
// "machine-learning" 0.
int TagConsolidationActor::canonicalStyleScore(std::string_view tag) {
  bool hasUppercase = false;
  bool hasPunctuation = false;
  const auto length = static_cast<std::int32_t>(tag.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    U8_NEXT(tag.data(), offset, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8 but has already moved the offset on, so
    // skipping the character cannot stall the loop.
    if (c < 0) continue;
    const std::int8_t type = u_charType(c);
    if (type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER) hasUppercase = true;
    // Counts Unicode punctuation but not symbols: "C#" loses the point, while "C++" keeps it
    // because "+" is a mathematical symbol.
    if (u_ispunct(c)) hasPunctuation = true;
  }
  const bool hasSpace = tag.find(' ') != std::string_view::npos;
  return (hasUppercase ? 2 : 0) + (hasPunctuation ? 0 : 1) + (hasSpace ? 1 : 0);
}

// Usage decides first, then style, then the text order. "ml" on five items beats "Machine
// Learning" on three; at equal usage the scores of 1 and 4 turn it round. Sorts a copy, so the
// caller's order stays, and answers an empty text for no candidates.
std::string TagConsolidationActor::preferredCanonicalVariant(const std::vector<std::string>& candidates,
                                                             const TagUsage& usageByTag,
                                                             const LocalizedCaseInsensitiveOrder& byText) {
  std::vector<std::string> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
    const std::int64_t usageA = usageCount(a, usageByTag);
    const std::int64_t usageB = usageCount(b, usageByTag);
    if (usageA != usageB) return usageA > usageB;
    const int scoreA = canonicalStyleScore(a);
    const int scoreB = canonicalStyleScore(b);
    if (scoreA != scoreB) return scoreA > scoreB;
    return byText(a, b);
  });
  return sorted.empty() ? std::string() : sorted.front();
}

// Collects the texts under their deterministic key, then builds one group per key. A tag without
// variants becomes a group of one, which makes no proposal here but is still a candidate for the
// model clustering.
std::vector<TagConsolidationActor::PreGroup> TagConsolidationActor::buildDeterministicPreGroups(
    const TagUsage& usageByTag) {
  const LocalizedCaseInsensitiveOrder byText;
  // Keys in the order their first text is met, each with its texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> collected;
  std::unordered_map<std::string, std::size_t> indexByKey;
  for (const auto& [tag, items] : usageByTag) {
    std::string key = deterministicPreGroupKey(tag);
    // The current size is the index the new entry will get. When the key is known, try_emplace
    // changes nothing and returns the existing index.
    const auto [found, inserted] = indexByKey.try_emplace(key, collected.size());
    if (inserted) collected.emplace_back(std::move(key), std::vector<std::string>{});
    collected[found->second].second.push_back(tag);
  }

  std::vector<PreGroup> groups;
  groups.reserve(collected.size());
  for (auto& [key, members] : collected) {
    std::stable_sort(members.begin(), members.end(), [&](const std::string& a, const std::string& b) {
      const std::int64_t usageA = usageCount(a, usageByTag);
      const std::int64_t usageB = usageCount(b, usageByTag);
      if (usageA != usageB) return usageA > usageB;
      return byText(a, b);
    });
    PreGroup group;
    group.key = std::move(key);
    // Canonical and item ids are worked out while members still holds its texts; it is moved into
    // the group further down.
    group.canonical = preferredCanonicalVariant(members, usageByTag, byText);
    for (const std::string& member : members) {
      const auto found = usageByTag.find(member);
      // A union, so an item that carries two spellings of the tag is counted once.
      if (found != usageByTag.end()) group.itemIds.insert(found->second.begin(), found->second.end());
    }
    group.representative = group.canonical;
    // Starts as the group's own key alone. Merging joins these sets, which is how a cluster of
    // merged groups is traced back to the groups it came from.
    group.sourceRepresentativeKeys.insert(KnowledgeStore::normalizedTagKey(group.canonical));
    group.members = std::move(members);
    groups.push_back(std::move(group));
  }

  std::stable_sort(groups.begin(), groups.end(), [&](const PreGroup& a, const PreGroup& b) {
    if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
    return byText(a.representative, b.representative);
  });
  return groups;
}

// Groups "Café" and "Cafe" yield a proposal, since their normalised keys differ; "AI" and "ai"
// share one key and yield none. The confidence is 1.0 because the match follows from the texts and
// not from a model's judgement.
std::vector<TagConsolidationService::TagConsolidationProposal>
TagConsolidationActor::buildDeterministicProposals(const std::vector<PreGroup>& preGroups,
                                                   const TagUsage& usageByTag) {
  const LocalizedCaseInsensitiveOrder byText;
  std::vector<TagConsolidationProposal> proposals;
  for (const PreGroup& group : preGroups) {
    if (group.members.size() < 2) continue;
    const std::string canonicalKey = KnowledgeStore::normalizedTagKey(group.canonical);
    // Texts that differ from the canonical only in case or runs of white space are the same tag to
    // the database's rewrite, so they are no aliases.
    std::vector<std::string> aliases;
    for (const std::string& member : group.members) {
      if (KnowledgeStore::normalizedTagKey(member) != canonicalKey) aliases.push_back(member);
    }
    std::stable_sort(aliases.begin(), aliases.end(),
                     [&](const std::string& a, const std::string& b) { return byText(a, b); });
    if (aliases.empty()) continue;
    // Only items carrying an alias are affected; those with the canonical alone stay as they are.
    const std::int64_t affected = affectedItemCount(aliases, usageByTag);
    proposals.push_back(makeProposal(group.canonical, aliases, 1.0, affected,
                                     TagConsolidationProposal::Origin::deterministic));
  }
  return proposals;
}

}  // namespace quorvel
