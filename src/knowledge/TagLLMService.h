// The AI tag service, the worker behind the pipeline's tags stage: for one item it offers the online
// chat model the item's own tags, its earlier AI tags and candidate terms counted from its title and
// text, keeps at most five single-word tags of the one-line reply, scores each from the same word
// statistics and stores them beside the user's tags, which a tag run never removes. It also holds
// the cleaning every tag writer passes its names through (the Browser Clips import, for the tags a
// clip file carries). No state between runs, so runs for different items may overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "core/settings/LanguageSettings.h"
#include "knowledge/ItemAIServices.h"

namespace quorvel {

class LLMRouter;

class TagLLMService {
 public:
  static constexpr std::string_view kSystemPrompt = "You are a concise assistant.";
  static constexpr std::int64_t kMaxTokens = 80;
  static constexpr double kTemperature = 0.0;
  // The stage write, its savepoint and its statements are named by this.
  static constexpr std::string_view kPersistOperation = "pipeline.tags-detailed-persist";
  static constexpr std::string_view kInvalidSummaryPlaceholder = "Unable to create summary.";
  static constexpr std::string_view kChatModelMissingText = "Chat model missing or invalid";
  static constexpr std::string_view kErrorLinePrefix = "TagLLMService error: ";
  static constexpr std::string_view kNoteExcerptSeparator = "\n\nNote excerpt:\n";
  // The sources of stored tag rows: the user's (also a row without source) and the model's.
  static constexpr std::string_view kExplicitSource = "explicit";
  static constexpr std::string_view kLLMSource = "llm";
  // Lengths in user-perceived characters.
  static constexpr std::int64_t kHeadCharacters = 1800;
  static constexpr std::int64_t kFallbackCharacters = 1000;
  static constexpr std::int64_t kExcerptCharacters = 800;
  // Entries of each list the prompt names.
  static constexpr std::size_t kPromptListLimit = 20;
  static constexpr std::size_t kReplyTagLimit = 5;
  // An AI tag the score map does not name.
  static constexpr double kDefaultConfidence = 0.75;

  // The identifier of the first local chat model, or nothing.
  using AvailableModel = std::function<asio::awaitable<std::optional<std::string>>()>;
  // Lower-case tag to confidence.
  using ConfidenceMap = std::map<std::string, double>;

  // Word statistics of a title and the head of a text.
  struct CandidateStats {
    // Occurrences of each kept word, and of each pair of neighbouring kept words ("a b").
    std::map<std::string, std::int64_t> uni;
    std::map<std::string, std::int64_t> bi;
    // The largest count of each table, at least 1.
    std::int64_t maxUni = 1;
    std::int64_t maxBi = 1;
    // Every token of the title, kept or not.
    std::set<std::string> titleTokens;
    // Kept words of Markdown headings, by level, summed and capped at 1.0.
    std::map<std::string, double> headingWeights;
    // The sum of uni, at least 1.
    std::int64_t totalUni = 1;

    bool operator==(const CandidateStats&) const = default;
  };

  struct Options : ItemAIServices {
    LLMRouter* llm = nullptr;                                    // the shared router when null
    // Asked on the mixed-mode path only; answers nothing when empty.
    AvailableModel availableModel;

  };

  // The program's service, made on first use and never released.
  static TagLLMService& shared();

  explicit TagLLMService(Options options);
  TagLLMService(const TagLLMService&) = delete;
  TagLLMService& operator=(const TagLLMService&) = delete;

  // A tag run fed with the item's content, or with its short summary. The stored explicit names
  // followed by the new AI names, the fresh AI names when the stored ones are still current, or
  // nothing when no tags were stored. With propagateLocalInfrastructure, cancellation and refusals
  // of the local runtime are rethrown; under a stage context so are strict write errors. Any other
  // failure is printed as "TagLLMService error: <description>" and answers nothing.
  asio::awaitable<std::optional<std::vector<std::string>>> generateTags(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  asio::awaitable<std::optional<std::vector<std::string>>> generateTagsFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);

  // The 81 lower-case German and English words that are never a tag (nor a tag candidate).
  static const std::set<std::string, std::less<>>& stopwords();

  // Each text in order: trimmed of white space and line breaks, then of quotes, bullets, dashes,
  // commas, semicolons, colons and brackets at both ends (inside they stay); dropped when that
  // leaves at most one character, a stopword, or a repeat of a kept text in another letter case.
  // Kept texts keep their case.
  static std::vector<std::string> sanitize(const std::vector<std::string>& tags);

  // ---- Candidates and confidence: pure, any thread -------------------------------------------------
  // Tokens are the runs of letters, marks, hyphens and spaces split at spaces and lower-cased; a kept
  // word has at least three characters and is no stopword. Words are counted in the title, a line
  // feed and the first 1800 characters of the content; equal counts keep first-occurrence order.

  // The 15 most frequent words, then the 15 most frequent neighbour pairs, without repeats.
  static std::vector<std::string> buildCandidates(std::string_view title, std::string_view content);
  // The counts, the title's tokens and the heading words of the whole content.
  static CandidateStats candidateStats(std::string_view title, std::string_view content);
  // A confidence from 0.55 to 0.95 per tag, keyed by its lower-case form (the last of equal keys).
  static ConfidenceMap computeConfidenceMap(const std::vector<std::string>& tags,
                                            const CandidateStats& stats);

  // ---- The stored tags ---------------------------------------------------------------------------

  // The item's AI tag names when it has some, stamped no earlier than its modification (a missing
  // item does not make them stale); nothing otherwise. One pipeline read.
  asio::awaitable<std::optional<std::vector<std::string>>> existingLLMTagsIfFresh(std::int64_t itemId);
  // Replaces the item's AI tags by the cleaned llm names with their confidences (0.75 when the map
  // has none) and stamps the AI-tag time; the item's other tags stay as they are. Under a stage
  // context the write is guarded by its run token (stale: nothing written, nothing answered) and
  // strict, its DBWriteError thrown with everything rolled back; without one a failure is only
  // logged. Answers the cleaned explicit names followed by the cleaned AI names, and announces them
  // with quorvelNoteTagsUpdated from a main-queue task it does not wait for, unless the item has no
  // identifier or the token turned stale. Nothing when both cleaned lists are empty.
  asio::awaitable<std::optional<std::vector<std::string>>> persistDetailedChecked(
      std::int64_t itemId, std::vector<std::string> explicitTags, std::vector<std::string> llm,
      ConfidenceMap confMap, std::optional<PipelineStageAIContext> stageContext);

 private:
  // What a run gathered before asking the model.
  struct RunInput {
    AILanguage language = LanguageSettings::kDefaultLanguage;
    // Every explicit tag of the item (a tag without source counts as one), and its AI tags, in the
    // store's order.
    std::vector<std::string> explicitTags;
    std::vector<std::string> llmTags;
    std::string title;
    // The first 1800 characters of the item's text.
    std::string head;
    std::string contextText;
  };

  asio::awaitable<std::optional<std::vector<std::string>>> runFromContent(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  asio::awaitable<std::optional<std::vector<std::string>>> runFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  // The prompt, the model's reply, its tags, their scores and the write.
  asio::awaitable<std::optional<std::vector<std::string>>> askAndStore(
      std::int64_t itemId, RunInput input, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext);
  // The online completion, or the local chat in mixed mode; nothing when mixed mode has no local
  // model and the refusal is not to be propagated.
  asio::awaitable<std::optional<std::string>> modelReply(
      std::string user, bool propagateLocalInfrastructure,
      const std::optional<PipelineStageAIContext>& stageContext);
  AILanguage runLanguage(const std::optional<PipelineStageAIContext>& stageContext) const;
  // The run's answer, or its failure through handleFailure.
  static asio::awaitable<std::optional<std::vector<std::string>>> guarded(
      asio::awaitable<std::optional<std::vector<std::string>>> run, bool propagateLocalInfrastructure,
      bool staged);
  // Rethrows what the caller is to see; prints any other failure.
  static void handleFailure(const std::exception_ptr& error, bool propagateLocalInfrastructure, bool staged);

  ItemAIServices services_;
  LLMRouter& llm_;
  AvailableModel availableModel_;
};

}  // namespace quorvel
