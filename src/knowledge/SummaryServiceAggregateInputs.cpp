// The inputs of a digest: the micro items of a scope, their near-duplicates removed by shingle and
// TF-IDF similarity, starred items first, citation numbers and titles, the context prompts embed,
// the inputs hash that keys a stored digest and the model-free digest shown when generation fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "core/text/IcuText.h"
#include "core/text/TextTokens.h"
#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"

namespace quorvel {

namespace {

// Floor under the sum of squared weights, so a text without tokens gets a norm of about 3.2e-5
// rather than 0.
constexpr double kMinimumSquaredNorm = 1e-9;
// Floor under the product of two norms, which keeps the cosine finite whatever norms are passed
// in.
constexpr double kMinimumCosineDivisor = 1e-9;

// Natural logarithm of documents / (frequency + 1), plus 1. In 4 documents, a term found in one
// weighs ln 2 + 1 = 1.69 and a term found in all ln 0.8 + 1 = 0.78. Frequency never exceeds the
// document count, so the lowest weight is ln 0.5 + 1 = 0.31: always positive, which
// dedupeMicroItems relies on.
double inverseDocumentFrequency(std::size_t documents, std::int64_t documentFrequency) {
  return std::log(static_cast<double>(std::max<std::size_t>(documents, 1)) /
                  static_cast<double>(documentFrequency + 1)) +
         1.0;
}

// The n-word windows of the tokens, or the tokens themselves when there are fewer than n.
std::vector<std::string> shingleStrings(const std::vector<std::string>& tokens, std::size_t n) {
  // The size test also protects the unsigned subtraction below from wrapping, and n of 0 has to
  // leave here because the loop would otherwise index one past the last token.
  if (tokens.size() < n || n == 0) return tokens;
  std::vector<std::string> windows;
  windows.reserve(tokens.size() - n + 1);
  // Four tokens a b c d with n of 3 give 4 - 3 + 1 = 2 windows, "a b c" and "b c d".
  for (std::size_t start = 0; start + n <= tokens.size(); ++start) {
    std::string window = tokens[start];
    for (std::size_t offset = 1; offset < n; ++offset) window.append(" ").append(tokens[start + offset]);
    windows.push_back(std::move(window));
  }
  return windows;
}

// Counts shared elements by walking both sequences once, so both must be ascending and free of
// duplicates. {a,b,c} and {b,c,d} share 2 of 4 distinct elements and give 0.5.
template <class Set>
double jaccardOfSorted(const Set& lhs, const Set& rhs) {
  // Two empty sets count as identical. One empty set against a filled one falls through and gives
  // 0.
  if (lhs.empty() && rhs.empty()) return 1.0;
  std::size_t shared = 0;
  auto left = lhs.begin();
  auto right = rhs.begin();
  while (left != lhs.end() && right != rhs.end()) {
    if (*left < *right) {
      ++left;
    } else if (*right < *left) {
      ++right;
    } else {
      ++shared;
      ++left;
      ++right;
    }
  }
  const std::size_t united = lhs.size() + rhs.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(united, 1));
}

// What de-duplication compares: every term and shingle interned to a number, so a comparison is a
// merge of two sorted lists of numbers; the measures are those of the public helpers.
struct InternedDocument {
  // A text with fewer words than the window holds its single words here, so the list is empty only
  // when the text has no tokens.
  std::vector<std::int64_t> shingles;                  // sorted, distinct
  std::vector<std::pair<std::int64_t, double>> terms;  // by term number: idf times count
  double norm = 0.0;
};

// Works in two passes, because a term's weight depends on how many of all the items contain it,
// and that is known only once every text has been read. Numbers are given in order of first
// appearance and mean something only within one call.
std::vector<InternedDocument> internedDocuments(const SummaryService::MicroItems& items) {
  std::unordered_map<std::string, std::int64_t> termNumbers;
  std::unordered_map<std::string, std::int64_t> shingleNumbers;
  std::vector<std::int64_t> documentFrequency;
  std::vector<InternedDocument> documents(items.size());
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> counts(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    const std::vector<std::string> tokens = foldedWordTokens(items[index].text);
    std::unordered_map<std::int64_t, std::int64_t> termCounts;
    for (const std::string& token : tokens) {
      // The size is read before the insertion, so a new term gets the next free number. That
      // number is also its index in documentFrequency, which is why the vector must grow by one
      // exactly when a term is added.
      const auto [found, added] =
          termNumbers.try_emplace(token, static_cast<std::int64_t>(termNumbers.size()));
      if (added) documentFrequency.push_back(0);
      // The count before the increment is 0 only at a term's first appearance in this item, so
      // "the cat the" raises the document frequency of "the" by one while its term count reaches
      // 2.
      if (termCounts[found->second]++ == 0) ++documentFrequency[static_cast<std::size_t>(found->second)];
    }
    counts[index].assign(termCounts.begin(), termCounts.end());
    // Sorting by term number makes the weights below add up in a fixed order instead of the hash
    // map's, so rounding does not depend on that order.
    std::sort(counts[index].begin(), counts[index].end());
    std::vector<std::int64_t>& shingles = documents[index].shingles;
    for (std::string& window : shingleStrings(tokens, SummaryService::kShingleWindow)) {
      shingles.push_back(
          shingleNumbers.try_emplace(std::move(window), static_cast<std::int64_t>(shingleNumbers.size()))
              .first->second);
    }
    // std::unique removes only neighbouring repeats, so the sort has to come first. The
    // shared-shingle count in dedupeMicroItems needs distinct numbers, or a repeated window would
    // be counted twice.
    std::sort(shingles.begin(), shingles.end());
    shingles.erase(std::unique(shingles.begin(), shingles.end()), shingles.end());
  }
  // Second pass: the frequencies are final now, so each count can be turned into its weight and
  // the norm taken from the same weights.
  for (std::size_t index = 0; index < items.size(); ++index) {
    double squared = 0.0;
    for (const auto& [term, count] : counts[index]) {
      const double weight =
          inverseDocumentFrequency(items.size(), documentFrequency[static_cast<std::size_t>(term)]) *
          static_cast<double>(count);
      documents[index].terms.emplace_back(term, weight);
      squared += weight * weight;
    }
    documents[index].norm = std::sqrt(std::max(squared, kMinimumSquaredNorm));
  }
  return documents;
}

std::int64_t wholeSecondsSince1970(SummaryService::Date date) {
  // duration_cast cuts toward zero, before 1970 as well.
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// Swaps each line feed for one space, so the length stays the same. Carriage returns and other
// breaks are left alone.
std::string replacingLineFeeds(std::string_view text) {
  std::string replaced(text);
  std::replace(replaced.begin(), replaced.end(), '\n', ' ');
  return replaced;
}

}  // namespace

// ---- Text similarity ----------------------------------------------------------------------------------

std::vector<std::string> SummaryService::tokenize(std::string_view text) { return foldedWordTokens(text); }

// The set drops repeated windows, so the result tells which windows occur, not how often. A text
// shorter than n words yields its distinct words.
std::set<std::string> SummaryService::shingles(std::string_view text, std::size_t n) {
  std::vector<std::string> windows = shingleStrings(tokenize(text), n);
  return std::set<std::string>(std::make_move_iterator(windows.begin()),
                               std::make_move_iterator(windows.end()));
}

double SummaryService::jaccard(const std::set<std::string>& lhs, const std::set<std::string>& rhs) {
  return jaccardOfSorted(lhs, rhs);
}

// String-keyed counterpart of internedDocuments with the same weights and norm floor. A change to
// the formula in one has to be made in the other, or the two will measure similarity differently.
SummaryService::TFIDFModel SummaryService::buildTFIDF(const std::vector<std::string>& documents) {
  std::vector<std::vector<std::string>> tokenLists;
  tokenLists.reserve(documents.size());
  std::unordered_map<std::string, std::int64_t> documentFrequency;
  TFIDFModel model;
  model.vectors.resize(documents.size());
  for (std::size_t index = 0; index < documents.size(); ++index) {
    for (std::string& token : tokenize(documents[index])) {
      // The document frequency rises only on a token's first count in this document. The vectors
      // were sized up front, so position i always belongs to documents[i], even when that text has
      // no tokens.
      if (model.vectors[index].counts[token]++ == 0) ++documentFrequency[token];
    }
  }
  for (const auto& [term, frequency] : documentFrequency) {
    model.idf.emplace(term, inverseDocumentFrequency(documents.size(), frequency));
  }
  // Runs after the idf table is complete, since every norm depends on the final frequencies. A
  // later change to idf would leave these norms out of step.
  for (TFIDFVector& vector : model.vectors) {
    double squared = 0.0;
    for (const auto& [term, count] : vector.counts) {
      const double weight = model.idf.at(term) * static_cast<double>(count);
      squared += weight * weight;
    }
    vector.norm = std::sqrt(std::max(squared, kMinimumSquaredNorm));
  }
  return model;
}

// The idf table should be the one the norms were built with, otherwise dot product and norms use
// different weights. With all weights 1, {a, b} against {a} gives 1 / (1.414 * 1) = 0.71.
double SummaryService::cosine(const TFIDFVector& lhs, const TFIDFVector& rhs, const IDFTable& idf) {
  // Walking the smaller table and looking up in the larger one gives the same sum with fewer
  // lookups, as a term missing from either side adds nothing.
  const TFIDFVector& shorter = lhs.counts.size() <= rhs.counts.size() ? lhs : rhs;
  const TFIDFVector& longer = &shorter == &lhs ? rhs : lhs;
  double dot = 0.0;
  for (const auto& [term, count] : shorter.counts) {
    const auto other = longer.counts.find(term);
    if (other == longer.counts.end()) continue;
    const auto weight = idf.find(term);
    // A term the table does not know weighs 1.0, so it still counts toward the dot product.
    const double w = weight != idf.end() ? weight->second : 1.0;
    dot += (w * static_cast<double>(count)) * (w * static_cast<double>(other->second));
  }
  return dot / std::max(lhs.norm * rhs.norm, kMinimumCosineDivisor);
}

// ---- Selection ------------------------------------------------------------------------------------------

bool SummaryService::shouldPreferDuplicateCandidate(const MicroItem& current, const MicroItem& candidate) {
  // True only when the candidate is starred and the current item is not. On a tie the earlier item
  // stays.
  return current.isStarred != candidate.isStarred && candidate.isStarred;
}

// A single greedy pass: each item is compared with those kept so far and either opens a new place,
// replaces the item in a matching place, or is dropped. The input order therefore decides which of
// several unstarred duplicates survives.
SummaryService::MicroItems SummaryService::dedupeMicroItems(const MicroItems& items) {
  if (items.empty()) return {};
  const std::vector<InternedDocument> documents = internedDocuments(items);
  // Each kept place holds the position of the item now kept there. A kept item that shares no term
  // with the candidate (and so no shingle) has similarity 0 by both measures, unless both have no
  // terms at all (two empty shingle sets are alike): so the candidate is compared only with the
  // places its terms and shingles lead to, found through postings, in kept order as always.
  std::vector<std::size_t> kept;
  // Beside each place, the weight its item gives the term.
  std::unordered_map<std::int64_t, std::vector<std::pair<std::size_t, double>>> placesOfTerm;
  // Lists, for each shingle, the places whose current item contains it. Like placesOfTerm, it must
  // change whenever the item in a place changes, or candidates would be scored against a text no
  // longer kept.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> placesOfShingle;
  // Texts without terms appear in no posting, so they are matched through this place alone. Every
  // later one lands on it, which leaves at most one such item in the result.
  std::optional<std::size_t> firstEmptyPlace;
  // Scratch totals indexed by place, shared by all candidates to avoid allocating anew. Both must
  // be all zero when a candidate starts.
  std::vector<double> dot;
  std::vector<std::int64_t> sharedShingles;
  // Adds or removes the postings of whatever item kept[place] names at that moment. Removal
  // expects the postings to exist, since erasing at the end iterator is undefined.
  const auto post = [&](std::size_t place, bool add) {
    const InternedDocument& document = documents[kept[place]];
    for (const auto& [term, weight] : document.terms) {
      auto& places = placesOfTerm[term];
      if (add) {
        places.emplace_back(place, weight);
      } else {
        places.erase(std::find_if(places.begin(), places.end(),
                                  [&](const auto& entry) { return entry.first == place; }));
      }
    }
    for (const std::int64_t shingle : document.shingles) {
      auto& places = placesOfShingle[shingle];
      if (add) {
        places.push_back(place);
      } else {
        places.erase(std::find(places.begin(), places.end(), place));
      }
    }
  };
  for (std::size_t candidate = 0; candidate < items.size(); ++candidate) {
    const InternedDocument& document = documents[candidate];
    std::optional<std::size_t> match;
    if (document.terms.empty()) {
      match = firstEmptyPlace;
    } else {
      // Extends the totals with zeros for places opened since the last scored candidate. Older
      // entries are already zero from the reset at the end of this branch.
      dot.resize(kept.size(), 0.0);
      sharedShingles.resize(kept.size(), 0);
      for (const auto& [term, weight] : document.terms) {
        const auto found = placesOfTerm.find(term);
        if (found == placesOfTerm.end()) continue;
        for (const auto& [place, keptWeight] : found->second) {
          // After the loop each total is the full dot product with that place's item, because a
          // term missing on either side would add nothing.
          dot[place] += weight * keptWeight;
        }
      }
      for (const std::int64_t shingle : document.shingles) {
        const auto found = placesOfShingle.find(shingle);
        if (found == placesOfShingle.end()) continue;
        for (const std::size_t place : found->second) ++sharedShingles[place];
      }
      // Every place the postings reached has a positive dot product; they are tried in kept order.
      for (std::size_t place = 0; place < kept.size() && !match; ++place) {
        // Zero means no shared term, as every weight is positive. Such a place cannot share a
        // shingle either, so both measures would be 0.
        if (dot[place] == 0.0) continue;
        const InternedDocument& other = documents[kept[place]];
        const auto shared = static_cast<std::size_t>(sharedShingles[place]);
        // Intersection over union from counts alone: 5 and 4 shingles with 3 shared give 3 / (5 +
        // 4 - 3) = 0.5. The divisor is at least 1, because a text with terms has at least one
        // shingle.
        const double jaccard = static_cast<double>(shared) /
                               static_cast<double>(document.shingles.size() + other.shingles.size() - shared);
        const double cosine = dot[place] / std::max(document.norm * other.norm, kMinimumCosineDivisor);
        // Either measure is enough on its own. The first place that passes is taken, not the most
        // similar one, and setting match ends the loop.
        if (jaccard >= kDuplicateJaccardThreshold || cosine >= kDuplicateCosineThreshold) match = place;
      }
      // Clears the totals for the next candidate. Leftovers would add to its sums and make
      // unrelated texts look alike.
      std::fill(dot.begin(), dot.end(), 0.0);
      std::fill(sharedShingles.begin(), sharedShingles.end(), 0);
    }
    if (!match) {
      kept.push_back(candidate);
      if (document.terms.empty()) {
        if (!firstEmptyPlace) firstEmptyPlace = kept.size() - 1;
      } else {
        post(kept.size() - 1, true);
      }
    } else if (shouldPreferDuplicateCandidate(items[kept[*match]], items[candidate])) {
      // Two empty documents replace each other without postings.
      if (!document.terms.empty()) post(*match, false);
      // Must stand between the two post calls: the first needs the old item's terms to remove
      // them, the second the new item's to add them.
      kept[*match] = candidate;
      if (!document.terms.empty()) post(*match, true);
    }
  }
  MicroItems result;
  result.reserve(kept.size());
  // A replacement keeps the place of the item it ousted. For A, B and a starred duplicate of A,
  // the result is the starred one first, then B.
  for (const std::size_t place : kept) result.push_back(items[place]);
  return result;
}

SummaryService::MicroItems SummaryService::orderForSummary(const MicroItems& items,
                                                           const MicroItems& sourceOrder) {
  if (items.empty()) return {};
  std::set<std::int64_t> wanted;
  // Only the ids of items are used. The entries returned are copies from sourceOrder, so an id
  // absent there is left out.
  for (const MicroItem& item : items) wanted.insert(item.itemId);
  MicroItems ordered;
  // Two passes over sourceOrder, starred first, each keeping its order: 1, 2 starred, 3, 4 starred
  // comes out as 2, 4, 1, 3.
  for (const bool starred : {true, false}) {
    for (const MicroItem& item : sourceOrder) {
      if (item.isStarred == starred && wanted.contains(item.itemId)) ordered.push_back(item);
    }
  }
  return ordered;
}

std::vector<std::string> SummaryService::buildSectionContextBlocks(const MicroItems& microItems,
                                                                   const CitationMap& citationMap) {
  std::vector<std::string> blocks;
  for (const MicroItem& item : microItems) {
    const auto citation = citationMap.find(item.itemId);
    // Items without a citation, or with blank text, yield no block. Numbers come from the map and
    // are not closed up, so a skipped second item leaves [#1] followed by [#3].
    if (citation == citationMap.end()) continue;
    const std::string text = trimWhitespaceAndNewlines(item.text);
    if (text.empty()) continue;
    blocks.push_back("[#" + std::to_string(citation->second.index) + "] " + citation->second.title + "\n\n" +
                     text);
  }
  return blocks;
}

// Hashes the prefix and one id:seconds:star entry per item. A starred item 12 modified 90.7 s
// after 1970 adds "12:90:1". Order matters, so the same items sorted otherwise hash differently,
// while titles and summary texts play no part. Changing this format makes every stored digest
// miss.
std::string SummaryService::aggregateInputsHash(const MicroItems& selected) {
  std::string key(kAggregateInputsHashPrefix);
  for (std::size_t index = 0; index < selected.size(); ++index) {
    const MicroItem& item = selected[index];
    if (index > 0) key += ';';
    key += std::to_string(item.itemId) + ":" + std::to_string(wholeSecondsSince1970(item.modifiedAt)) + ":" +
           (item.isStarred ? "1" : "0");
  }
  return sha256Hex(key);
}

// Differs from aggregateInputsHash in having no prefix and no star, so starring an item leaves
// this hash as it was. An item without an id enters as 0. The order of the items counts here too.
std::string SummaryServiceDigests::tagInputsHash(const std::vector<Item>& items) {
  std::string key;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) key += ';';
    key += std::to_string(items[index].id.value_or(0)) + ":" +
           std::to_string(wholeSecondsSince1970(items[index].modifiedAt));
  }
  return SummaryService::sha256Hex(key);
}

SummaryService::MarkedContext SummaryServiceDigests::buildMarkedContext(const MicroItems& microItems) {
  MarkedContext marked;
  // Numbers items from 1 by position and uses the same number in the text and in the citation, so
  // a marker [#2] in a model's answer leads back to citations[1]. An item with empty text still
  // takes a number, which keeps the two aligned.
  for (std::size_t position = 0; position < microItems.size(); ++position) {
    const MicroItem& item = microItems[position];
    const auto index = static_cast<std::int64_t>(position + 1);
    if (position > 0) marked.context += SummaryService::kContextBlockSeparator;
    marked.context +=
        "[#" + std::to_string(index) + "] " + item.title + "\n\n" + replacingLineFeeds(item.text);
    marked.citations.push_back({index, item.itemId, item.title});
  }
  return marked;
}

// ---- Reads ------------------------------------------------------------------------------------------------

asio::awaitable<std::string> SummaryService::fallbackTitle(Item item) {
  // The item's own title wins, trimmed, and needs no database. Only a blank one costs a read,
  // where the source's adapter supplies a title, or displayName stands in when there is no
  // adapter.
  std::string title = trimWhitespaceAndNewlines(item.title);
  if (!title.empty()) co_return title;
  auto reading = read([item = std::move(item)](SourcesDatabase& database) {
    const SourceAdapter* adapter = database.sources().adapter(item);
    return adapter != nullptr ? adapter->fallbackTitle(item) : item.displayName;
  });
  co_return co_await std::move(reading);
}

// Fetches all summaries in one read, then resolves titles one at a time. Each input item ends up
// either in items or in missingCount, so the two always add up to the number of items passed in.
asio::awaitable<SummaryService::CollectedMicroItems> SummaryService::collectMicroItemsForAggregate(
    std::vector<Item> items, AILanguage lang) {
  std::vector<std::int64_t> ids;
  for (const Item& item : items) {
    if (item.id) ids.push_back(*item.id);
  }
  auto reading =
      read([ids = std::move(ids), langCode = std::string(rawValue(lang))](SourcesDatabase& database) {
        std::unordered_map<std::int64_t, std::string> summaries;
        for (const std::int64_t id : ids) {
          if (std::optional<KnowledgeStore::StoredSummary> row =
                  database.knowledge().getItemSummary(id, langCode)) {
            summaries.emplace(id, std::move(row->summary));
          }
        }
        return summaries;
      });
  const std::unordered_map<std::int64_t, std::string> summaries = co_await std::move(reading);

  CollectedMicroItems collected;
  for (Item& item : items) {
    // An item without an id is treated like one without a summary. Past the check below, a summary
    // was found, so the id is known to have a value.
    const auto summary = item.id ? summaries.find(*item.id) : summaries.end();
    std::string text =
        summary != summaries.end() ? trimWhitespaceAndNewlines(summary->second) : std::string();
    if (summary == summaries.end() || isMicroSummaryFailurePlaceholder(text)) {
      ++collected.missingCount;
      continue;
    }
    // These fields are copied out first because the item itself is moved into fallbackTitle just
    // below.
    const std::int64_t itemId = *item.id;
    const Date modifiedAt = item.modifiedAt;
    const bool isStarred = item.isStarred;
    auto titling = fallbackTitle(std::move(item));
    std::string title = co_await std::move(titling);
    collected.items.push_back({itemId, std::move(title), std::move(text), modifiedAt, isStarred});
  }
  co_return collected;
}

asio::awaitable<SummaryService::CollectedMicroItems> SummaryService::collectExistingSummaries(
    std::vector<Item> items, AILanguage lang) {
  // The same items as collectMicroItemsForAggregate, with every title resolved first.
  std::vector<std::string> titles;
  titles.reserve(items.size());
  for (const Item& item : items) {
    auto titling = fallbackTitle(item);
    titles.push_back(co_await std::move(titling));
  }
  // Writing the titles back spares the collection a second lookup: fallbackTitle returns a title
  // that is not blank at once.
  for (std::size_t index = 0; index < items.size(); ++index) items[index].title = titles[index];
  auto collecting = collectMicroItemsForAggregate(std::move(items), lang);
  co_return co_await std::move(collecting);
}

// Each stage feeds the next: collect, remove near-duplicates, order. The plan keeps the result of
// every stage, so callers can compare their sizes.
asio::awaitable<SummaryService::AggregateSelectionPlan> SummaryService::buildAggregateSelectionPlan(
    std::vector<Item> items, AILanguage lang) {
  auto collecting = collectMicroItemsForAggregate(std::move(items), lang);
  CollectedMicroItems collected = co_await std::move(collecting);
  AggregateSelectionPlan plan;
  plan.eligible = std::move(collected.items);
  plan.missingCount = collected.missingCount;
  plan.deduped = dedupeMicroItems(plan.eligible);
  // With the same list as both arguments nothing is filtered out; the call only moves starred
  // items to the front. Selected and deduped thus have equal sizes here.
  plan.selected = orderForSummary(plan.deduped, plan.deduped);
  // Splits without reordering, so starred followed by nonStarred is again selected.
  for (const MicroItem& item : plan.selected)
    (item.isStarred ? plan.starred : plan.nonStarred).push_back(item);
  co_return plan;
}

asio::awaitable<SummaryService::CitationData> SummaryService::buildCitationData(MicroItems microItems,
                                                                                std::vector<Item> items) {
  // Holds pointers into the items parameter, which lives in the coroutine frame. That vector must
  // not grow or give up its elements while the loop runs, so fallbackTitle is given a copy.
  std::unordered_map<std::int64_t, const Item*> byId;
  for (const Item& item : items) {
    if (item.id) byId.emplace(*item.id, &item);
  }
  CitationData data;
  for (std::size_t position = 0; position < microItems.size(); ++position) {
    const MicroItem& micro = microItems[position];
    std::string title = micro.title;
    // A title resolved from the full item takes precedence. The micro item's own title remains
    // when no item with that id was passed.
    if (const auto found = byId.find(micro.itemId); found != byId.end()) {
      auto titling = fallbackTitle(*found->second);
      title = co_await std::move(titling);
    }
    const auto index = static_cast<std::int64_t>(position + 1);
    // The list copies the title before the next line moves it, so the two must stay in this order.
    // If an id occurs twice, the list has both entries and the map holds the later number.
    data.list.push_back({index, micro.itemId, title});
    data.map[micro.itemId] = CitationTarget{index, std::move(title)};
  }
  co_return data;
}

asio::awaitable<std::string> SummaryService::buildContext(std::vector<Item> items, std::size_t limit) {
  std::string context;
  // A limit above the item count takes all items, and a limit of 0 gives an empty context.
  const std::size_t count = std::min(limit, items.size());
  for (std::size_t index = 0; index < count; ++index) {
    Item& item = items[index];
    std::string title = item.title;
    // Whitespace alone counts as no title, yet a title with real text goes in untrimmed.
    if (trimmedView(title).empty()) {
      auto titling = fallbackTitle(item);
      title = co_await std::move(titling);
    }
    if (index > 0) context += '\n';
    // Cuts the content first and then flattens its line feeds, so each item's content stays on the
    // one line that starts with its dash.
    context += "- " + title + ": " +
               replacingLineFeeds(
                   characterPrefix(item.content, static_cast<std::int64_t>(kContextContentCharacters)));
  }
  co_return context;
}

// ---- Model-free digest -------------------------------------------------------------------------------

std::string SummaryService::deterministicFallbackSummary(const MicroItems& microItems) const {
  if (microItems.empty()) return {};
  // The service's own locale and zone win; the system's are used only where those are empty.
  const std::string localeId = localeId_.empty() ? currentLocaleId() : localeId_;
  const std::string zoneId = timeZoneId_.empty() ? currentTimeZoneId() : timeZoneId_;
  // ICU hands over ownership of the formatter and may return null. In that case the digest still
  // lists every title, with nothing after "updated at:".
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kShort, icu::DateFormat::kShort, icu::Locale(localeId.c_str())));
  // adoptTimeZone takes ownership of the new zone, so it must not be deleted here. ICU answers an
  // unknown zone id with a GMT-based zone rather than null.
  if (format) format->adoptTimeZone(icu::TimeZone::createTimeZone(toUnicode(zoneId)));
  std::string digest;
  const std::size_t count = std::min(kDeterministicFallbackItemLimit, microItems.size());
  for (std::size_t index = 0; index < count; ++index) {
    const MicroItem& item = microItems[index];
    std::string when;
    if (format) {
      // ICU's UDate counts milliseconds since 1970 as a double, hence this unit and the cast
      // below.
      const auto milliseconds =
          std::chrono::duration_cast<std::chrono::milliseconds>(item.modifiedAt.time_since_epoch()).count();
      icu::UnicodeString rendered;
      format->format(static_cast<UDate>(milliseconds), rendered);
      when = toUtf8(rendered);
    }
    if (index > 0) digest += '\n';
    digest += "- **" + item.title + "**\n  - updated at: " + when;
  }
  return digest;
}

SummaryService::FallbackDigest SummaryService::fallbackSummary(const MicroItems& microItems) const {
  // No items means a default FallbackDigest, not an empty text carrying the fallback confidence.
  // Otherwise the confidence is a fixed constant, whatever the number of items, because no model
  // judged the text.
  if (microItems.empty()) return {};
  return {deterministicFallbackSummary(microItems), kFallbackConfidence};
}

}  // namespace quorvel
