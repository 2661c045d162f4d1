/*
 * Turns one item's text or summary into stored AI tags by way of a chat model. A run ends early
 * when the stored AI tags are still fresh; otherwise it reads tags, title and summary in one
 * pipeline read, packs them into a RunInput and hands that to askAndStore, which builds the
 * prompt, filters the reply, scores it and writes. Both entry points wrap their run in guarded, so
 * one place decides which failures reach the caller. Everything a run gathers lives in its own
 * coroutine frames; the members are only the services, the router and the local model lookup.
 */
#include "knowledge/TagLLMService.h"

#include <array>
#include <system_error>
#include <utility>

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "ai/AISubprocessError.h"
#include "ai/GrammarRegistry.h"
#include "ai/LLMRouter.h"
#include "ai/Prompts.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelRole.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "knowledge/StageCompletion.h"
#include "knowledge/TitleService.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Model replies wrap their words in these; none belongs to a tag's ends.
constexpr std::array<std::string_view, 16> kEdgeCharacters = {
    "\"", "'", "`", "\u2022", "-", "\u2013", "\u2014", ",", ";", ":", "[", "]", "{", "}", "(", ")",
};

// The length is written only on a match and counts bytes, not characters: the bullet and the two
// long dashes take three bytes each in UTF-8, so removing one byte would leave a broken character.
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

// Peels one edge string per turn, so mixed layers come off in whatever order they occur: ["Jazz",
// loses [ and " at the front, then , and " at the back, leaving Jazz. A text of edge strings only
// ends empty. The result is a view into the caller's text, which must outlive it. Spaces are no
// edge strings and stop the peeling.
std::string_view trimEdgeCharacters(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && startsWithEdgeCharacter(text, length)) text.remove_prefix(length);
  while (!text.empty() && endsWithEdgeCharacter(text, length)) text.remove_suffix(length);
  return text;
}

// The count is clamped to the size, so a short or empty list is copied whole instead of being read
// past its end.
std::vector<std::string> firstOf(const std::vector<std::string>& names, std::size_t count) {
  return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(count, names.size()))};
}

// The separator appears only between two non-empty parts: without a text the excerpt stands alone,
// and without an excerpt the text gets no dangling heading.
std::string withExcerpt(std::string text, const std::string& excerpt) {
  if (text.empty()) return excerpt;
  if (!excerpt.empty()) text += std::string(TagLLMService::kNoteExcerptSeparator) + excerpt;
  return text;
}

// The item's tag rows by source; a row without source is the user's.
void splitBySource(const std::vector<KnowledgeStore::DetailedTag>& rows,
                   std::vector<std::string>& explicitTags, std::vector<std::string>& llmTags) {
  // A row with a third source lands in neither list, so the prompt does not show it and the reply
  // is not filtered against it.
  for (const KnowledgeStore::DetailedTag& row : rows) {
    if (!row.source || *row.source == TagLLMService::kExplicitSource) {
      explicitTags.push_back(row.name);
    } else if (*row.source == TagLLMService::kLLMSource) {
      llmTags.push_back(row.name);
    }
  }
}

// Turns a cancellation already recorded for this coroutine into an exception, so the caller stops
// at a chosen point instead of going on to its next step.
asio::awaitable<void> throwIfCancelled() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

// Stands in for an Options without a model lookup, because calling an empty std::function would
// throw bad_function_call. Its answer sends modelReply down the path for a missing local model.
asio::awaitable<std::optional<std::string>> noLocalModel() { co_return std::nullopt; }

}  // namespace

TagLLMService& TagLLMService::shared() {
  // The static is a pointer that is not deleted, so no destructor runs at program exit while a run
  // may still use the members. The initialiser runs once, even when several threads make the first
  // call together.
  static TagLLMService* service = [] {
    Options options;
    // The local chat model the title service reports installed.
    options.availableModel = [] { return TitleService::shared().availableModel(); };
    return new TagLLMService(std::move(options));
  }();
  return *service;
}

// The options are resolved before availableModel is moved out of them. The router is held by
// reference, so one passed in must outlive the service.
TagLLMService::TagLLMService(Options options)
    : services_(options.resolved()),
      llm_(options.llm != nullptr ? *options.llm : LLMRouter::shared()),
      availableModel_(options.availableModel ? std::move(options.availableModel)
                                             : AvailableModel(noLocalModel)) {
  // Builds the word table at construction, so the first run does not have to.
  stopwords();
}

// ---- Cleaning -------------------------------------------------------------------------------------

const std::set<std::string, std::less<>>& TagLLMService::stopwords() {
  // Entries must be lower case: sanitize and the candidate counting both lower-case a word before
  // the lookup, and the comparison is exact, so an entry with a capital would never match.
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

// For example, "Jazz", jazz, and "and" give just Jazz: the quotes fall away, the second is a
// repeat and the third a stopword. The first spelling met is the one kept.
std::vector<std::string> TagLLMService::sanitize(const std::vector<std::string>& tags) {
  const auto& stop = stopwords();
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> keptLowercased;
  for (const std::string& tag : tags) {
    // White space has to go first, since edge trimming stops at a space and would leave the quotes
    // of an indented "Jazz" in place. The named string also keeps the view taken in the next step
    // valid.
    const std::string trimmed = trimWhitespaceAndNewlines(tag);
    const std::string cleaned(trimEdgeCharacters(trimmed));
    if (characterCount(cleaned) <= 1) continue;
    std::string lowered = lowercasedIgnoringLocale(cleaned);
    if (stop.contains(lowered)) continue;
    // The insertion doubles as the repeat test. It comes after the other two checks, so the set
    // holds keys of kept names only.
    if (!keptLowercased.insert(std::move(lowered)).second) continue;
    kept.push_back(cleaned);
  }
  return kept;
}

// ---- Runs ---------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::generateTags(
    std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // Must be read before the context is moved into the run; handleFailure later needs to know
  // whether there was one.
  const bool staged = stageContext.has_value();
  // An asio awaitable starts suspended, so nothing of the run executes until guarded awaits it
  // inside its try block, and even its first failure is caught there.
  auto running = runFromContent(itemId, std::move(originalTitle), std::move(content),
                                propagateLocalInfrastructure, std::move(stageContext));
  auto guarding = guarded(std::move(running), propagateLocalInfrastructure, staged);
  co_return co_await std::move(guarding);
}

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::generateTagsFromSummary(
    std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // Taken before the move below, as in generateTags.
  const bool staged = stageContext.has_value();
  auto running = runFromSummary(itemId, std::move(originalTitle), std::move(summary),
                                propagateLocalInfrastructure, std::move(stageContext));
  auto guarding = guarded(std::move(running), propagateLocalInfrastructure, staged);
  co_return co_await std::move(guarding);
}

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::guarded(
    asio::awaitable<std::optional<std::vector<std::string>>> run, bool propagateLocalInfrastructure,
    bool staged) {
  // The failure is carried out of the handler and judged afterwards. If handleFailure rethrows,
  // the exception leaves this coroutine for the caller; if it returns, the failure has been
  // printed and the run answers nothing.
  std::exception_ptr failure;
  try {
    co_return co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  handleFailure(failure, propagateLocalInfrastructure, staged);
  co_return std::nullopt;
}

void TagLLMService::handleFailure(const std::exception_ptr& error, bool propagateLocalInfrastructure,
                                  bool staged) {
  // Cancellation is tested first, whatever type carries it. When the caller did not ask for
  // propagation it is printed like any other failure.
  if (propagateLocalInfrastructure && isCancellationError(error)) std::rethrow_exception(error);
  // Rethrown here only to sort it by type. The bare throw in a handler passes the original
  // exception on unchanged; a handler that does not throw falls through to the printed line.
  try {
    std::rethrow_exception(error);
  } catch (const AISubprocessError& refusal) {
    if (propagateLocalInfrastructure && refusal.isLocalInfrastructureBlocked()) throw;
  } catch (const DBWriteError&) {
    // A pipeline stage has to learn that its write failed; a run without a stage context just
    // answers nothing.
    if (staged) throw;
  } catch (...) {
  }
  printLine(std::string(kErrorLinePrefix) + describeException(error));
}

// A staged run uses the language its context carries, even if the setting has changed since; other
// runs take the setting as it is now.
AILanguage TagLLMService::runLanguage(const std::optional<PipelineStageAIContext>& stageContext) const {
  return stageContext ? stageContext->language : LanguageSettings::current(*services_.defaults);
}

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::runFromContent(
    std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  auto freshness = existingLLMTagsIfFresh(itemId);
  // Fresh tags end the run before any model is asked. This answer holds the AI names alone,
  // without the explicit ones.
  if (std::optional<std::vector<std::string>> fresh = co_await std::move(freshness)) co_return fresh;

  RunInput input;
  // Read once and kept, so the summary lookup and the prompt agree on the language even if the
  // setting changes during the waits between them.
  input.language = runLanguage(stageContext);
  auto startup = services_.database->waitForStartupReady();
  co_await std::move(startup);
  struct Stored {
    std::vector<KnowledgeStore::DetailedTag> tags;
    std::optional<KnowledgeStore::StoredSummary> summary;
    std::optional<KnowledgeStore::AnyLanguageSummary> anySummary;
    std::optional<std::string> modelTitle;
  };
  // The closure owns its copies of the item number and the language text, so it does not depend on
  // locals of this frame. All four lookups share one pipeline read.
  auto read = [db = services_.database, itemId, lang = std::string(rawValue(input.language))] {
    KnowledgeStore& knowledge = db->knowledge();
    return Stored{knowledge.getTagsForItemDetailed(itemId), knowledge.getItemSummary(itemId, lang),
                  knowledge.getAnyValidItemSummary(itemId, kInvalidSummaryPlaceholder),
                  knowledge.getModelTitle(itemId)};
  };
  auto reading = services_.database->performPipelineRead(std::move(read));
  Stored stored = co_await std::move(reading);

  splitBySource(stored.tags, input.explicitTags, input.llmTags);
  // This cut text is the source of the fallback, the excerpt and the word statistics, so nothing
  // beyond its 1800 characters reaches the prompt except through a summary or title.
  input.head = std::string(characterPrefix(content, kHeadCharacters));
  std::string base;
  const std::string languageSummary =
      stored.summary ? trimWhitespaceAndNewlines(stored.summary->summary) : "";
  // The base is chosen in order: the summary in the run's language unless it is a failure
  // placeholder, then a valid summary in any language, then the first 1000 characters of the text.
  if (!languageSummary.empty() && !ProcessingStateStore::isMicroSummaryFailurePlaceholder(languageSummary)) {
    base = languageSummary;
  } else if (stored.anySummary) {
    base = trimWhitespaceAndNewlines(stored.anySummary->summary);
  } else {
    base = std::string(characterPrefix(input.head, kFallbackCharacters));
  }
  // A title made by the model takes precedence over the one the caller passed.
  input.title = promptTitle(stored.modelTitle ? *stored.modelTitle : originalTitle);
  const std::string excerpt(characterPrefix(input.head, kExcerptCharacters));
  // The fallback base is not trimmed, so a text that opens with 1000 blanks gives a base that is
  // blank but not empty. Testing for blank keeps such a base from being put before the separator.
  input.contextText = isBlank(base) ? excerpt : withExcerpt(std::move(base), excerpt);

  auto asking = askAndStore(itemId, std::move(input), propagateLocalInfrastructure, std::move(stageContext));
  co_return co_await std::move(asking);
}

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::runFromSummary(
    std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  auto freshness = existingLLMTagsIfFresh(itemId);
  if (std::optional<std::vector<std::string>> fresh = co_await std::move(freshness)) co_return fresh;

  RunInput input;
  input.language = runLanguage(stageContext);
  std::string trimmedSummary = trimWhitespaceAndNewlines(summary);
  // A placeholder is no summary. Once cleared, it leaves the context to the excerpt alone.
  if (ProcessingStateStore::isMicroSummaryFailurePlaceholder(trimmedSummary)) trimmedSummary.clear();
  auto startup = services_.database->waitForStartupReady();
  co_await std::move(startup);
  struct Stored {
    std::vector<KnowledgeStore::DetailedTag> tags;
    std::optional<Item> item;
    std::optional<std::string> modelTitle;
  };
  auto read = [db = services_.database, itemId] {
    return Stored{db->knowledge().getTagsForItemDetailed(itemId), db->items().getItemById(itemId),
                  db->knowledge().getModelTitle(itemId)};
  };
  auto reading = services_.database->performPipelineRead(std::move(read));
  Stored stored = co_await std::move(reading);

  splitBySource(stored.tags, input.explicitTags, input.llmTags);
  // When the item is gone the summary takes the place of its text, so the statistics still have
  // words to count. This has to precede the move of the summary into the context below.
  input.head =
      std::string(characterPrefix(stored.item ? stored.item->content : trimmedSummary, kHeadCharacters));
  input.title = promptTitle(stored.modelTitle ? *stored.modelTitle : originalTitle);
  input.contextText =
      withExcerpt(std::move(trimmedSummary), std::string(characterPrefix(input.head, kExcerptCharacters)));

  auto asking = askAndStore(itemId, std::move(input), propagateLocalInfrastructure, std::move(stageContext));
  co_return co_await std::move(asking);
}

asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::askAndStore(
    std::int64_t itemId, RunInput input, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // The prompt names at most 20 explicit tags. The same short list goes to the write, so it also
  // bounds the explicit names in the run's answer.
  const std::vector<std::string> explicitForPrompt = firstOf(input.explicitTags, kPromptListLimit);
  const std::string promptHead =
      Prompts::tagsForNote(input.language, explicitForPrompt, firstOf(input.llmTags, kPromptListLimit),
                           firstOf(buildCandidates(input.title, input.head), kPromptListLimit));
  auto asking = modelReply(promptHead + "\n" + input.contextText, propagateLocalInfrastructure, stageContext);
  const std::optional<std::string> reply = co_await std::move(asking);
  // With no reply or a blank one the run ends before the write, so the AI tags already stored stay
  // as they are.
  if (!reply) co_return std::nullopt;

  // Split at the space only, so other white space stays inside a word.
  std::vector<std::string> words = splitOmittingEmpty(trimWhitespaceAndNewlines(*reply), ' ');
  if (words.empty()) co_return std::nullopt;
  // The cut comes before the cleaning, and dropped words are not replaced: from "und Jazz Blues
  // Rock Funk Soul" the first five remain, "und" then falls out as a stopword, and four tags are
  // left.
  words.resize(std::min(words.size(), kReplyTagLimit));
  // Against every explicit tag of the item, not only those the prompt named.
  std::set<std::string, std::less<>> explicitKeys;
  for (const std::string& name : input.explicitTags) explicitKeys.insert(lowercasedIgnoringLocale(name));
  std::vector<std::string> tags;
  // An explicit tag "jazz" also removes a reply word "Jazz", so the model's tags do not repeat the
  // user's in another letter case.
  for (std::string& tag : sanitize(words)) {
    if (!explicitKeys.contains(lowercasedIgnoringLocale(tag))) tags.push_back(std::move(tag));
  }
  if (tags.empty()) co_return std::nullopt;

  // The model call can take long, so cancellation is checked again before anything is written.
  co_await throwIfCancelled();
  if (stageContext) {
    // Asked last, right before the write. A refusal ends the run with the same error as a
    // cancellation, which keeps it apart from a run that merely found no tags.
    auto allowed = stageContext->persistAllowed(itemId, *services_.database);
    if (!co_await std::move(allowed)) throw std::system_error(asio::error::operation_aborted);
  }

  // Must come before the tags are moved into the write. The head is passed as the content, so only
  // headings within it add to a score.
  ConfidenceMap confidences = computeConfidenceMap(tags, candidateStats(input.title, input.head));
  auto persisting = persistDetailedChecked(itemId, explicitForPrompt, std::move(tags), std::move(confidences),
                                           std::move(stageContext));
  co_return co_await std::move(persisting);
}

// The context is taken by reference, which holds because askAndStore keeps it in its own frame
// until this coroutine has finished.
asio::awaitable<std::optional<std::string>> TagLLMService::modelReply(
    std::string user, bool propagateLocalInfrastructure,
    const std::optional<PipelineStageAIContext>& stageContext) {
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::online) {
    auto completing = completeForStage(*services_.pipelineClient, std::string(kSystemPrompt), std::move(user),
                                       RemoteModelRole::aiTags, kMaxTokens, kTemperature, stageContext);
    OpenRouterPipelineClient::CompletionResult completion = co_await std::move(completing);
    // The text is passed on unchecked; askAndStore turns a blank one into an answer of nothing.
    co_return std::move(completion.text);
  }

  auto asking = availableModel_();
  const std::optional<std::string> model = co_await std::move(asking);
  if (!model) {
    // The caller that asked for propagation gets an error it can tell from an item without tags;
    // the others get nothing, and no line is printed.
    if (propagateLocalInfrastructure)
      throw AISubprocessError::helperUnavailable(std::string(kChatModelMissingText));
    co_return std::nullopt;
  }
  auto chatting = llm_.chat(std::move(user), std::string(), *model, false, false,
                            static_cast<int>(kMaxTokens), {}, GrammarKind::tags);
  std::string text = co_await std::move(chatting);
  // On the local path an empty text counts as a failure and goes through handleFailure.
  if (text.empty()) throw AISubprocessError::invalidResponse();
  co_return text;
}

}  // namespace quorvel
