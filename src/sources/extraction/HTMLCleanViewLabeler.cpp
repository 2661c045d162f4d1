/*
 * Asks a language model which blocks of a page are junk and merges its answers into one set of
 * labels. label checks the page's size and hands over to labelWindows, which cuts the blocks into
 * windows and keeps a bounded number of them running. Each window runs on its own strand through
 * runWindow and requestLabels, which sends the prompt, reads the answer and may try once more.
 * Outcomes come back through a shared mailbox that the run empties one at a time, so the merge
 * needs no lock. A failure or cancellation ends the run only after the windows in flight have
 * delivered.
 */
#include "sources/extraction/HTMLCleanViewLabeler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/JsonNesting.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {

namespace {

constexpr std::string_view kLogPrefix = "[HTMLCleanView] ";
constexpr std::string_view kExpectedRemoveArray = "expected JSON object with remove array";

// The detail appears only in the malformed-output message; the other kinds have fixed texts, so
// their factories pass an empty detail.
std::string describeError(HTMLCleanViewError::Kind kind, const std::string& detail) {
  switch (kind) {
    case HTMLCleanViewError::Kind::malformedModelOutput:
      return "Clean view could not read the model response: " + detail;
    case HTMLCleanViewError::Kind::notHTMLDerived:
      return "Clean view is only available for HTML-derived items.";
    case HTMLCleanViewError::Kind::missingContent:
      return "No HTML text is available to clean.";
    case HTMLCleanViewError::Kind::missingOpenRouterKey:
      return "OpenRouter API key required for Clean view.";
    case HTMLCleanViewError::Kind::pageTooLarge:
      return "This page is too large to clean.";
  }
  return {};
}

// Rounds to the nearest whole millisecond, halves away from zero: 2.4 ms gives 2 and 2.5 ms gives
// 3.
std::int64_t roundedMilliseconds(std::chrono::steady_clock::duration elapsed) {
  return std::llround(std::chrono::duration<double, std::milli>(elapsed).count());
}

// The sum stays empty until a reply reports a figure, which keeps "not reported" apart from zero.
// Reports of none, 120 and 80 give 200.
void addTokens(std::optional<std::int64_t>& sum, const std::optional<std::int64_t>& reported) {
  if (reported) sum = sum.value_or(0) + *reported;
}

// The window's figures across its attempts, filled as replies come in.
struct WindowTally {
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<std::string> generationId;
  std::optional<std::string> provider;

  // Token counts add up over the attempts because each request is counted, while id and provider
  // describe the latest reply that named them.
  void add(const HTMLCleanViewRequestResult& reply) {
    addTokens(promptTokens, reply.promptTokens);
    addTokens(completionTokens, reply.completionTokens);
    // A later attempt's id wins; an attempt that names none leaves the earlier one.
    if (reply.generationId) generationId = reply.generationId;
    if (reply.provider) provider = reply.provider;
  }
};

// What every attempt of one window shares. Lives in requestLabels' frame.
struct AttemptContext {
  std::string trace;
  std::string logPrefix;
  std::int64_t targetCount = 0;
  std::int64_t contextCount = 0;
  std::int64_t maxTokens = 0;
  // Targets and context together: the ids an answer may mention. targetBlockIds is the part of
  // them that may yield labels.
  std::set<std::string> requestBlockIds;
  std::set<std::string> targetBlockIds;
  // Borrowed from requestLabels' parameters, like the clock below, so the context must not outlive
  // that frame.
  const HTMLCleanViewRequestFunction* completion = nullptr;
  platform::Clock* clock = nullptr;
  WindowTally tally;
};

// One attempt: the request, then the answer read against the window's ids.
asio::awaitable<std::vector<HTMLCleanViewLabel>> attempt(AttemptContext& context, std::int64_t number,
                                                         std::string user, const std::string& system) {
  const auto started = context.clock->steadyNow();
  // Logged before the call because the prompt is moved into the request and could not be measured
  // afterwards.
  LogInfo(context.logPrefix + " request_start attempt=" + std::to_string(number) + " targets=" +
              std::to_string(context.targetCount) + " context=" + std::to_string(context.contextCount) +
              " promptChars=" + std::to_string(htmlCleanViewCharacterCount(user)) +
              " maxTokens=" + std::to_string(context.maxTokens),
          LogCategory::openrouter);
  const auto logFailure = [&](const std::exception_ptr& error) {
    LogWarning(context.logPrefix + " request_error attempt=" + std::to_string(number) +
                   " elapsedMs=" + std::to_string(roundedMilliseconds(context.clock->steadyNow() - started)) +
                   " error=" + describeException(error),
               LogCategory::openrouter);
  };

  HTMLCleanViewRequestResult reply;
  try {
    auto request = (*context.completion)(context.trace, system, std::move(user), context.maxTokens);
    reply = co_await std::move(request);
  } catch (...) {
    // Logged and thrown on unchanged; requestLabels decides by the type of the error whether to
    // try again.
    logFailure(std::current_exception());
    throw;
  }
  // Counted before the answer is parsed, so the tokens of a malformed reply still reach the
  // window's diagnostics.
  context.tally.add(reply);
  LogInfo(context.logPrefix + " request_end attempt=" + std::to_string(number) +
              " elapsedMs=" + std::to_string(roundedMilliseconds(context.clock->steadyNow() - started)) +
              " responseChars=" + std::to_string(htmlCleanViewCharacterCount(reply.text)),
          LogCategory::openrouter);
  // A reply that arrives but cannot be used therefore logs request_end first and then
  // request_error for the same attempt.
  try {
    co_return HTMLCleanViewLabeler::parseLabels(reply.text, context.requestBlockIds, context.targetBlockIds);
  } catch (...) {
    logFailure(std::current_exception());
    throw;
  }
}

}  // namespace

// ---- Errors and diagnostics -------------------------------------------------------------------

HTMLCleanViewError::HTMLCleanViewError(Kind kind, std::string detail, const std::string& description)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

HTMLCleanViewError HTMLCleanViewError::malformedModelOutput(std::string detail) {
  // The description must be built before the detail is moved into the error on the next line.
  const std::string description = describeError(Kind::malformedModelOutput, detail);
  return HTMLCleanViewError(Kind::malformedModelOutput, std::move(detail), description);
}
HTMLCleanViewError HTMLCleanViewError::notHTMLDerived() {
  return HTMLCleanViewError(Kind::notHTMLDerived, {}, describeError(Kind::notHTMLDerived, {}));
}
HTMLCleanViewError HTMLCleanViewError::missingContent() {
  return HTMLCleanViewError(Kind::missingContent, {}, describeError(Kind::missingContent, {}));
}
HTMLCleanViewError HTMLCleanViewError::missingOpenRouterKey() {
  return HTMLCleanViewError(Kind::missingOpenRouterKey, {}, describeError(Kind::missingOpenRouterKey, {}));
}
HTMLCleanViewError HTMLCleanViewError::pageTooLarge() {
  return HTMLCleanViewError(Kind::pageTooLarge, {}, describeError(Kind::pageTooLarge, {}));
}

// Figures that no reply gave are left out of the object instead of being written as null or zero.
nlohmann::json HTMLCleanViewWindowDiagnostics::metadataObject() const {
  nlohmann::json object = {{"index", index}, {"elapsedMs", elapsedMs}, {"attempts", attempts}};
  if (promptTokens) object["promptTokens"] = *promptTokens;
  if (completionTokens) object["completionTokens"] = *completionTokens;
  if (generationId) object["generationId"] = *generationId;
  if (provider) object["provider"] = *provider;
  return object;
}

nlohmann::json HTMLCleanViewRunDiagnostics::metadataObject() const {
  // Windows are recorded in the order they finish, so they are put in index order here. Sorting
  // pointers leaves the stored vector untouched and copies no diagnostics.
  std::vector<const HTMLCleanViewWindowDiagnostics*> byIndex;
  byIndex.reserve(windows.size());
  for (const HTMLCleanViewWindowDiagnostics& window : windows) byIndex.push_back(&window);
  std::stable_sort(byIndex.begin(), byIndex.end(),
                   [](const auto* lhs, const auto* rhs) { return lhs->index < rhs->index; });
  nlohmann::json windowObjects = nlohmann::json::array();
  for (const HTMLCleanViewWindowDiagnostics* window : byIndex)
    windowObjects.push_back(window->metadataObject());
  return {{"runId", runId},
          {"elapsedMs", elapsedMs},
          {"sourceCharacters", sourceCharacters},
          {"blockCount", blockCount},
          {"windowCount", windowCount},
          {"maxConcurrentRequests", maxConcurrentRequests},
          {"windows", std::move(windowObjects)}};
}

// ---- Messages -----------------------------------------------------------------------------------

const std::string& HTMLCleanViewLabeler::systemMessage() {
  // Built once, on first use; initialisation of a local static is thread-safe, so windows on
  // different threads can share the string. Sorting the junk types makes the text independent of
  // the order in which they are declared.
  static const std::string message = [] {
    std::vector<std::string_view> types(kHTMLCleanViewJunkTypes.begin(), kHTMLCleanViewJunkTypes.end());
    std::sort(types.begin(), types.end());
    std::string text =
        "You label junk blocks in saved HTML-derived page text. Never rewrite, summarize, or invent content. "
        "Return exactly one minified JSON object and nothing else: {\"remove\":[[\"block_id\",\"junk_type\","
        "0.95]]}. Do not include keep lists, commentary, markdown, or code fences. Junk types must be one "
        "of: ";
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) text += ", ";
      text += types[i];
    }
    text += ". If uncertain, omit the block. If no target block should be removed, return {\"remove\":[]}.";
    return text;
  }();
  return message;
}

std::string HTMLCleanViewLabeler::prompt(const Window& window) {
  std::string text =
      "Remove only deterministic junk: navigation, footers, cookie banners, ads, newsletter promos, app "
      "shell, related-content blocks, duplicated chrome, or technical boilerplate.\n"
      "Keep article body, authored examples, textarea/default snippet text, quotes, code, tables, "
      "comments, and anything uncertain.\n"
      "Return remove rows only for target block IDs. Context blocks help classification but context-only "
      "IDs are never removable.\n"
      "Output schema: {\"remove\":[[\"b0001\",\"nav\",0.95]]}. No other keys.\n";
  // Each block is "[role] id", its text and an empty line; the empty line ends with the final line
  // feed.
  const auto addBlock = [&text](std::string_view role, const HTMLCleanViewBlock& block) {
    text += "\n[";
    text += role;
    text += "] ";
    text += block.id;
    text += "\n";
    text += block.text;
    text += "\n";
  };
  // All context comes before the targets, including the blocks that follow them in the page. With
  // blocks 5 to 7 as targets and two context blocks on each side, the order is 3, 4, 8, 9, 5, 6,
  // 7; the role tag tells the model which is which.
  for (const HTMLCleanViewBlock& block : window.contextBlocks) addBlock("context", block);
  for (const HTMLCleanViewBlock& block : window.targetBlocks) addBlock("target", block);
  return text;
}

// ---- Windows ------------------------------------------------------------------------------------

std::vector<HTMLCleanViewLabeler::Window> HTMLCleanViewLabeler::makeWindows(
    const std::vector<HTMLCleanViewBlock>& blocks) {
  // Greedy and in page order: each window takes blocks until the target count or the cost bound
  // stops it, and the next window starts where it ended. So each block is a target in exactly one
  // window, though it may be context in others. No blocks give no windows.
  std::vector<Window> windows;
  const std::size_t count = blocks.size();
  std::size_t first = 0;
  while (first < count) {
    std::size_t end = first;
    std::int64_t cost = 0;
    while (end < count && end - first < static_cast<std::size_t>(kMaxTargetsPerWindow)) {
      const HTMLCleanViewBlock& block = blocks[end];
      // The cost is counted in characters of id and text plus a fixed overhead per block. Context
      // blocks are not counted, so a window's prompt can be longer than its cost suggests.
      const std::int64_t blockCost = htmlCleanViewCharacterCount(block.id) +
                                     htmlCleanViewCharacterCount(block.text) + kBlockCostOverhead;
      // The first block of a window is taken whatever it costs.
      if (end > first && cost + blockCost > kMaxWindowCost) break;
      cost += blockCost;
      ++end;
    }
    Window window;
    window.targetBlocks.assign(blocks.begin() + static_cast<std::ptrdiff_t>(first),
                               blocks.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t side = static_cast<std::size_t>(kContextBlocksPerSide);
    // The test avoids unsigned wrap-around near the start of the page: with a side of 2 and first
    // at 1, context begins at block 0. The min below does the same for the end of the page.
    const std::size_t before = first >= side ? first - side : 0;
    const std::size_t after = std::min(count, end + side);
    for (std::size_t i = before; i < first; ++i) window.contextBlocks.push_back(blocks[i]);
    for (std::size_t i = end; i < after; ++i) window.contextBlocks.push_back(blocks[i]);
    windows.push_back(std::move(window));
    first = end;
  }
  return windows;
}

// ---- Answers ------------------------------------------------------------------------------------

std::vector<HTMLCleanViewLabel> HTMLCleanViewLabeler::parseLabels(
    std::string_view text, const std::set<std::string>& requestBlockIds,
    const std::set<std::string>& targetBlockIds) {
  // Checked before the JSON reader sees the text, so an answer with broken encoding becomes
  // malformed output, which requestLabels retries.
  if (!isValidUtf8(text)) throw HTMLCleanViewError::malformedModelOutput(std::string(kExpectedRemoveArray));
  // The reader's own error passes unchanged: an answer that is not JSON is not retried.
  const nlohmann::json root = platform::parseBoundedJsonOrThrow(text);
  // The lookup is made only on an object; for any other JSON value the test below stops at
  // is_object and does not use the iterator.
  const auto remove = root.is_object() ? root.find("remove") : root.end();
  if (!root.is_object() || remove == root.end() || !remove->is_array()) {
    throw HTMLCleanViewError::malformedModelOutput(std::string(kExpectedRemoveArray));
  }
  std::vector<HTMLCleanViewLabel> labels;
  // One bad row rejects the whole answer, including the good rows before it. Elements after the
  // third are ignored, and an empty array is a valid answer that gives no labels.
  for (const nlohmann::json& row : *remove) {
    // A JSON Boolean is no number, so a confidence of true is as invalid as one in quotes.
    if (!row.is_array() || row.size() < 3 || !row[0].is_string() || !row[1].is_string() ||
        !row[2].is_number()) {
      throw HTMLCleanViewError::malformedModelOutput("invalid remove row");
    }
    const std::string& blockId = row[0].get_ref<const std::string&>();
    const std::string& junkType = row[1].get_ref<const std::string&>();
    const double confidence = row[2].get<double>();
    // Ids and junk types are checked before the two filters below, so a row that would be dropped
    // anyway still makes the answer malformed if it names something unknown.
    if (!requestBlockIds.contains(blockId)) {
      throw HTMLCleanViewError::malformedModelOutput("unknown block id " + blockId);
    }
    if (!isHTMLCleanViewJunkType(junkType)) {
      throw HTMLCleanViewError::malformedModelOutput("unknown junk type " + junkType);
    }
    // A context id is known to the request but belongs to another window's targets, so its row is
    // skipped without an error.
    if (!targetBlockIds.contains(blockId)) continue;
    if (confidence < kHTMLCleanViewMinimumConfidence) continue;
    // A confidence above one is accepted and capped: 1.2 is stored as 1.0. One that equals the
    // minimum is kept.
    labels.push_back({blockId, junkType, std::min(confidence, 1.0)});
  }
  return labels;
}

// ---- One window ---------------------------------------------------------------------------------

asio::awaitable<HTMLCleanViewLabeler::WindowResult> HTMLCleanViewLabeler::requestLabels(
    Window window, std::string runId, std::int64_t windowIndex, std::int64_t windowCount,
    HTMLCleanViewRequestFunction completion, platform::Clock& clock) {
  AttemptContext context;
  context.trace =
      "run=" + runId + " window=" + std::to_string(windowIndex) + "/" + std::to_string(windowCount);
  context.logPrefix = std::string(kLogPrefix) + context.trace;
  context.targetCount = static_cast<std::int64_t>(window.targetBlocks.size());
  context.contextCount = static_cast<std::int64_t>(window.contextBlocks.size());
  // The completion budget grows out of the target count alone, since only targets can produce rows
  // worth keeping.
  context.maxTokens = HTMLCleanViewService::labelCompletionTokenBudget(context.targetCount);
  // Target ids go into both sets; context ids are added to the request set only, which is what
  // lets parseLabels tell the two apart.
  for (const HTMLCleanViewBlock& block : window.targetBlocks) {
    context.requestBlockIds.insert(block.id);
    context.targetBlockIds.insert(block.id);
  }
  for (const HTMLCleanViewBlock& block : window.contextBlocks) context.requestBlockIds.insert(block.id);
  context.completion = &completion;
  context.clock = &clock;
  const std::string user = prompt(window);
  // Taken once before the first attempt, so the window's elapsed time covers a retry as well; each
  // attempt logs its own time.
  const auto started = clock.steadyNow();

  std::int64_t attempts = 1;
  std::vector<HTMLCleanViewLabel> labels;
  // The catch blocks only record what happened, because C++ does not allow co_await inside a
  // handler. The second attempt has to be started after the handlers have ended.
  bool retry = false;
  std::exception_ptr failure;
  try {
    auto first = attempt(context, 1, user, systemMessage());
    labels = co_await std::move(first);
  } catch (const HTMLCleanViewError& error) {
    // Only an answer of the wrong shape is worth asking for again. Errors from the request itself
    // and other kinds of error end the window after one attempt.
    if (error.kind() == HTMLCleanViewError::Kind::malformedModelOutput) {
      retry = true;
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogWarning(context.logPrefix + " failed error=" + describeException(failure), LogCategory::openrouter);
    std::rethrow_exception(failure);
  }
  if (retry) {
    LogWarning(context.logPrefix + " retry malformed_output", LogCategory::openrouter);
    // The second prompt is the first one with the reminder appended, so the model sees the same
    // blocks and the id sets in the context stay valid.
    attempts = 2;
    // A second failure ends the window; its request_error line is the last word on it.
    auto second = attempt(context, 2, user + std::string(kRetryReminder), systemMessage());
    labels = co_await std::move(second);
  }

  WindowResult result;
  result.labels = std::move(labels);
  result.diagnostics.index = windowIndex;
  result.diagnostics.elapsedMs = roundedMilliseconds(clock.steadyNow() - started);
  result.diagnostics.attempts = attempts;
  // Totals over both attempts, not the figures of the successful one alone.
  result.diagnostics.promptTokens = context.tally.promptTokens;
  result.diagnostics.completionTokens = context.tally.completionTokens;
  result.diagnostics.generationId = context.tally.generationId;
  result.diagnostics.provider = context.tally.provider;
  co_return result;
}

// ---- The run ------------------------------------------------------------------------------------

struct HTMLCleanViewLabeler::WindowRequest {
  // The outcome of one window: its result or its error.
  struct Outcome {
    // runWindow fills exactly one of the two fields; the run tests the error before it reads the
    // result.
    std::optional<WindowResult> result;
    std::exception_ptr error;
  };

  // Where the windows' outcomes meet the run: windows deliver from their own strands, the run takes
  // one outcome at a time in its own coroutine.
  class Mailbox {
   public:
    // The waiter is taken out under the lock but called after it is released. A resumed wait locks
    // the same mutex in take(), so calling it while holding the lock could deadlock.
    void deliver(Outcome outcome) {
      std::function<void()> wake;
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        wake = std::exchange(waiter_, nullptr);
      }
      if (wake) wake();
    }

    // The next outcome. When cancellable, nothing once the awaiting coroutine has been cancelled:
    // the wait then ends at the cancellation, and outcomes stay for a later call.
    asio::awaitable<std::optional<Outcome>> next(bool cancellable) {
      // The state is asked again after the wait, so it shows a cancellation that arrives while the
      // coroutine is suspended.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      const auto cancelled = [&] {
        return cancellable && state.cancelled() != asio::cancellation_type::none;
      };
      // Cancellation is tested before the queue, so a cancelled run stops even when outcomes are
      // ready; they remain queued for the draining loop in labelWindows.
      if (cancelled()) co_return std::nullopt;
      if (std::optional<Outcome> ready = take()) co_return ready;

      // Named, not written inside the co_await (see platform/Coroutines.h).
      auto initiation = [this, cancellable](auto handler) {
        // The slot has to be read before the handler is moved into the resumption on the next
        // line.
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        std::function<void()> resume = platform::resumptionOf(std::move(handler));
        {
          std::lock_guard lock(mutex_);
          // The queue is checked again under the lock that deliver uses. An outcome that arrived
          // after take() above found no waiter to wake, and storing one now would leave this wait
          // asleep.
          if (outcomes_.empty()) {
            waiter_ = std::move(resume);
            resume = nullptr;
          }
        }
        // Still set only when an outcome was already queued, so the wait ends at once and no
        // cancellation handler is installed.
        if (resume) {
          resume();
          return;
        }
        // The wake-up is taken under the lock, so a delivery and a cancellation never both resume.
        // The handler runs on the run's own executor, where its cancellation is emitted; asio
        // clears the slot when the wait ends.
        if (cancellable && slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) {
            std::function<void()> wake;
            {
              std::lock_guard lock(mutex_);
              wake = std::exchange(waiter_, nullptr);
            }
            if (wake) wake();
          });
        }
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                            asio::use_awaitable);
      // A wake-up can come from a delivery or from the cancellation. In an uncancellable wait only
      // a delivery wakes it, so with one reader take() finds an outcome.
      if (cancelled()) co_return std::nullopt;
      co_return take();
    }

   private:
    std::optional<Outcome> take() {
      std::lock_guard lock(mutex_);
      if (outcomes_.empty()) return std::nullopt;
      Outcome outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
      return outcome;
    }

    // Guards both the queue and the waiter; windows on several threads may deliver while the run
    // is reading.
    std::mutex mutex_;
    std::deque<Outcome> outcomes_;
    // Holds one waiter: a second next() during a wait would replace the first, so calls must
    // follow one another.
    std::function<void()> waiter_;
  };

  Window window;
  std::string runId;
  std::int64_t windowIndex = 0;
  std::int64_t windowCount = 0;
  HTMLCleanViewRequestFunction completion;
  // Not owned. The clock has to outlive the windows, which holds because labelWindows does not
  // return before those it started have delivered.
  platform::Clock* clock = nullptr;
  // Shared with the run and its other windows, so the mailbox lives as long as someone may still
  // deliver to it.
  std::shared_ptr<Mailbox> mailbox;
};

// Every exception becomes an outcome, and each window delivers once. labelWindows counts on this:
// a window that ended without delivering would leave it waiting for ever.
asio::awaitable<void> HTMLCleanViewLabeler::runWindow(std::shared_ptr<WindowRequest> request) {
  WindowRequest::Outcome outcome;
  try {
    // The window is moved out of the request, which serves a single run; the request itself stays
    // alive in this coroutine's frame.
    auto labels = requestLabels(std::move(request->window), request->runId, request->windowIndex,
                                request->windowCount, request->completion, *request->clock);
    outcome.result = co_await std::move(labels);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  request->mailbox->deliver(std::move(outcome));
}

asio::awaitable<HTMLCleanViewLabelRun> HTMLCleanViewLabeler::label(std::vector<HTMLCleanViewBlock> blocks,
                                                                   std::int64_t sourceCharacterCount,
                                                                   std::string runId,
                                                                   HTMLCleanViewRequestFunction completion,
                                                                   Options options) {
  const auto blockCount = static_cast<std::int64_t>(blocks.size());
  // Both limits are inclusive, so a page exactly at them is accepted. The check comes before any
  // window is built, and a refused page costs no request.
  if (sourceCharacterCount > kMaxSourceCharacters || blockCount > kMaxBlocks) {
    LogWarning(std::string(kLogPrefix) + "run=" + runId + " page_too_large chars=" +
                   std::to_string(sourceCharacterCount) + " blocks=" + std::to_string(blockCount),
               LogCategory::openrouter);
    throw HTMLCleanViewError::pageTooLarge();
  }
  asio::any_io_executor windowExecutor =
      options.windowExecutor ? options.windowExecutor : platform::GlobalQueue::shared().executor();
  platform::Clock& clock = options.clock ? *options.clock : platform::Clock::system();
  // The windows must be waited for even after a cancellation, so the run watches for it itself.
  auto run = labelWindows(std::move(blocks), sourceCharacterCount, std::move(runId), std::move(completion),
                          std::move(windowExecutor), clock);
  auto guarded = platform::ignoringCancellation(std::move(run));
  co_return co_await std::move(guarded);
}

asio::awaitable<HTMLCleanViewLabelRun> HTMLCleanViewLabeler::labelWindows(
    std::vector<HTMLCleanViewBlock> blocks, std::int64_t sourceCharacterCount, std::string runId,
    HTMLCleanViewRequestFunction completion, asio::any_io_executor windowExecutor, platform::Clock& clock) {
  const auto started = clock.steadyNow();
  std::vector<Window> windows = makeWindows(blocks);
  const auto windowCount = static_cast<std::int64_t>(windows.size());
  // A page without blocks reports a concurrency of one but starts nothing, and the run returns
  // with no labels.
  const std::int64_t concurrency = std::min(std::max<std::int64_t>(windowCount, 1), kMaxConcurrentWindows);
  LogInfo(std::string(kLogPrefix) + "run=" + runId + " windowing windows=" + std::to_string(windowCount) +
              " blocks=" + std::to_string(blocks.size()) + " concurrent=" + std::to_string(concurrency),
          LogCategory::openrouter);

  HTMLCleanViewLabelRun run;
  run.diagnostics.runId = runId;
  run.diagnostics.sourceCharacters = sourceCharacterCount;
  run.diagnostics.blockCount = static_cast<std::int64_t>(blocks.size());
  run.diagnostics.windowCount = windowCount;
  run.diagnostics.maxConcurrentRequests = concurrency;

  auto mailbox = std::make_shared<WindowRequest::Mailbox>();
  // Keeps the handles of all windows started so far, finished ones included; inFlight, not the
  // size of this vector, tells how many still owe an outcome.
  std::vector<platform::TaskHandle> inFlightTasks;
  std::int64_t startedWindows = 0;
  std::int64_t inFlight = 0;
  const auto startNext = [&] {
    auto request = std::make_shared<WindowRequest>();
    // Moves the window out of the vector, so each position is used once; startedWindows is the
    // next position and windowIndex, counted from one, is its number in logs and diagnostics.
    request->window = std::move(windows[static_cast<std::size_t>(startedWindows)]);
    request->runId = runId;
    request->windowIndex = startedWindows + 1;
    request->windowCount = windowCount;
    request->completion = completion;
    request->clock = &clock;
    request->mailbox = mailbox;
    // A strand of its own, where the window's cancellation can be delivered safely.
    inFlightTasks.push_back(
        platform::coSpawn(asio::make_strand(windowExecutor), runWindow(std::move(request))));
    ++startedWindows;
    ++inFlight;
  };
  while (startedWindows < concurrency && startedWindows < windowCount) startNext();

  // Keyed by block id, which removes duplicates and gives the final labels a fixed order whatever
  // window finishes first.
  std::map<std::string, HTMLCleanViewLabel> merged;
  std::exception_ptr failure;
  while (inFlight > 0) {
    auto next = mailbox->next(true);
    std::optional<WindowRequest::Outcome> outcome = co_await std::move(next);
    if (!outcome) {
      // An empty outcome can only mean that this run was cancelled, which callers see as asio's
      // operation_aborted error.
      failure = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
      break;
    }
    // Lowered before the error is examined, because the failed window has already delivered. The
    // draining loop below then waits for exactly the others.
    --inFlight;
    if (outcome->error) {
      failure = outcome->error;
      break;
    }
    run.diagnostics.windows.push_back(outcome->result->diagnostics);
    for (HTMLCleanViewLabel& label : outcome->result->labels) {
      if (label.confidence < kHTMLCleanViewMinimumConfidence) continue;
      const auto existing = merged.find(label.blockId);
      // The higher confidence wins and a tie keeps the earlier label: 0.90 followed by 0.95 leaves
      // 0.95, and a later 0.95 changes nothing.
      if (existing != merged.end() && existing->second.confidence >= label.confidence) continue;
      merged[label.blockId] = std::move(label);
    }
    // One window starts for each one that succeeded, which keeps the number in flight at or below
    // the concurrency chosen above.
    if (startedWindows < windowCount) startNext();
  }

  if (failure) {
    // Windows not started stay so; those in flight are cancelled and awaited, their results dropped.
    for (const platform::TaskHandle& task : inFlightTasks) task.cancel();
    // Uses the uncancellable wait, since the run may itself be cancelled and a cancellable one
    // would return at once without an outcome. Each turn accounts for one delivery.
    while (inFlight > 0) {
      auto next = mailbox->next(false);
      co_await std::move(next);
      --inFlight;
    }
    // The first failure is the one reported; errors delivered while draining, such as those caused
    // by the cancellation, are dropped.
    std::rethrow_exception(failure);
  }

  run.diagnostics.elapsedMs = roundedMilliseconds(clock.steadyNow() - started);
  run.labels.reserve(merged.size());
  // Walks the map in key order, so labels come out sorted by block id as strings, not in page
  // order as such.
  for (auto& [blockId, label] : merged) run.labels.push_back(std::move(label));
  co_return run;
}

}  // namespace quorvel
