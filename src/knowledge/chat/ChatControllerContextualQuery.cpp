// What the chat controller adds to a short follow-up before it is embedded (the key topics of the
// recent conversation, of the last answer's sources and the titles of the session's notes), and the
// earlier turns it hands on: the last user questions for the temporal reading and the history sent
// to the model within its character budget.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/TextUtils.h"
#include "knowledge/chat/ChatController.h"
#include "platform/KeyTopicTagger.h"

namespace quorvel {
namespace {

// Turns of either role count: with ten turns, the window starts at index 4 and covers 4 to 9.
constexpr std::size_t kRecentTurnCount = 6;
constexpr std::int64_t kTopicsPerText = 5;
// Both caps measure the same growing list. Recent turns may fill it to 12 and the last answer's
// sources may then raise it to 15, so the sources have room for at least three topics.
constexpr std::size_t kRecentTurnTopicCap = 12;
constexpr std::size_t kLastAnswerTopicCap = 15;
constexpr std::int64_t kTitleTopicCount = 3;
constexpr std::int64_t kMaxTaggedCharacters = 8000;
constexpr std::int64_t kMinKeywordCharacters = 3;
constexpr std::string_view kUntitledNoteTopic = "untitled note";

// Looked up with words already in lower case, so an entry with a capital letter would never match.
const std::unordered_set<std::string>& contextualQueryStopWords() {
  static const std::unordered_set<std::string> words{
      "the",    "and",   "for",  "with",      "that",  "this",    "from", "have",    "your",  "about",
      "into",   "what",  "when", "were",      "there", "their",   "will", "would",   "could", "should",
      "does",   "did",   "been", "are",       "was",   "has",     "had",  "how",     "why",   "who",
      "whom",   "which", "also", "just",      "onto",  "than",    "them", "then",    "they",  "some",
      "very",   "here",  "ours", "ourselves", "hers",  "herself", "him",  "himself", "it",    "its",
      "itself", "an",    "any",  "but",       "can"};
  return words;
}

// Letters, marks and numbers. Marks belong here because a combining accent would otherwise split
// its word in two.
bool isContextualQueryKeywordCharacter(UChar32 point) {
  return (U_GET_GC_MASK(point) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

icu::UnicodeString contextualQueryLowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would not become "i".
  unicode.toLower(icu::Locale::getRoot());
  return unicode;
}

std::string contextualQueryUtf8(const icu::UnicodeString& unicode) {
  std::string text;
  unicode.toUTF8String(text);
  return text;
}

// Appends the topics not seen yet until the list holds cap topics.
void appendContextualQueryTopics(const std::vector<std::string>& topics, std::size_t cap,
                                 std::vector<std::string>& collected, std::set<std::string>& seen) {
  for (const std::string& topic : topics) {
    // The cap is tested before the insert, so a topic refused for lack of room is not marked as
    // seen and a later call with a higher cap can still add it.
    if (collected.size() >= cap) return;
    if (seen.insert(topic).second) collected.push_back(topic);
  }
}

}  // namespace

// The question comes first and unchanged, then the topics, separated by spaces. Topics are unique
// among themselves but are not compared with the question, so a word of it can appear again.
// Without topics the question is returned as it is.
std::string ChatController::buildContextualQuery(std::string_view question,
                                                 const std::vector<ChatTurn>& transcriptTurns) const {
  std::vector<std::string> topics;
  std::set<std::string> seen;
  // Guards the unsigned subtraction, which would wrap around with fewer than six turns.
  const std::size_t recentStart =
      transcriptTurns.size() > kRecentTurnCount ? transcriptTurns.size() - kRecentTurnCount : 0;
  for (std::size_t index = recentStart; index < transcriptTurns.size(); ++index) {
    // The window is read oldest first, so earlier turns fill the list first: if the first three
    // give five new topics each, they take 5, 5 and 2 places and the rest are not tagged.
    if (topics.size() >= kRecentTurnTopicCap) break;
    appendContextualQueryTopics(extractKeyTopics(transcriptTurns[index].text, kTopicsPerText),
                                kRecentTurnTopicCap, topics, seen);
  }
  // Searches the whole transcript, not just the window. The newest assistant turn ends the search
  // even when its context gives no topics.
  for (auto turn = transcriptTurns.rbegin(); turn != transcriptTurns.rend(); ++turn) {
    if (turn->role != ChatTurn::Role::assistant) continue;
    appendContextualQueryTopics(extractKeyTopics(turn->context, kTopicsPerText), kLastAnswerTopicCap, topics,
                                seen);
    break;
  }
  std::vector<std::string> titles;
  // Lower case makes a title comparable with the normalized topics in `seen`. A title stays whole,
  // as one topic of several words.
  for (const std::string& title : noteTitleTopics(kTitleTopicCount))
    titles.push_back(contextualQueryUtf8(contextualQueryLowercased(title)));
  appendContextualQueryTopics(titles, std::numeric_limits<std::size_t>::max(), topics, seen);

  std::string query(question);
  for (const std::string& topic : topics) query += " " + topic;
  return query;
}

// Fills the list in order of preference: names, then nouns, then plain words of the text. A later
// source is asked only while places remain: with a limit of 5, two names and two nouns leave one
// place for a plain word.
std::vector<std::string> ChatController::extractKeyTopics(std::string_view text, std::int64_t limit) const {
  std::vector<std::string> topics;
  if (text.empty() || limit < 1) return topics;
  const std::string_view tagged = characterPrefix(text, kMaxTaggedCharacters);
  const std::size_t cap = static_cast<std::size_t>(limit);
  const auto take = [&](const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
      if (topics.size() >= cap) return;
      // Duplicates are judged after normalizing, so "Harbor," and "harbor" take one place.
      const std::optional<std::string> keyword = normalizeKeyword(token);
      if (keyword && std::find(topics.begin(), topics.end(), *keyword) == topics.end())
        topics.push_back(*keyword);
    }
  };
  take(keyTopicTagger_.nameTokens(tagged));
  if (topics.size() < cap) take(keyTopicTagger_.nounTokens(tagged));
  if (topics.size() < cap) {
    // The fallback words come back lowercased, unique and without these topics, so the loop has
    // only the cap to check.
    const std::set<std::string> excluding(topics.begin(), topics.end());
    for (const std::string& keyword : fallbackKeywords(tagged, excluding)) {
      if (topics.size() >= cap) break;
      topics.push_back(keyword);
    }
  }
  return topics;
}

// Seed chunks come before expansion chunks, and several chunks of one item give one title. Chunks
// that are not in the cache are passed over.
std::vector<std::string> ChatController::noteTitleTopics(std::int64_t limit) const {
  std::vector<std::string> titles;
  if (limit < 1) return titles;
  std::set<std::int64_t> itemsSeen;
  for (const std::vector<std::int64_t>* ids : {&seedChunkIds_, &expansionChunkIds_}) {
    for (const std::int64_t chunkId : *ids) {
      if (titles.size() >= static_cast<std::size_t>(limit)) return titles;
      const auto cached = chunkCache_.find(chunkId);
      // The order of the two tests matters: a cache miss must end the condition before `cached` is
      // dereferenced.
      if (cached == chunkCache_.end() || !itemsSeen.insert(cached->second.itemId).second) continue;
      titles.push_back(cached->second.title.empty() ? std::string(kUntitledNoteTopic) : cached->second.title);
    }
  }
  return titles;
}

// Returns words in the order they first appear, without ranking. "The solar-panel, solar 12" gives
// "solar" and "panel": "the" is a stop word, the second "solar" a duplicate and "12" too short.
std::vector<std::string> ChatController::fallbackKeywords(std::string_view text,
                                                          const std::set<std::string>& excluding) {
  const icu::UnicodeString lowered = contextualQueryLowercased(text);
  std::vector<std::string> keywords;
  std::set<std::string> kept;
  const auto consider = [&](const icu::UnicodeString& piece) {
    const std::string word = contextualQueryUtf8(piece);
    if (characterCount(word) < kMinKeywordCharacters || contextualQueryStopWords().count(word) != 0 ||
        excluding.count(word) != 0 || !kept.insert(word).second) {
      return;
    }
    keywords.push_back(word);
  };
  int32_t pieceStart = 0;
  // The index counts UTF-16 units, and a character outside the basic plane takes two, so stepping
  // by U16_LENGTH never lands inside a pair. Neighbouring separators produce empty pieces, which
  // the length test drops.
  for (int32_t index = 0; index < lowered.length();) {
    const UChar32 point = lowered.char32At(index);
    const int32_t next = index + U16_LENGTH(point);
    if (!isContextualQueryKeywordCharacter(point)) {
      consider(icu::UnicodeString(lowered, pieceStart, index - pieceStart));
      pieceStart = next;
    }
    index = next;
  }
  // The loop hands over a word only when it meets a separator, so the text's last word needs this
  // call.
  consider(icu::UnicodeString(lowered, pieceStart));
  return keywords;
}

// Trims only the ends and keeps inner punctuation: "(E-Mail)!" becomes "e-mail". A word of
// punctuation alone shrinks to nothing and fails the length test.
std::optional<std::string> ChatController::normalizeKeyword(std::string_view word) {
  const icu::UnicodeString lowered = contextualQueryLowercased(word);
  int32_t start = 0;
  int32_t end = lowered.length();
  while (start < end && !isContextualQueryKeywordCharacter(lowered.char32At(start)))
    start += U16_LENGTH(lowered.char32At(start));
  while (end > start) {
    const int32_t last = lowered.getChar32Start(end - 1);
    if (isContextualQueryKeywordCharacter(lowered.char32At(last))) break;
    end = last;
  }
  const std::string keyword = contextualQueryUtf8(icu::UnicodeString(lowered, start, end - start));
  if (characterCount(keyword) < kMinKeywordCharacters || contextualQueryStopWords().count(keyword) != 0) {
    return std::nullopt;
  }
  return keyword;
}

// Returns at most the last two, oldest first. Any user turn equal to the current question is left
// out, so a question already stored among the turns does not count as its own predecessor.
std::vector<std::string> ChatController::priorUserTurnsForTemporalIntent(const std::vector<ChatTurn>& turns,
                                                                         std::string_view currentQuestion) {
  const std::string question = trimWhitespaceAndNewlines(currentQuestion);
  std::vector<std::string> texts;
  for (const ChatTurn& turn : turns) {
    if (turn.role != ChatTurn::Role::user) continue;
    std::string text = trimWhitespaceAndNewlines(turn.text);
    if (!text.empty() && text != question) texts.push_back(std::move(text));
  }
  if (texts.size() > 2) texts.erase(texts.begin(), texts.end() - 2);
  return texts;
}

// Walks from the newest turn back and stops at the first that does not fit, so the history has no
// gaps. With a budget of 100 and turns of 60, 50 and 10 characters, newest first, only the 60 is
// kept. A newest turn over the budget leaves the history empty.
std::vector<OpenRouterClient::Message> ChatController::historyMessagesForLLM() const {
  std::vector<OpenRouterClient::Message> history;
  std::int64_t total = 0;
  for (auto turn = turns_.rbegin(); turn != turns_.rend(); ++turn) {
    total += characterCount(turn->text);
    if (total > historyCharacterBudget_) break;
    history.push_back({turn->role == ChatTurn::Role::assistant ? "assistant" : "user", turn->text});
  }
  // The turns were collected newest first; this puts them back in conversation order.
  return {history.rbegin(), history.rend()};
}

}  // namespace quorvel
