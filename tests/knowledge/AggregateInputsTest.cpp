// The inputs of a digest: micro items read from a library file in two languages, the selection
// plan with its missing count, de-duplication and starred-first order, citation data, context
// blocks, the plain item context, the inputs hash and the model-free digest; and the text
// similarity measures de-duplication rests on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/AggregateSummaryWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Micro = SummaryService::MicroItem;
using Micros = SummaryService::MicroItems;

// Whole seconds and hours can be passed too, since chrono converts them to milliseconds without
// loss.
SummaryService::Date at(std::chrono::milliseconds sinceEpoch) { return SummaryService::Date(sinceEpoch); }

// The date moves on by a second with the id, so two items made here with different ids differ in
// date as well. An empty title stands for "Item " and the id.
Micro micro(std::int64_t id, std::string text, bool starred = false, std::string title = "") {
  return Micro{id, title.empty() ? "Item " + std::to_string(id) : std::move(title), std::move(text),
               at(std::chrono::seconds(1'714'723'200 + id)), starred};
}

// The order is kept, so comparing the ids checks the order of the items along with their
// membership.
std::vector<std::int64_t> ids(const Micros& items) {
  std::vector<std::int64_t> result;
  for (const Micro& item : items) result.push_back(item.itemId);
  return result;
}

TEST(AggregateInputsHash, KeysMembershipOrderWholeSecondsAndStarringOnly) {
  // The 900 ms of the first date must not reach the hash: it enters as 1714723200.
  Micros items = {{42, "T", "text", at(1'714'723'200'900ms), true},
                  {7, "U", "other", at(1'714'726'800'000ms), false}};
  // The hashed text is a fixed prefix, then id, seconds and 1 or 0 for the star, with ";" between
  // items.
  EXPECT_EQ(SummaryService::aggregateInputsHash(items),
            SummaryService::sha256Hex(
                "aggregatePipeline=v3-two-call-windowed-coverage|42:1714723200:1;7:1714726800:0"));
  // The written-out digest also pins sha256Hex, which stands on both sides of the comparison above
  // and would go unnoticed there if it changed.
  EXPECT_EQ(SummaryService::aggregateInputsHash(items),
            "3f98d384c31acf9f6386fa3a78060e2ce60630c1dd75b825c3648d966ecd4694");
  EXPECT_EQ(SummaryService::aggregateInputsHash({}),
            "408b4ecd24eb4c6f755166706b40754c45ce7b8fc4c71f33f86fcc1107d54959");

  Micros changed = items;
  // Neither text nor title is part of the hashed entries, so a rewritten summary or a renamed item
  // leaves the hash as it was.
  changed[0].text = "a new summary";
  changed[1].title = "a new title";
  EXPECT_EQ(SummaryService::aggregateInputsHash(changed), SummaryService::aggregateInputsHash(items));
  // The same two items the other way round hash differently, so callers must keep to one order.
  EXPECT_NE(SummaryService::aggregateInputsHash({items[1], items[0]}),
            SummaryService::aggregateInputsHash(items));
  changed[1].isStarred = true;
  EXPECT_NE(SummaryService::aggregateInputsHash(changed), SummaryService::aggregateInputsHash(items));
  changed = items;
  changed[1].modifiedAt += 1s;
  EXPECT_NE(SummaryService::aggregateInputsHash(changed), SummaryService::aggregateInputsHash(items));

  // Before 1970 the fraction is cut toward zero.
  EXPECT_EQ(SummaryService::aggregateInputsHash({{1, "T", "", at(-1500ms), false}}),
            SummaryService::sha256Hex("aggregatePipeline=v3-two-call-windowed-coverage|1:-1:0"));
}

TEST(AggregateSelection, NearDuplicatesGoUnlessAStarredOneFollowsAPlainOne) {
  // The added "!" changes no token. A leading "Report:" adds one shingle and leaves the rest
  // shared, so the overlap stays above the 0.8 at which two texts count as duplicates.
  const std::string report = "the quarterly budget review meeting approved new funding for the research team";
  const std::string garden = "gardening tips for growing tomatoes on small city balconies in summer";
  // Two texts without any token of two characters are duplicates of each other.
  EXPECT_EQ(ids(SummaryService::dedupeMicroItems({micro(1, ""), micro(2, "a b !")})),
            (std::vector<std::int64_t>{1}));
  // The starred copy takes the plain one's place; a plain copy after a starred one, or any copy of
  // the same starring, is dropped.
  EXPECT_EQ(
      ids(SummaryService::dedupeMicroItems(
          {micro(1, report), micro(2, garden), micro(3, report + "!", true), micro(4, "Report: " + report)})),
      (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(
      ids(SummaryService::dedupeMicroItems({micro(1, report, true), micro(2, report), micro(3, garden)})),
      (std::vector<std::int64_t>{1, 3}));
  // Few shared shingles but the same words: the cosine finds it.
  EXPECT_EQ(ids(SummaryService::dedupeMicroItems(
                {micro(1, "alpha beta gamma delta epsilon"), micro(2, "epsilon delta gamma beta alpha")})),
            (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(SummaryService::dedupeMicroItems({}).empty());

  // The second argument gives the order, the first says which items take part. From 4, 1, 2 the
  // starred ones come first in that order (2, 4), then the plain 1; item 3 was not handed in and
  // does not appear.
  const Micros order = {micro(1, "a"), micro(2, "b", true), micro(3, "c"), micro(4, "d", true)};
  EXPECT_EQ(ids(SummaryService::orderForSummary({order[3], order[0], order[1]}, order)),
            (std::vector<std::int64_t>{2, 4, 1}));
  EXPECT_TRUE(SummaryService::orderForSummary({}, order).empty());
}

// The removal as the rule reads, over the public measures: each candidate against the kept items
// in kept order, shingles first, then the cosine under the model of all texts.
Micros referenceDedupe(const Micros& items) {
  std::vector<std::string> texts;
  for (const Micro& item : items) texts.push_back(item.text);
  // The model is built over the texts of all items, those dropped later included, so the weights
  // do not shift as items are removed.
  const SummaryService::TFIDFModel model = SummaryService::buildTFIDF(texts);
  // Positions in items rather than copies: replacing one keeps its slot, which is how a starred
  // copy inherits the place of the plain one it displaces.
  std::vector<std::size_t> kept;
  for (std::size_t candidate = 0; candidate < items.size(); ++candidate) {
    const auto shingles = SummaryService::shingles(items[candidate].text, 3);
    bool matched = false;
    // Taken by reference, so that the assignment to place below changes kept itself.
    for (std::size_t& place : kept) {
      // Either measure is enough. The cosine catches texts with the same words in another order,
      // which share few shingles.
      const bool duplicate =
          SummaryService::jaccard(shingles, SummaryService::shingles(items[place].text, 3)) >= 0.8 ||
          SummaryService::cosine(model.vectors[candidate], model.vectors[place], model.idf) >= 0.9;
      if (!duplicate) continue;
      // Whether the candidate takes the place or is dropped, it counts as matched and is not added
      // again.
      if (SummaryService::shouldPreferDuplicateCandidate(items[place], items[candidate])) place = candidate;
      matched = true;
      // The first match in kept order decides. Later kept items are not compared with this
      // candidate, even when it has just replaced an earlier one, so another order of comparison
      // could give another result.
      break;
    }
    if (!matched) kept.push_back(candidate);
  }
  Micros result;
  for (const std::size_t place : kept) result.push_back(items[place]);
  return result;
}

TEST(AggregateSelection, RemovalAgreesWithTheRuleOverManyNearDuplicates) {
  // The accented word, the two-character tokens and the number put the tokenizer's own rules to
  // work as well.
  const std::vector<std::string> words = {
      "budget", "review", "team", "garden", "tomato",   "hiking", "trip", "autumn", "notes",     "plan",
      "report", "city",   "the",  "of",     "mountain", "river",  "x1",   "2024",   "caf\u00e9", "bar"};
  // The fixed seed gives the same 300 items on each run, so a disagreement can be reproduced.
  std::uint64_t state = 7;
  // Gives a number from 0 to bound - 1, taken from the upper bits of the state. bound must not be
  // 0, as it is a divisor.
  const auto next = [&state](std::size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  Micros items;
  for (std::int64_t id = 1; id <= 300; ++id) {
    std::string text;
    if (id % 5 == 0 && !items.empty()) {
      // A copy of an earlier text with a word changed, added or left out.
      text = items[next(items.size())].text;
      const std::size_t cut = text.find(' ');
      // The two draws are independent, so a copy may lose its first word, gain one at the end,
      // both or neither. An unchanged copy is a sure duplicate; a changed one may fall on either
      // side of the thresholds.
      if (next(3) == 0 && cut != std::string::npos) text = text.substr(cut + 1);
      if (next(3) == 1) text += " " + words[next(words.size())];
    } else if (id % 17 == 0) {
      // Neither text has a token of two characters, so these items are duplicates of each other
      // however far apart they stand.
      text = next(2) == 0 ? "" : "a ! b";
    } else {
      const std::size_t length = 1 + next(12);
      for (std::size_t w = 0; w < length; ++w) text += (w > 0 ? " " : "") + words[next(words.size())];
    }
    // About one item in three is starred, so that both outcomes of a match occur: replacement and
    // removal.
    items.push_back(micro(id, text, next(3) == 0));
  }
  const Micros expected = referenceDedupe(items);
  EXPECT_EQ(SummaryService::dedupeMicroItems(items), expected);
  // Agreement would prove little if nothing had been removed or nearly everything had. These two
  // bounds rule that out.
  EXPECT_LT(expected.size(), items.size());
  EXPECT_GT(expected.size(), 20u);
}

TEST(AggregateSelection, ContextBlocksNeedACitationAndAText) {
  const SummaryService::CitationMap citations = {{1, {2, "First"}}, {3, {1, "Third"}}};
  // The number and title come from the citation, not from the micro item, which is titled "Item
  // 1". The text is trimmed. Item 2 has no citation and item 3 a blank text, so neither gets a
  // block.
  EXPECT_EQ(SummaryService::buildSectionContextBlocks(
                {micro(1, "  one text \n"), micro(2, "two"), micro(3, " \n")}, citations),
            (std::vector<std::string>{"[#2] First\n\none text"}));
}

TEST(TextSimilarity, TokensShinglesAndJaccard) {
  // Letters are lowered, the accent is taken off, and the hyphen, comma and exclamation mark
  // separate tokens.
  EXPECT_EQ(SummaryService::tokenize("Café-Bar, 2024!"), (std::vector<std::string>{"cafe", "bar", "2024"}));
  // The typographic apostrophe separates too; the "t" it leaves has one character and is dropped.
  EXPECT_EQ(SummaryService::tokenize("don\u2019t"), (std::vector<std::string>{"don"}));
  // Four tokens give two overlapping windows of three.
  EXPECT_EQ(SummaryService::shingles("alpha beta gamma delta", 3),
            (std::set<std::string>{"alpha beta gamma", "beta gamma delta"}));
  EXPECT_EQ(SummaryService::shingles("alpha beta gamma", 3), (std::set<std::string>{"alpha beta gamma"}));
  // With fewer tokens than the window is wide, the tokens themselves are the set.
  EXPECT_EQ(SummaryService::shingles("Alpha, beta", 3), (std::set<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(SummaryService::shingles("a b c !", 3).empty());
  // Two empty sets count as equal, not as a division of 0 by 0. This is why texts without tokens
  // are duplicates of each other.
  EXPECT_DOUBLE_EQ(SummaryService::jaccard({}, {}), 1.0);
  // The shorter text yields {"alpha", "beta"}, the longer one the single shingle "alpha beta
  // gamma", so nothing is shared although the words overlap.
  EXPECT_DOUBLE_EQ(SummaryService::jaccard(SummaryService::shingles("alpha beta", 3),
                                           SummaryService::shingles("alpha beta gamma", 3)),
                   0.0);
  // Two shared members out of four distinct ones: 2 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(SummaryService::jaccard({"a", "b", "c"}, {"b", "c", "d"}), 0.5);
}

TEST(TextSimilarity, IdfCountsEachDocumentOnceAndTheCosineWeighsSharedTerms) {
  const auto four = SummaryService::buildTFIDF({"go go go", "go on", "go up", "go by"});
  // The values here fit ln(N / (1 + n)) + 1 for a term found in n of N texts. "go" is in 4 of 4:
  // ln(4 / 5) + 1 = 0.777. Counting its three uses in the first text separately would make n 6 and
  // lower the weight.
  EXPECT_NEAR(four.idf.at("go"), std::log(0.8) + 1, 1e-12);
  EXPECT_NEAR(four.idf.at("go"), 0.777, 1e-3);
  EXPECT_EQ(four.vectors[0].counts, (std::unordered_map<std::string, std::int64_t>{{"go", 3}}));
  // "go" is the one term of this text, so the norm is its count times its weight: 3 * 0.777, about
  // 2.33.
  EXPECT_NEAR(four.vectors[0].norm, 3 * four.idf.at("go"), 1e-12);

  std::vector<std::string> ten(10, "");
  ten[0] = "unique";
  const auto spread = SummaryService::buildTFIDF(ten);
  // One text of ten holds the term: ln(10 / 2) + 1 = 2.609.
  EXPECT_NEAR(spread.idf.at("unique"), 2.609, 1e-3);
  // A text without tokens has a small norm, about 0.00003, instead of zero, which keeps a cosine
  // with it defined.
  EXPECT_NEAR(spread.vectors[1].norm, std::sqrt(1e-9), 1e-15);
  EXPECT_DOUBLE_EQ(SummaryService::cosine(spread.vectors[0], spread.vectors[1], spread.idf), 0.0);
  // A term of a lone text still has a positive weight: ln(1 / 2) + 1 = 0.307.
  EXPECT_NEAR(SummaryService::buildTFIDF({"single"}).idf.at("single"), 0.307, 1e-3);

  const auto pair = SummaryService::buildTFIDF({"Alpha beta", "alpha BETA", "gamma delta"});
  // Both texts reduce to the same tokens. alpha and beta are in 2 of 3 texts and weigh ln(3 / 3) +
  // 1 = 1, so the product is 2 and the norms are sqrt(2) each: 2 / 2 = 1.
  EXPECT_NEAR(SummaryService::cosine(pair.vectors[0], pair.vectors[1], pair.idf), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(SummaryService::cosine(pair.vectors[0], pair.vectors[2], pair.idf), 0.0);
}

// Items 20 to 24 of the folder source: A, B (starred) and C with English micro summaries, one
// summarised only in German and one holding the failure placeholder; item 25 has a blank title,
// item 26 a blank title and a source without adapter.
class AggregateInputsTest : public testing_support::AggregateSummaryWorld {
 protected:
  AggregateInputsTest() {
    // Source 9 goes in before item 26, which refers to it. Item 26 has an empty title but a
    // display name, which makes the fallback visible.
    exec(
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES(9, 'unknown', 'ns-unknown', 'A', "
        "1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, is_starred, "
        "metadata_json) VALUES"
        "  (20, 1, 'a', 'a', 'A', 'a', 1714723200, 0, NULL),"
        "  (21, 1, 'b', 'b', 'B', 'b', 1714723200, 1, NULL),"
        "  (22, 1, 'c', 'c', 'C', 'c', 1714723200, 0, NULL),"
        "  (23, 1, 'd', 'd', 'D', 'd', 1714723200, 0, NULL),"
        "  (24, 1, 'e', 'e', 'E', 'e', 1714723200, 0, NULL),"
        "  (25, 1, 'f', 'f', '  ', 'f', 1714723200, 0, '{\"filepath\":\"/notes/file.md\"}'),"
        "  (26, 9, 'g', 'Shown name', '', 'g', 1714723200, 0, NULL);");
    db.onWriteQueue([&] {
      KnowledgeStore& knowledge = db->knowledge();
      knowledge.upsertItemSummary(20, "en", "h", "  Quarterly budget review approved research funding. ",
                                  0.8);
      knowledge.upsertItemSummary(21, "en", "h", "Gardening tips for tomatoes on small balconies.", 0.8);
      knowledge.upsertItemSummary(22, "en", "h", "Notes from an autumn hiking trip in the mountains.", 0.8);
      // Summaries are kept by item and language: C ends up with one in each, and the second does
      // not replace the first.
      knowledge.upsertItemSummary(22, "de", "h", "Notizen einer Herbstwanderung.", 0.8);
      knowledge.upsertItemSummary(23, "de", "h", "Nur auf Deutsch.", 0.8);
      // The placeholder is written with capitals, a line break and extra spaces, and must still be
      // recognised as a failure, so that item 24 counts as missing.
      knowledge.upsertItemSummary(24, "en", "h", "  ERROR: unable to\ncreate   summary!", std::nullopt);
      knowledge.upsertItemSummary(25, "en", "h", "A file with a blank title.", 0.8);
      knowledge.upsertItemSummary(26, "en", "h", "An item whose source has no adapter.", 0.8);
    });
  }

  // Builds the item in memory with its own title, content and date; what the rows in the library
  // hold is not copied. Without an id the date falls back to the base second.
  static Item item(std::optional<std::int64_t> id, std::string title, bool starred = false,
                   std::int64_t sourceId = 1) {
    Item made;
    made.id = id;
    made.sourceId = sourceId;
    made.title = std::move(title);
    made.displayName = "Shown name";
    made.content = "content";
    made.isStarred = starred;
    made.modifiedAt = at(std::chrono::seconds(1'714'723'200 + id.value_or(0)));
    return made;
  }
  // Of these six, three have no usable English summary: the one without id, D with a German one
  // and E with the placeholder.
  std::vector<Item> scope() {
    return {item(std::nullopt, "No id"),
            item(20, " A "),
            item(21, "B", true),
            item(22, "C"),
            item(23, "D"),
            item(24, "E")};
  }
};

TEST_F(AggregateInputsTest, ThePlanCountsTheMissingAndCitesStarredItemsFirst) {
  const SummaryService::AggregateSelectionPlan plan =
      value(summaries->buildAggregateSelectionPlan(scope(), AILanguage::en));
  EXPECT_EQ(plan.missingCount, 3);
  EXPECT_EQ(ids(plan.eligible), (std::vector<std::int64_t>{20, 21, 22}));
  // The given title " A " and the stored summary with spaces at both ends are trimmed on the way
  // in.
  EXPECT_EQ(plan.eligible[0].title, "A");
  EXPECT_EQ(plan.eligible[0].text, "Quarterly budget review approved research funding.");
  EXPECT_EQ(ids(plan.deduped), (std::vector<std::int64_t>{20, 21, 22}));
  // Eligible and de-duplicated items keep the order of the scope; the selection moves the starred
  // 21 to the front, and the citation numbers follow from that.
  EXPECT_EQ(ids(plan.selected), (std::vector<std::int64_t>{21, 20, 22}));
  EXPECT_EQ(ids(plan.starred), (std::vector<std::int64_t>{21}));
  EXPECT_EQ(ids(plan.nonStarred), (std::vector<std::int64_t>{20, 22}));

  // The same reading through the tag digest's collection.
  const SummaryService::CollectedMicroItems existing =
      value(summaries->collectExistingSummaries(scope(), AILanguage::en));
  EXPECT_EQ(existing.items, plan.eligible);
  EXPECT_EQ(existing.missingCount, 3);
  // In German only C and D have summaries.
  const auto german = value(summaries->collectMicroItemsForAggregate(scope(), AILanguage::de));
  EXPECT_EQ(ids(german.items), (std::vector<std::int64_t>{22, 23}));
  // The item without id, A, B and E have nothing in German, which makes four of six.
  EXPECT_EQ(german.missingCount, 4);

  // A micro item whose item is not given keeps its own title.
  Micros cited = plan.selected;
  cited.push_back(micro(99, "elsewhere", false, "Own title"));
  const SummaryService::CitationData citations = value(summaries->buildCitationData(cited, scope()));
  ASSERT_EQ(citations.list.size(), 4u);
  // Numbers count the places in the list handed over, so the starred item 21 becomes citation 1.
  EXPECT_EQ(citations.list[0], (SummaryService::CitationEntry{1, 21, "B"}));
  EXPECT_EQ(citations.list[1], (SummaryService::CitationEntry{2, 20, "A"}));
  EXPECT_EQ(citations.list[2], (SummaryService::CitationEntry{3, 22, "C"}));
  EXPECT_EQ(citations.list[3], (SummaryService::CitationEntry{4, 99, "Own title"}));
  // The map gives the same number and title as the list, looked up by item id.
  EXPECT_EQ(citations.map.at(20), (SummaryService::CitationTarget{2, "A"}));

  const auto empty = value(summaries->buildAggregateSelectionPlan({}, AILanguage::en));
  // An empty scope gives a plan equal to a default-made one, with no items and nothing missing.
  EXPECT_EQ(empty, SummaryService::AggregateSelectionPlan{});
  EXPECT_TRUE(value(summaries->buildCitationData({}, {})).list.empty());
}

TEST_F(AggregateInputsTest, ABlankTitleComesFromTheAdapterElseTheDisplayName) {
  Item file = item(25, " ");
  // With the path in its metadata the item takes the file's name, without the folder. The next
  // check leaves the metadata out and gets the display name, although row 25 holds a path: the
  // item passed in decides, not its row.
  file.metadata = nlohmann::json{{"filepath", "/notes/file.md"}};
  EXPECT_EQ(value(summaries->fallbackTitle(file)), "file.md");
  EXPECT_EQ(value(summaries->fallbackTitle(item(25, " "))), "Shown name");
  // Source 9 has no adapter to ask, so the display name is used at once.
  EXPECT_EQ(value(summaries->fallbackTitle(item(26, "", false, 9))), "Shown name");
  EXPECT_EQ(value(summaries->fallbackTitle(item(20, "\n Kept \t"))), "Kept");
  // Collecting the micro items goes by the same fallback, so a digest does not show a blank title.
  const auto collected =
      value(summaries->collectMicroItemsForAggregate({file, item(26, "", false, 9)}, AILanguage::en));
  ASSERT_EQ(collected.items.size(), 2u);
  EXPECT_EQ(collected.items[0].title, "file.md");
  EXPECT_EQ(collected.items[1].title, "Shown name");
}

TEST_F(AggregateInputsTest, ThePlainContextKeepsTheStoredTitleAndFlattensTheContent) {
  Item spaced = item(20, " A ");
  // The flattened content is 18 characters of words and 200 of "x". 18 + 162 = 180 are kept, and
  // the cut adds no ellipsis.
  spaced.content = "line one\nline two\n" + std::string(200, 'x');
  Item blank = item(26, " ", false, 9);
  blank.content = "short";
  // The limit of 2 leaves item 21 out. " A " keeps its spaces here, unlike in the micro items,
  // while the blank title gives way to the display name.
  const std::string context = value(summaries->buildContext({spaced, blank, item(21, "B")}, 2));
  EXPECT_EQ(context, "-  A : line one line two " + std::string(162, 'x') + "\n- Shown name: short");
  EXPECT_EQ(value(summaries->buildContext({}, 40)), "");
}

TEST_F(AggregateInputsTest, TheModelFreeDigestListsSixItemsWithTheirShortDateAndTime) {
  Micros seven;
  for (std::int64_t id = 1; id <= 7; ++id) {
    // The dates lie one hour apart, so each entry has a time of its own, and a seventh item goes
    // beyond the limit of six.
    seven.push_back(
        {id, "Title " + std::to_string(id), "text", at(1'714'723'200'000ms + std::chrono::hours(id)), false});
  }
  const std::string digest = summaries->deterministicFallbackSummary(seven);
  // The inner find reaches the first line end and the outer one the second, so the two lines of
  // the first entry are compared. The base time is 08:00 UTC; one hour later is 09:00 UTC, shown
  // as 11:00, two hours ahead of UTC.
  EXPECT_EQ(digest.substr(0, digest.find('\n', digest.find('\n') + 1)),
            "- **Title 1**\n  - updated at: 03.05.24, 11:00");
  std::size_t entries = 0;
  for (std::size_t at = digest.find("- **"); at != std::string::npos; at = digest.find("- **", at + 1))
    ++entries;
  EXPECT_EQ(entries, 6u);
  EXPECT_EQ(digest.find("Title 7"), std::string::npos);
  // The sixth item is at 14:00 UTC, which shows as 16:00; no line end follows it.
  EXPECT_EQ(digest.substr(digest.rfind('\n') + 1), "  - updated at: 03.05.24, 16:00");

  // The fallback wraps the same text with the fixed value 0.4; without items it equals a
  // default-made digest.
  EXPECT_EQ(summaries->fallbackSummary(seven), (SummaryService::FallbackDigest{digest, 0.4}));
  EXPECT_EQ(summaries->fallbackSummary({}), SummaryService::FallbackDigest{});
  EXPECT_EQ(summaries->deterministicFallbackSummary({}), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
