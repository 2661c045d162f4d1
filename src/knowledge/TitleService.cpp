/*
 * Turns an item's stored summary into a short title through the configured model, and falls back
 * to text the item already has when there is no usable summary or reply. generateTitle drives a
 * run: it looks for a stored title, then a summary, builds the prompt and hands over to
 * requestAndStore, which asks, cleans, stores and announces in that order. Errors from those inner
 * steps come back to generateTitle, which chooses between rethrowing, returning nothing and the
 * fallback. Model replies and fallback candidates go through the same cleaning.
 */
#include "knowledge/TitleService.h"

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/LocalModelConfig.h"
#include "ai/Prompts.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelRole.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ItemIdentifier.h"
#include "knowledge/StageCompletion.h"
#include "knowledge/SummaryService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// What ends a label such as "Title:" or "Überschrift –".
constexpr std::array<std::string_view, 4> kTitleLabelSeparators = {":", "-", "\u2013", "\u2014"};
// Found anywhere in the lower-cased text before the first separator.
constexpr std::array<std::string_view, 13> kTitleLabelWords = {"title",
                                                               "headline",
                                                               "proposed title",
                                                               "suggested title",
                                                               "new title",
                                                               "final title",
                                                               "titel",
                                                               "\u00fcberschrift",
                                                               "vorschlag",
                                                               "der titel lautet",
                                                               "hier ist ein vorschlag",
                                                               "hier ist ein neuer titel",
                                                               "hier ist ein titel"};
// Quotes, bullets, dashes and spaces a model wraps its answer in.
constexpr std::array<std::string_view, 8> kTitleEdgeCharacters = {"\"", "'",      "`",      "\u2022",
                                                                  "-",  "\u2013", "\u2014", " "};

// Compares whole characters, not bytes: a dash carrying a combining mark is one character and does
// not match the plain dash.
template <std::size_t N>
bool isTitleCharacterOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
  for (const std::string_view entry : set) {
    if (character == entry) return true;
  }
  return false;
}

// The user-perceived characters of the text, in order.
std::vector<std::string_view> titleCharacters(std::string_view text) {
  // The views point into the caller's text, so they are valid no longer than it is.
  // trimTitleEdgeCharacters relies on this when it turns them back into positions.
  std::vector<std::string_view> result;
  while (!text.empty()) {
    std::string_view first = characterPrefix(text, 1);
    // Ill-formed bytes still move the walk on.
    if (first.empty()) first = text.substr(0, 1);
    result.push_back(first);
    text.remove_prefix(first.size());
  }
  return result;
}

// The text after the first label separator when the text before it names a label.
std::string stripLabelPrefix(std::string_view text) {
  // Counts bytes, not characters, so both cuts below fall on character boundaries. For "Title:
  // Plan B" the colon is at offset 5, the text before it lower-cases to "title", and "Plan B" is
  // returned.
  std::size_t offset = 0;
  for (const std::string_view character : titleCharacters(text)) {
    if (isTitleCharacterOneOf(character, kTitleLabelSeparators)) {
      const std::string before = unicodeLowercased(text.substr(0, offset));
      for (const std::string_view word : kTitleLabelWords) {
        if (before.find(word) != std::string::npos) {
          return trimWhitespaceAndNewlines(text.substr(offset + character.size()));
        }
      }
      // Only the first separator counts, even when it ends no label.
      return std::string(text);
    }
    offset += character.size();
  }
  return std::string(text);
}

// Returns a part of the input without copying. For "Plan" in double quotes, six bytes, first stops
// at 1 and last at 5, which gives bytes 1 to 5, the bare word. Quotes and dashes inside the text
// stay.
std::string_view trimTitleEdgeCharacters(std::string_view text) {
  const std::vector<std::string_view> all = titleCharacters(text);
  std::size_t first = 0;
  std::size_t last = all.size();
  while (first < last && isTitleCharacterOneOf(all[first], kTitleEdgeCharacters)) ++first;
  while (last > first && isTitleCharacterOneOf(all[last - 1], kTitleEdgeCharacters)) --last;
  // Text made up of edge characters alone, or empty text, ends here; the indexing below needs at
  // least one character left.
  if (first == last) return {};
  const auto begin = static_cast<std::size_t>(all[first].data() - text.data());
  const auto end = static_cast<std::size_t>(all[last - 1].data() + all[last - 1].size() - text.data());
  return text.substr(begin, end - begin);
}

// The first line: everything before the first line feed that is a character of its own (a line
// feed after a carriage return belongs to one character with it and ends nothing).
std::string_view firstTitleLine(std::string_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    // With "A\r\nB\nC" the line feed at index 2 is passed over and the one at index 4 ends the
    // line, giving "A\r\nB".
    if (text[index] == '\n' && (index == 0 || text[index - 1] != '\r')) return text.substr(0, index);
  }
  return text;
}

// The file name of the path without its last extension ("Plan.final" of "/notes/Plan.final.md").
std::string titleFileNameWithoutExtension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A dot in first place starts a hidden file's name and not an extension, so ".notes" stays
  // whole, while "archive.tar.gz" becomes "archive.tar".
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// Builds the error without throwing it; callers throw it to end a run whose title must not be
// written.
std::system_error titleCancellation() { return std::system_error(asio::error::operation_aborted); }

// A cancellation that is not the task's own. generateTitle answers it with the fallback and logs
// nothing.
bool isTitleURLCancellation(const std::exception_ptr& error) {
  return isCancellationError(error) && !isTaskCancellation(error);
}

// Keeps the configuration's order, which matters because availableModel takes the first entry.
std::vector<std::string> installedChatModelsFromConfiguration() {
  std::vector<std::string> identifiers;
  for (const LocalModelConfig::Descriptor& descriptor : LocalModelConfig::availableChatDescriptors()) {
    identifiers.push_back(descriptor.identifier);
  }
  return identifiers;
}

}  // namespace

TitleService& TitleService::shared() {
  static TitleService* service = new TitleService(Options{});
  return *service;
}

// An empty installedChatModels is replaced here, so the member can be called without a check. The
// subprocess is held by reference and must outlive the service.
TitleService::TitleService(Options options)
    : services_(options.resolved()),
      subprocess_(options.subprocess != nullptr ? *options.subprocess : AISubprocess::shared()),
      installedChatModels_(options.installedChatModels
                               ? std::move(options.installedChatModels)
                               : InstalledChatModels(installedChatModelsFromConfiguration)) {}

// ---- Cleaning -------------------------------------------------------------------------------------

std::string TitleService::sanitizeTitle(std::string_view reply) {
  // Trimming comes first so that a leading blank line is not taken as the title, and the length
  // cut comes last so that labels and quotes use up none of the 80 characters. The reply Title:
  // "Budget" with an explanation on the next line is cut to its first line, loses the label, then
  // the quotes, and ends as Budget. The intermediate strings are named because the views taken
  // from them must stay valid.
  const std::string trimmed = trimWhitespaceAndNewlines(reply);
  const std::string unlabelled = stripLabelPrefix(firstTitleLine(trimmed));
  return std::string(characterPrefix(trimTitleEdgeCharacters(unlabelled), kMaximumTitleCharacters));
}

asio::awaitable<std::string> TitleService::fallbackTitleForMissingSummary(std::int64_t itemId,
                                                                          std::string originalTitle) {
  // A title that is not blank settles the result without a database read. If cleaning leaves
  // nothing of it, as with "---", the answer is kUntitled and the item's stored fields are not
  // tried.
  if (!isBlank(originalTitle)) {
    std::string cleaned = sanitizeTitle(trimWhitespaceAndNewlines(originalTitle));
    co_return cleaned.empty() ? std::string(kUntitled) : cleaned;
  }
  // The item is read after the database reports its start-up as done.
  auto startup = services_.database->waitForStartupReady();
  co_await std::move(startup);
  auto read = [db = services_.database, itemId] { return db->items().getItemById(itemId); };
  auto reading = services_.database->performPipelineRead(std::move(read));
  const std::optional<Item> item = co_await std::move(reading);
  if (!item) co_return std::string(kUntitled);
  std::string candidate = trimWhitespaceAndNewlines(item->title);
  // Each later source is tried when the one before is blank. Cleaning happens once, after the
  // choice, so a stored title of "--" ends as kUntitled even if a display name exists.
  if (candidate.empty()) candidate = trimWhitespaceAndNewlines(item->displayName);
  if (candidate.empty()) {
    if (const std::optional<std::string> path = item->metadataString("filepath")) {
      candidate = titleFileNameWithoutExtension(*path);
    }
  }
  std::string cleaned = sanitizeTitle(candidate);
  co_return cleaned.empty() ? std::string(kUntitled) : cleaned;
}

// ---- Runs -----------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> TitleService::availableModel() {
  // The list is fetched anew on each call, so a change in what the function reports shows up at
  // the next one.
  std::vector<std::string> installed = installedChatModels_();
  if (installed.empty()) co_return std::nullopt;
  co_return std::move(installed.front());
}

// A staged run keeps the language its context carries; otherwise the current setting is read at
// the time of the call.
AILanguage TitleService::runLanguage(const std::optional<PipelineStageAIContext>& stageContext) const {
  return stageContext ? stageContext->language : LanguageSettings::current(*services_.defaults);
}

asio::awaitable<std::optional<std::string>> TitleService::storedSummary(std::int64_t itemId,
                                                                        AILanguage language) {
  // Looks for a summary in the run's language first and then for a valid one in any language. Both
  // lookups sit in one read closure, which owns its copy of the language string because it
  // outlives this statement.
  auto read = [db = services_.database, itemId,
               lang = std::string(rawValue(language))]() -> std::optional<std::string> {
    KnowledgeStore& knowledge = db->knowledge();
    if (const std::optional<KnowledgeStore::StoredSummary> stored = knowledge.getItemSummary(itemId, lang)) {
      std::string text = trimWhitespaceAndNewlines(stored->summary);
      // A blank text or a failure placeholder counts as missing, which gives the second lookup its
      // chance.
      if (!text.empty() && !SummaryService::isMicroSummaryFailurePlaceholder(text)) return text;
    }
    if (const std::optional<KnowledgeStore::AnyLanguageSummary> any =
            knowledge.getAnyValidItemSummary(itemId, kInvalidSummaryPlaceholder)) {
      return trimWhitespaceAndNewlines(any->summary);
    }
    return std::nullopt;
  };
  auto reading = services_.database->performPipelineRead(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<std::optional<std::string>> TitleService::generateTitle(
    std::int64_t itemId, std::string originalTitle, std::string /*content*/,
    bool propagateLocalInfrastructure, std::optional<PipelineStageAIContext> stageContext) {
  auto readTitle = [db = services_.database, itemId] { return db->knowledge().getModelTitle(itemId); };
  auto readingTitle = services_.database->performPipelineRead(std::move(readTitle));
  std::optional<std::string> stored = co_await std::move(readingTitle);
  // A stored title ends the run before the summary or the model is touched, so repeated calls cost
  // one read and do not replace it.
  if (stored && !isBlank(*stored)) co_return stored;

  const AILanguage language = runLanguage(stageContext);
  auto readingSummary = storedSummary(itemId, language);
  const std::optional<std::string> summary = co_await std::move(readingSummary);
  if (!summary || summary->empty()) {
    services_.logger->info("[TitleService] Micro summary missing for item #" + std::to_string(itemId) +
                               "; falling back to raw title.",
                           LogCategory::titles);
    auto falling = fallbackTitleForMissingSummary(itemId, std::move(originalTitle));
    co_return co_await std::move(falling);
  }
  // Text that is not empty can still count no word pieces; it is treated like a missing summary,
  // and no model request is made.
  if (SummaryService::wordPieceCount(*summary) == 0) {
    services_.logger->info("[TitleService] Micro summary empty (0 words) for item #" +
                               std::to_string(itemId) + "; reusing raw title.",
                           LogCategory::titles);
    auto falling = fallbackTitleForMissingSummary(itemId, std::move(originalTitle));
    co_return co_await std::move(falling);
  }

  std::string user = Prompts::titleFromSummaryPrompt(language, promptTitle(originalTitle)) +
                     "\n\nMicro summary:\n" + *summary;
  // Noted now because stageContext is moved into the request below, while the error handling
  // afterwards still has to know whether there was one.
  const bool staged = stageContext.has_value();
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
  // fallback is awaited after the handlers. originalTitle is copied into the request, not moved,
  // because that fallback needs it.
  std::exception_ptr failure;
  try {
    auto requesting = requestAndStore(itemId, originalTitle, std::move(user), propagateLocalInfrastructure,
                                      std::move(stageContext));
    co_return co_await std::move(requesting);
  } catch (...) {
    failure = std::current_exception();
  }

  // A task cancellation is passed on when the caller asked for propagation; otherwise it goes to
  // the fallback without a log entry.
  if (isTaskCancellation(failure)) {
    if (propagateLocalInfrastructure) std::rethrow_exception(failure);
  } else if (!isTitleURLCancellation(failure)) {
    try {
      // Thrown again just to sort it by type. A bare throw in the handlers below sends the same
      // exception on to the caller.
      std::rethrow_exception(failure);
    } catch (const AISubprocessError& refusal) {
      if (!refusal.isLocalInfrastructureBlocked()) {
        services_.logger->error("TitleService error: " + describeException(failure), LogCategory::titles);
      } else {
        services_.logger->warning("TitleService local helper unavailable for item #" +
                                      std::to_string(itemId) + ": " + describeException(failure),
                                  LogCategory::titles);
        // The one error branch that can end with nothing: a blocked local helper is either
        // reported to the caller or answered with no title, but not with the fallback.
        if (propagateLocalInfrastructure) throw;
        co_return std::nullopt;
      }
    } catch (const DBWriteError&) {
      // A staged run must learn that its write failed, whatever propagateLocalInfrastructure says.
      // Without a stage the error is logged and the fallback follows.
      if (staged) throw;
      services_.logger->error("TitleService error: " + describeException(failure), LogCategory::titles);
    } catch (...) {
      services_.logger->error("TitleService error: " + describeException(failure), LogCategory::titles);
    }
  }
  auto falling = fallbackTitleForMissingSummary(itemId, std::move(originalTitle));
  co_return co_await std::move(falling);
}

asio::awaitable<std::optional<std::string>> TitleService::requestAndStore(
    std::int64_t itemId, std::string originalTitle, std::string user, bool propagateLocalInfrastructure,
    std::optional<PipelineStageAIContext> stageContext) {
  // stageContext lives in this coroutine's frame, so the references given to modelReply and store
  // stay valid while they are awaited.
  auto asking = modelReply(std::move(user), propagateLocalInfrastructure, stageContext);
  const std::optional<std::string> reply = co_await std::move(asking);
  // Having no reply is different from an unusable one: nothing is passed on as it is, while a
  // reply that cleans to empty, such as a pair of quotes, gets the fallback below.
  if (!reply) co_return std::nullopt;

  std::string title = sanitizeTitle(*reply);
  if (title.empty()) {
    auto falling = fallbackTitleForMissingSummary(itemId, std::move(originalTitle));
    co_return co_await std::move(falling);
  }
  // The model call can take long, so cancellation is checked once more before anything is written.
  // A run cancelled by now neither stores nor announces its title.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw titleCancellation();

  // Storing must come before announcing: an exception from store skips the notice, so a title
  // refused as stale is not announced. Both calls get a copy because the title is also the return
  // value.
  auto storing = store(itemId, title, stageContext);
  co_await std::move(storing);
  auto announcing = announce(itemId, title);
  co_await std::move(announcing);
  co_return title;
}

asio::awaitable<std::optional<std::string>> TitleService::modelReply(
    std::string user, bool propagateLocalInfrastructure,
    const std::optional<PipelineStageAIContext>& stageContext) {
  // The mode is read for each request, so a changed setting applies from the next title on. The
  // online text is returned without a check here; requestAndStore deals with one that cleans to
  // empty.
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::online) {
    auto completing = completeForStage(*services_.pipelineClient, std::string(kSystemPrompt), std::move(user),
                                       RemoteModelRole::aiTitle, kMaxTokens, kTemperature, stageContext);
    OpenRouterPipelineClient::CompletionResult completion = co_await std::move(completing);
    co_return std::move(completion.text);
  }

  // Checked before the helper is asked. The propagation flag decides whether a missing model is an
  // error for the caller or simply no title.
  if (installedChatModels_().empty()) {
    if (propagateLocalInfrastructure) {
      throw AISubprocessError::helperUnavailable(std::string(kChatModelMissingText));
    }
    co_return std::nullopt;
  }
  // The supervisor checks the mode again, the governor's language-model lane and the start-up.
  auto chatting =
      subprocess_.chat(std::move(user), std::string(), {}, static_cast<int>(kMaxTokens), std::nullopt);
  std::string text = co_await std::move(chatting);
  // An empty local reply is an error here and is sorted by generateTitle's handlers, instead of
  // reaching the cleaning step.
  if (text.empty()) throw AISubprocessError::invalidResponse();
  co_return text;
}

// Without a stage context this is a plain write after start-up. With one, a refusal before or
// during the write is thrown as a cancellation, so a normal return from the staged path means the
// guarded write was not stale.
asio::awaitable<void> TitleService::store(std::int64_t itemId, std::string title,
                                          const std::optional<PipelineStageAIContext>& stageContext) {
  platform::Clock* clock = services_.clock;
  if (!stageContext) {
    auto startup = services_.database->waitForStartupReady();
    co_await std::move(startup);
    auto write = [db = services_.database, itemId, title = std::move(title), clock] {
      // The clock is read inside the closure, so the stamp is the time at which the write runs,
      // not the time at which it was handed over.
      db->knowledge().setModelTitle(itemId, title, clock->wallNow());
    };
    auto writing = services_.database->performWrite(std::move(write));
    co_await std::move(writing);
    co_return;
  }
  // Permission can lapse between this question and the write, so performMutation's result is
  // tested for staleness as well.
  auto allowed = stageContext->persistAllowed(itemId, *services_.database);
  if (!co_await std::move(allowed)) throw titleCancellation();
  auto write = [itemId, title = std::move(title), clock](SourcesDatabase& db) {
    db.knowledge().setModelTitleThrowing(itemId, title, clock->wallNow(), kPersistOperation);
  };
  auto guarded =
      stageContext->performMutation(itemId, *services_.database, kPersistOperation, std::move(write));
  const SourceMutationResult<void> result = co_await std::move(guarded);
  if (result.isStale()) throw titleCancellation();
}

asio::awaitable<void> TitleService::announce(std::int64_t itemId, std::string title) {
  auto identify = [db = services_.database, itemId] { return adapterIdentifierForItem(*db, itemId); };
  auto reading = services_.database->performPipelineRead(std::move(identify));
  const std::optional<std::string> identifier = co_await std::move(reading);
  // An item without an identifier is still announced, with an empty filepath; observers can rely
  // on itemId, which is present in every such notice.
  nlohmann::json userInfo = {
      {"itemId", itemId}, {"filepath", identifier.value_or("")}, {"title", std::move(title)}};
  auto post = [center = services_.notificationCenter, userInfo = std::move(userInfo)]() mutable {
    center->post(quorvelDidUpdateModelTitle, std::move(userInfo));
  };
  // The post runs on the main queue's executor and is awaited, so an exception from this step
  // would reach generateTitle after the title has been stored.
  auto posting = platform::runOn(services_.mainQueue->executor(), std::move(post));
  co_await std::move(posting);
}

}  // namespace quorvel
