#include "search/FuzzyTitleSearch.h"

#include "core/diagnostics/LogManager.h"
#include "core/text/CharacterIterator.h"
#include "core/text/IcuText.h"
#include "database/ItemReadRecords.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"

#include <sqlite3.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kPrepareFailedMessage = "Failed preparing fuzzy title query: ";

// The candidate statement, split around its source-id placeholders. The trigram match drives it (a
// CROSS JOIN keeps that order) and each candidate reaches its item by row id (NOT INDEXED leaves no
// other way in): with the statistics of a smaller library SQLite would rather walk every item of
// the sources and test each against the match.
constexpr std::string_view kCandidateSqlHead =
    "    SELECT i.id,\n"
    "           i.display_name AS filepath,\n"
    "           COALESCE(i.title, '') AS title,\n"
    "           COALESCE(i.title_model, '') AS ai_title,\n"
    "           i.modified_at,\n"
    "           i.word_count,\n"
    "           i.source_id,\n"
    "           bm25(title_fuzzy_index) AS rank\n"
    "    FROM title_fuzzy_index\n"
    "    CROSS JOIN items i NOT INDEXED ON i.id = title_fuzzy_index.rowid\n"
    "    WHERE i.source_id IN (";
constexpr std::string_view kCandidateSqlTail =
    ")\n"
    "      AND (i.deleted IS NULL OR i.deleted = 0)\n"
    "      AND title_fuzzy_index MATCH ?\n"
    "    ORDER BY rank ASC, i.modified_at DESC\n"
    "    LIMIT ?";

// A text as its user-perceived characters, each in NFC, so that equal entries are canonically
// equivalent characters.
using Characters = std::vector<std::string>;

// Canonical composition; the text unchanged when ICU's data is missing.
icu::UnicodeString toNFC(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return text;
  icu::UnicodeString normalized = nfc->normalize(text, status);
  return U_SUCCESS(status) ? normalized : text;
}

// The [start, end) offsets in UTF-16 units of each character of the text.
std::vector<std::pair<std::int32_t, std::int32_t>> characterRanges(const icu::UnicodeString& text) {
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  if (text.isEmpty()) return ranges;
  if (icu::BreakIterator* iterator = threadCharacterIterator()) {
    iterator->setText(text);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
      ranges.emplace_back(start, end);
      start = end;
    }
    return ranges;
  }
  // Without ICU's break data, code points stand in for characters.
  for (std::int32_t start = 0; start < text.length();) {
    const std::int32_t end = text.moveIndex32(start, 1);
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

Characters charactersOfNFC(const icu::UnicodeString& nfcText) {
  Characters characters;
  for (const auto& [start, end] : characterRanges(nfcText)) {
    characters.push_back(toUtf8(icu::UnicodeString(nfcText, start, end - start)));
  }
  return characters;
}

Characters charactersOf(std::string_view text) { return charactersOfNFC(toNFC(toUnicode(text))); }

// A character belongs to a token when its first code point is alphabetic or has a numeric type.
bool isLetterOrNumber(UChar32 codePoint) {
  return u_hasBinaryProperty(codePoint, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(codePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::int64_t distanceOf(const Characters& a, const Characters& b) {
  if (a.empty()) return static_cast<std::int64_t>(b.size());
  if (b.empty()) return static_cast<std::int64_t>(a.size());
  std::vector<std::int64_t> previous(b.size() + 1);
  std::vector<std::int64_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 0; i < a.size(); ++i) {
    current[0] = static_cast<std::int64_t>(i + 1);
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::int64_t substitution = previous[j] + (a[i] == b[j] ? 0 : 1);
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

double similarityOf(const Characters& a, const Characters& b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const double longer = static_cast<double>(std::max(a.size(), b.size()));
  const double similarity = 1.0 - static_cast<double>(distanceOf(a, b)) / longer;
  return std::clamp(similarity, 0.0, 1.0);
}

// Whether needle occurs in haystack as a run of whole characters.
bool containsCharacters(const Characters& haystack, const Characters& needle) {
  if (needle.empty()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The query side of scoring, split into characters once per search instead of once per candidate.
struct PreparedQuery {
  std::vector<Characters> tokens;
  Characters whole;
};

PreparedQuery prepareQuery(const std::vector<std::string>& queryTokens, std::string_view queryNormalized) {
  PreparedQuery prepared;
  for (const std::string& token : queryTokens) prepared.tokens.push_back(charactersOf(token));
  prepared.whole = charactersOf(queryNormalized);
  return prepared;
}

double scoreCandidate(const PreparedQuery& query, std::string_view candidateText) {
  const std::string normalized = fuzzy::normalizeFuzzyText(candidateText);
  if (normalized.empty()) return 0.0;
  const std::vector<std::string> tokens = fuzzy::fuzzyTokens(normalized);
  if (tokens.empty()) return 0.0;
  std::vector<Characters> candidateTokens;
  candidateTokens.reserve(tokens.size());
  for (const std::string& token : tokens) candidateTokens.push_back(charactersOf(token));

  double tokenSum = 0.0;
  for (const Characters& queryToken : query.tokens) {
    double best = 0.0;
    for (const Characters& candidateToken : candidateTokens) {
      best = std::max(best, similarityOf(queryToken, candidateToken));
      if (best >= 1.0) break;
    }
    tokenSum += best;
  }
  // A query without tokens has no token part (rather than dividing by zero).
  const double tokenPart = query.tokens.empty() ? 0.0 : tokenSum / static_cast<double>(query.tokens.size());
  const Characters candidateWhole = charactersOf(normalized);
  const double wholePart = similarityOf(query.whole, candidateWhole);
  double score = fuzzy::kTokenWeight * tokenPart + fuzzy::kWholeTextWeight * wholePart;
  if (containsCharacters(candidateWhole, query.whole)) score = std::max(score, fuzzy::kContainmentFloor);
  return std::clamp(score, 0.0, 1.0);
}

std::string candidateSql(std::size_t sourceCount) {
  std::string sql(kCandidateSqlHead);
  for (std::size_t i = 0; i < sourceCount; ++i) {
    if (i > 0) sql += ',';
    sql += '?';
  }
  sql += kCandidateSqlTail;
  return sql;
}

struct ScoredHeader {
  ItemHeader header;
  double score = 0;
};

// The header of one candidate row, as every search producer builds it: "note:" and the row id,
// the item's own title.
ItemHeader headerFromRow(sqlite3_stmt* row, const std::map<std::int64_t, std::string>& namespaceBySourceId) {
  // Column 3 holds the AI title, which only the score reads.
  ItemHeader header = ItemHeader::fromSearchRow(row, 4);
  const auto found = namespaceBySourceId.find(sqlite3_column_int64(row, 6));
  if (found != namespaceBySourceId.end()) header.sourceNamespace = found->second;
  return header;
}

// The read of a search, on the user-interface read queue: candidates, scores, order and cut.
std::vector<ItemHeader> readFuzzyTitleItems(sqlite3* handle, const fuzzy::FuzzyMatchQuery& query,
                                            const std::vector<std::string>& namespaces, std::int64_t limit) {
  const NamespaceSourceIds resolved = SearchIndexStore::resolveNamespaceSourceIds(namespaces, handle);
  if (resolved.sourceIds.empty()) return {};
  std::map<std::int64_t, std::string> namespaceBySourceId;
  for (const auto& [sourceNamespace, sourceId] : resolved.namespaceToSourceId) {
    namespaceBySourceId[sourceId] = sourceNamespace;
  }

  // One statement over every source, so that the BM25 limit ranks all of them together.
  Statement statement(handle, candidateSql(resolved.sourceIds.size()));
  if (!statement.ok()) {
    if (const char* message = sqlite3_errmsg(handle)) {
      LogError(std::string(kPrepareFailedMessage) + message, LogCategory::database);
    }
    return {};
  }
  int index = 1;
  for (const std::int64_t sourceId : resolved.sourceIds) sqlite3_bind_int64(statement, index++, sourceId);
  sqlite3_bind_text(statement, index++, query.matchExpression.data(),
                    static_cast<int>(query.matchExpression.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, index, fuzzy::fuzzyCandidateCount(limit));

  const PreparedQuery prepared = prepareQuery(query.tokens, query.normalizedText);
  const double threshold = fuzzy::fuzzySimilarityThreshold(query.tokens);
  std::vector<ScoredHeader> kept;
  while (statement.step() == SQLITE_ROW) {
    const double score = std::max(scoreCandidate(prepared, columnText(statement, 2)),
                                  scoreCandidate(prepared, columnText(statement, 3)));
    if (score < threshold) continue;
    kept.push_back({headerFromRow(statement, namespaceBySourceId), score});
  }
  statement.reset();

  // Stable: candidates equal in score and time keep the statement's BM25 order.
  std::stable_sort(kept.begin(), kept.end(), [](const ScoredHeader& a, const ScoredHeader& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.header.modifiedAt > b.header.modifiedAt;
  });
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(limit, 1), static_cast<std::int64_t>(kept.size())));
  std::vector<ItemHeader> headers;
  headers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) headers.push_back(std::move(kept[i].header));
  return headers;
}

}  // namespace

asio::awaitable<std::vector<ItemHeader>> searchFuzzyTitleItems(SourcesDatabase& db, std::string queryText,
                                                               std::vector<std::string> namespaces,
                                                               std::int64_t limit) {
  if (namespaces.empty()) co_return std::vector<ItemHeader>{};
  std::optional<fuzzy::FuzzyMatchQuery> query = fuzzy::buildFuzzyMatchQuery(queryText);
  if (!query) co_return std::vector<ItemHeader>{};

  // Awaitables are named before they are awaited (the g++ 12 temporary trap).
  auto startup = db.waitForStartupReady();
  co_await std::move(startup);
  auto indexReady = db.searchIndex().ensureTitleFuzzyIndexReady();
  co_await std::move(indexReady);

  auto block = [query = std::move(*query), namespaces = std::move(namespaces),
                limit](SourcesDatabase& database) {
    std::vector<ItemHeader> headers;
    database.withReadConnection(
        [&](sqlite3* handle) { headers = readFuzzyTitleItems(handle, query, namespaces, limit); });
    return headers;
  };
  auto read = db.performRead(std::move(block));
  co_return co_await std::move(read);
}

namespace fuzzy {

std::string normalizeFuzzyText(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toLower(icu::Locale::getRoot());
  const icu::UnicodeString composed = toNFC(unicode);
  std::string normalized;
  bool pieceOpen = false;
  for (const auto& [start, end] : characterRanges(composed)) {
    if (!isLetterOrNumber(composed.char32At(start))) {
      pieceOpen = false;
      continue;
    }
    if (!pieceOpen && !normalized.empty()) normalized += ' ';
    pieceOpen = true;
    normalized += toUtf8(icu::UnicodeString(composed, start, end - start));
  }
  return normalized;
}

std::vector<std::string> fuzzyTokens(std::string_view normalizedText) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= normalizedText.size()) {
    std::size_t end = normalizedText.find(' ', start);
    if (end == std::string_view::npos) end = normalizedText.size();
    if (end > start) tokens.emplace_back(normalizedText.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

std::vector<std::string> fuzzyTrigramTerms(const std::vector<std::string>& tokens) {
  std::set<std::string> terms;
  for (const std::string& token : tokens) {
    const Characters characters = charactersOf(token);
    if (characters.size() < kTrigramLength) {
      terms.insert(token);
      continue;
    }
    for (std::size_t i = 0; i + kTrigramLength <= characters.size(); ++i) {
      std::string term;
      for (std::size_t k = 0; k < kTrigramLength; ++k) term += characters[i + k];
      terms.insert(std::move(term));
    }
  }
  // std::string orders by unsigned bytes, which for UTF-8 is code-point order.
  return {terms.begin(), terms.end()};
}

std::optional<FuzzyMatchQuery> buildFuzzyMatchQuery(std::string_view queryText) {
  FuzzyMatchQuery query;
  query.normalizedText = normalizeFuzzyText(queryText);
  query.tokens = fuzzyTokens(query.normalizedText);
  if (query.tokens.empty()) return std::nullopt;
  const std::vector<std::string> terms = fuzzyTrigramTerms(query.tokens);
  // Every term is quoted, so no query text is ever read as FTS5 syntax.
  for (const std::string& term : terms) {
    if (!query.matchExpression.empty()) query.matchExpression += " OR ";
    query.matchExpression += '"';
    for (const char c : term) {
      if (c == '"') query.matchExpression += '"';
      query.matchExpression += c;
    }
    query.matchExpression += '"';
  }
  if (query.matchExpression.empty()) return std::nullopt;
  return query;
}

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
  return distanceOf(charactersOf(a), charactersOf(b));
}

double normalizedLevenshteinSimilarity(std::string_view a, std::string_view b) {
  return similarityOf(charactersOf(a), charactersOf(b));
}

double fuzzyCandidateScore(const std::vector<std::string>& queryTokens, std::string_view queryNormalized,
                           std::string_view candidateText) {
  return scoreCandidate(prepareQuery(queryTokens, queryNormalized), candidateText);
}

double fuzzySimilarityThreshold(const std::vector<std::string>& queryTokens) {
  return queryTokens.size() > 1 ? kMultiTokenThreshold : kSingleTokenThreshold;
}

std::int64_t fuzzyCandidateCount(std::int64_t limit) {
  // Compared before multiplying, so no limit overflows.
  if (limit <= kFewestCandidates / kCandidatesPerResult) return kFewestCandidates;
  if (limit >= kMostCandidates / kCandidatesPerResult) return kMostCandidates;
  return limit * kCandidatesPerResult;
}

}  // namespace fuzzy

}  // namespace quorvel
