// Streamed chat completions: the reply's server-sent event lines are read as they arrive, and each
// data payload is turned into answer and reasoning segments handed to the caller at once. Payloads
// come in many shapes (chat-completion deltas, full messages, typed response events), so each is
// read strictly first and, when that fails, member by member.
#include <asio/this_coro.hpp>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterClientWire.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using json = nlohmann::json;
using Segment = OpenRouterClient::StreamSegment;
using openrouter_wire::presentMember;

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's text, which must outlive it. Line ends are not trimmed; a text
// of blanks alone gives an empty view.
std::string_view trimHorizontal(std::string_view text) {
  while (!text.empty() && isHorizontalSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHorizontalSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The returned pointer leads into the JSON value, so it is good only as long as the parsed payload
// is. Null stands alike for a missing, non-string and empty value, which lets callers chain
// fallbacks.
const std::string* nonEmptyString(const json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The elements of an array whose every element is an object; nothing for anything else.
std::optional<std::vector<const json*>> objectArray(const json* value) {
  // An empty array gives an empty list, not nothing, and some callers tell the two apart. The
  // pointers stay valid only while the parsed payload lives.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<const json*> objects;
  for (const json& element : *value) {
    // One element of another type discards the whole array, including the objects already
    // gathered.
    if (!element.is_object()) return std::nullopt;
    objects.push_back(&element);
  }
  return objects;
}

// --- The strict reading: every member of the right type, or no reading at all.

struct ReasoningDetail {
  std::optional<std::string> text;
  std::optional<std::string> summary;
};

struct ChoicePart {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  // Both a missing list and an empty one let the plain reasoning text be used instead.
  std::optional<std::vector<ReasoningDetail>> reasoningDetails;
};

struct TypedChoice {
  std::optional<ChoicePart> delta;
  std::optional<ChoicePart> message;
};

// The strict reading's result for one payload. An error, choices, usage and an event type may all
// be present in the same chunk, so none of them excludes the others.
struct TypedChunk {
  bool hasError = false;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  std::optional<std::vector<TypedChoice>> choices;
  std::optional<OpenRouterClient::Usage> usage;
  std::optional<std::string> type;
};

// The result says whether the member is acceptable, not whether it was there: a missing one
// returns true and leaves the target empty. False means a wrong type, which makes the caller give
// up the strict reading.
bool readString(const json* value, std::optional<std::string>& into) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  into = value->get<std::string>();
  return true;
}

bool readPart(const json* value, std::optional<ChoicePart>& into) {
  if (value == nullptr) return true;
  if (!value->is_object()) return false;
  ChoicePart part;
  if (!readString(presentMember(*value, "content"), part.content)) return false;
  if (!readString(presentMember(*value, "reasoning"), part.reasoning)) return false;
  if (const json* details = presentMember(*value, "reasoning_details")) {
    if (!details->is_array()) return false;
    std::vector<ReasoningDetail> read;
    for (const json& detail : *details) {
      if (!detail.is_object()) return false;
      ReasoningDetail entry;
      // The detail's type is checked and then dropped: a number there still fails the strict
      // reading, although nothing uses the value.
      std::optional<std::string> type;
      if (!readString(presentMember(detail, "type"), type)) return false;
      if (!readString(presentMember(detail, "text"), entry.text)) return false;
      if (!readString(presentMember(detail, "summary"), entry.summary)) return false;
      read.push_back(std::move(entry));
    }
    part.reasoningDetails = std::move(read);
  }
  // Assigned only once every member has passed, so a failed reading leaves the target as it was.
  into = std::move(part);
  return true;
}

// A code as the strict reading takes it: a string as it is, a number as its text, nothing else.
std::optional<std::string> typedCode(const json* value) {
  // Unlike the other members, a code of an unexpected type does not fail the reading; the error is
  // simply kept without a code.
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return OpenRouterClient::normalizedCode(value);
  return std::nullopt;
}

// Gives either the whole chunk or nothing. It emits no segments and touches no totals, so the
// lenient reading can start afresh on the same payload without anything being delivered twice.
std::optional<TypedChunk> readTyped(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  TypedChunk chunk;
  if (const json* error = presentMember(payload, "error")) {
    if (!error->is_object()) return std::nullopt;
    // Recorded apart from the message, which may be missing; the caller throws only when there is
    // a message to report.
    chunk.hasError = true;
    chunk.errorCode = typedCode(presentMember(*error, "code"));
    if (!readString(presentMember(*error, "message"), chunk.errorMessage)) return std::nullopt;
  }
  if (const json* choices = presentMember(payload, "choices")) {
    if (!choices->is_array()) return std::nullopt;
    std::vector<TypedChoice> read;
    for (const json& choice : *choices) {
      if (!choice.is_object()) return std::nullopt;
      TypedChoice entry;
      if (!readPart(presentMember(choice, "delta"), entry.delta)) return std::nullopt;
      if (!readPart(presentMember(choice, "message"), entry.message)) return std::nullopt;
      read.push_back(std::move(entry));
    }
    chunk.choices = std::move(read);
  }
  if (!openrouter_wire::readUsage(presentMember(payload, "usage"), chunk.usage)) return std::nullopt;
  if (!readString(presentMember(payload, "type"), chunk.type)) return std::nullopt;
  return chunk;
}

// --- Emitting segments.

class SegmentRules {
 public:
  // Only a reference to the handler is kept, so the handler must outlive this object. It does in
  // processStreamPayload, where the rules live for one call.
  explicit SegmentRules(const OpenRouterClient::SegmentHandler& onSegment) : onSegment_(onSegment) {}

  void text(const std::string& value) { onSegment_(Segment{Segment::Kind::text, value}); }
  void reasoning(const std::string& value) { onSegment_(Segment{Segment::Kind::reasoning, value}); }
  // A bare marker: its text is empty, and the kind alone tells the handler that the reasoning has
  // ended.
  void reasoningComplete() { onSegment_(Segment{Segment::Kind::reasoningComplete, {}}); }

  // Answer text goes out before reasoning. When details are present the plain reasoning member is
  // ignored, so a part with reasoning "a" and one detail with text "a" gives one reasoning
  // segment, not two.
  void typedPart(const ChoicePart& part) {
    if (part.content && !part.content->empty()) text(*part.content);
    const bool hasDetails = part.reasoningDetails && !part.reasoningDetails->empty();
    if (!hasDetails && part.reasoning && !part.reasoning->empty()) reasoning(*part.reasoning);
    if (!hasDetails) return;
    for (const ReasoningDetail& detail : *part.reasoningDetails) {
      // Each detail gives at most one segment, and its summary counts only when it has no text.
      if (detail.text && !detail.text->empty()) {
        reasoning(*detail.text);
      } else if (detail.summary && !detail.summary->empty()) {
        reasoning(*detail.summary);
      }
    }
  }

  void typedChoices(const std::vector<TypedChoice>& choices) {
    for (const TypedChoice& choice : choices) {
      if (choice.delta) typedPart(*choice.delta);
      if (choice.message) typedPart(*choice.message);
    }
  }

  // The lenient counterpart of typedPart: content may also be an object or an array, and the
  // part's own "text" stands in when content yields nothing.
  void untypedPart(const json& part) {
    if (std::optional<std::string> content = OpenRouterClient::extractText(presentMember(part, "content"))) {
      text(*content);
    } else if (const std::string* value = nonEmptyString(presentMember(part, "text"))) {
      text(*value);
    }
    const std::optional<std::vector<const json*>> details =
        objectArray(presentMember(part, "reasoning_details"));
    // A details array with an element that is not an object reads as no array at all, and the
    // plain reasoning is then used.
    if (!details || details->empty()) {
      if (const std::string* value = nonEmptyString(presentMember(part, "reasoning"))) reasoning(*value);
    }
    if (details) {
      for (const json* detail : *details) reasoningItem(*detail);
    }
  }

  // A choice may hold a delta, a message and a text of its own; each is read independently, in
  // that order, and members of the wrong type are passed over.
  void untypedChoices(const std::vector<const json*>& choices) {
    for (const json* choice : choices) {
      if (const json* delta = presentMember(*choice, "delta"); delta != nullptr && delta->is_object())
        untypedPart(*delta);
      if (const json* message = presentMember(*choice, "message"); message != nullptr && message->is_object())
        untypedPart(*message);
      if (const std::string* value = nonEmptyString(presentMember(*choice, "text"))) text(*value);
    }
  }

  // The item's own text and the texts in its content list are not alternatives: both are emitted,
  // each as its own segment.
  void outputText(const json& item) {
    if (const std::string* value = nonEmptyString(presentMember(item, "text"))) text(*value);
    if (std::optional<std::vector<const json*>> content = objectArray(presentMember(item, "content"))) {
      for (const json* element : *content) {
        if (const std::string* value = nonEmptyString(presentMember(*element, "text"))) text(*value);
      }
    }
  }

  void reasoningItem(const json& item) {
    if (const std::string* value = nonEmptyString(presentMember(item, "text"))) {
      reasoning(*value);
    } else if (const std::string* summary = nonEmptyString(presentMember(item, "summary"))) {
      reasoning(*summary);
    }
  }

  void reasoningItems(const json* value) {
    if (std::optional<std::vector<const json*>> items = objectArray(value)) {
      for (const json* item : *items) reasoningItem(*item);
    }
  }

  // Handles payloads that name their event in "type". The two known families return early; other
  // types fall through to the reasoning details and output text at the end, and yield nothing if
  // neither is there.
  void typedEvent(std::string_view type, const json& payload) {
    if (type == "response.output_text.delta" || type == "response.output_text.done") {
      // The first form found wins, so an event with both "delta" and "text" emits only the delta.
      if (const std::string* delta = nonEmptyString(presentMember(payload, "delta"))) {
        text(*delta);
      } else if (const std::string* value = nonEmptyString(presentMember(payload, "text"))) {
        text(*value);
      } else if (const json* item = presentMember(payload, "output_text");
                 item != nullptr && item->is_object()) {
        outputText(*item);
      }
      return;
    }
    if (type == "response.reasoning.delta" || type == "response.output_text.reasoning.delta" ||
        type == "response.reasoning.done") {
      if (const std::string* delta = nonEmptyString(presentMember(payload, "delta"))) {
        reasoning(*delta);
      } else if (const std::string* value = nonEmptyString(presentMember(payload, "reasoning"))) {
        // An array of objects under "reasoning" settles the matter even when it is empty;
        // "reasoning_details" is consulted only when there is no such array.
        reasoning(*value);
      } else if (objectArray(presentMember(payload, "reasoning"))) {
        reasoningItems(presentMember(payload, "reasoning"));
      } else {
        reasoningItems(presentMember(payload, "reasoning_details"));
      }
      // Sent after the event's own reasoning, so the handler has all of that text before it learns
      // that the reasoning is over, and sent even if the event held none.
      if (type == "response.reasoning.done") reasoningComplete();
      return;
    }
    reasoningItems(presentMember(payload, "reasoning_details"));
    if (const json* item = presentMember(payload, "output_text"); item != nullptr && item->is_object())
      outputText(*item);
  }

 private:
  const OpenRouterClient::SegmentHandler& onSegment_;
};

}  // namespace

// Cuts the byte stream into lines ended by LF, CR or CRLF, wherever the pieces happen to break. An
// unfinished line waits in partial_ for the next call: "da" and then "ta: x\n" give the single
// line "data: x".
void OpenRouterClient::StreamLineSplitter::feed(std::string_view bytes, const LineHandler& onLine) {
  std::size_t from = 0;
  // The last piece ended in CR. If this one opens with LF, that byte completes the same line end;
  // without the skip, "a\r" followed by "\nb\n" would give an empty line between "a" and "b". An
  // empty piece leaves the question open.
  if (pendingCarriageReturn_ && !bytes.empty()) {
    pendingCarriageReturn_ = false;
    if (bytes.front() == '\n') from = 1;
  }
  // Keeps the piece of the current line unless that line is already too long to keep.
  const auto keep = [this](std::string_view piece) {
    if (droppingLine_) return;
    // Written as a subtraction so that the sum of the sizes cannot overflow. It cannot go below
    // zero either, because partial_ grows only after passing this test.
    if (piece.size() > kMaximumLineBytes - partial_.size()) {
      droppingLine_ = true;
      // Swapping with an empty string releases the memory at once, whereas clear would usually
      // keep the capacity.
      std::string().swap(partial_);
      return;
    }
    partial_.append(piece);
  };
  while (from < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", from);
    if (end == std::string_view::npos) {
      keep(bytes.substr(from));
      return;
    }
    keep(bytes.substr(from, end - from));
    const std::string line = std::move(partial_);
    // A moved-from string is valid but its content is unspecified, so it is emptied explicitly
    // before the next line is gathered.
    partial_.clear();
    // The flag is copied before it is reset: this line is to be skipped, yet the next one must
    // start with a clean state.
    const bool dropped = droppingLine_;
    droppingLine_ = false;
    from = end + 1;
    if (bytes[end] == '\r') {
      // A line feed right after belongs to this line's end, also when it comes with the next piece.
      if (from < bytes.size()) {
        if (bytes[from] == '\n') ++from;
      } else {
        pendingCarriageReturn_ = true;
      }
    }
    if (dropped) continue;
    // False from the handler ends the reading: the rest of this piece is discarded, and stopped_
    // keeps finish from delivering anything more.
    if (!onLine(line)) {
      stopped_ = true;
      return;
    }
  }
}

// Delivers a last line that came without a line end. Call it once the input is over; a line that
// was being dropped for its length is not delivered here either.
void OpenRouterClient::StreamLineSplitter::finish(const LineHandler& onLine) {
  if (stopped_ || droppingLine_ || partial_.empty()) return;
  const std::string line = std::move(partial_);
  partial_.clear();
  onLine(line);
}

// Collects text from nested content and returns nothing rather than an empty string. For
// [{"text":"a"},{"content":["b"]}] the first element gives "a", the second descends through its
// content to "b", and the result is "ab".
std::optional<std::string> OpenRouterClient::extractText(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    if (value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
  }
  if (value->is_object()) {
    // An object's own text takes precedence; its content is searched only when that text is
    // missing, empty or not a string.
    if (const std::string* text = nonEmptyString(presentMember(*value, "text"))) return *text;
    if (value->contains("content")) return extractText(&value->at("content"));
    return std::nullopt;
  }
  if (value->is_array()) {
    std::string joined;
    for (const json& element : *value) {
      // Elements without text are skipped, and the others are joined with nothing between them.
      if (std::optional<std::string> text = extractText(&element)) joined += *text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

// Handles one data payload: updates the running totals, emits segments, or throws if the payload
// reports an error. A successful strict reading settles it, and the lenient one below runs only
// when some member had an unexpected type.
void OpenRouterClient::processStreamPayload(std::string_view payload, StreamTotals& totals,
                                            const SegmentHandler& onSegment) {
  SegmentRules rules(onSegment);
  const json parsed = platform::parseBoundedJson(payload);
  // A payload that is not a JSON object is passed over, so one garbled line does not end the
  // stream.
  if (parsed.is_discarded() || !parsed.is_object()) return;

  if (std::optional<TypedChunk> chunk = readTyped(parsed)) {
    // Checked before usage and choices, so a payload that reports an error with a message changes
    // no totals and emits no segments.
    if (chunk->hasError && chunk->errorMessage && !chunk->errorMessage->empty())
      throw OpenRouterStreamError(chunk->errorCode, *chunk->errorMessage);
    if (chunk->usage) {
      // Each figure is overwritten only when the chunk has it. Values are replaced, not added:
      // counts of 10 and later 25 leave 25.
      if (chunk->usage->promptTokens) totals.promptTokens = *chunk->usage->promptTokens;
      if (chunk->usage->completionTokens) totals.completionTokens = *chunk->usage->completionTokens;
      if (std::optional<double> cost = chunk->usage->normalizedCostUSD()) totals.costUSD = cost;
    }
    // The choices and the event type are both followed here, whereas the lenient reading below
    // stops after a list of choices that is not empty.
    if (chunk->choices && !chunk->choices->empty()) rules.typedChoices(*chunk->choices);
    if (chunk->type) rules.typedEvent(*chunk->type, parsed);
    return;
  }

  if (const json* error = presentMember(parsed, "error"); error != nullptr && error->is_object()) {
    const json* message = presentMember(*error, "message");
    // Here a message of nothing but blanks does not count as an error, and the reading goes on.
    if (message != nullptr && message->is_string() &&
        !trimmedView(message->get_ref<const std::string&>()).empty()) {
      throw OpenRouterStreamError(normalizedCode(presentMember(*error, "code")), message->get<std::string>());
    }
  }
  // Each figure is judged alone, so a bad count does not lose a good cost beside it. Counts must
  // be JSON integers: 12.0 or "12" is ignored.
  if (const json* usage = presentMember(parsed, "usage"); usage != nullptr && usage->is_object()) {
    const json* prompt = presentMember(*usage, "prompt_tokens");
    if (prompt != nullptr && prompt->is_number_integer()) totals.promptTokens = prompt->get<std::int64_t>();
    const json* completion = presentMember(*usage, "completion_tokens");
    if (completion != nullptr && completion->is_number_integer())
      totals.completionTokens = completion->get<std::int64_t>();
    // A negative cost is taken as 0, so -0.01 sets the total to 0.
    const json* cost = presentMember(*usage, "cost");
    if (cost != nullptr && cost->is_number() && std::isfinite(cost->get<double>()))
      totals.costUSD = std::max(cost->get<double>(), 0.0);
  }
  if (std::optional<std::vector<const json*>> choices = objectArray(presentMember(parsed, "choices"));
      choices && !choices->empty()) {
    rules.untypedChoices(*choices);
    return;
  }
  // Reached only without usable choices: a missing or empty list, or one with an element that is
  // not an object.
  if (const json* type = presentMember(parsed, "type"); type != nullptr && type->is_string())
    rules.typedEvent(type->get_ref<const std::string&>(), parsed);
}

// Sends the request, feeds the reply through the line splitter to processStreamPayload, and
// reports usage once at the end. Segments reach the handler while the reply is still arriving, so
// a later failure does not take back what was already delivered.
asio::awaitable<void> OpenRouterClient::streamChat(ChatParameters parameters, SegmentHandler onSegment,
                                                   StreamUsageHandler onUsage) {
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  // As in the key usage request, cancellation may not interrupt the monitor's bracket, only the
  // work between its two ends.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->beginRequest();
  co_await asio::this_coro::throw_if_cancelled(throwing);

  const platform::UserDefaults& defaults =
      defaults_ != nullptr ? *defaults_ : platform::UserDefaults::standard();
  StreamDiagnostics diagnostics(StreamDebugSettings::read(defaults), defaults,
                                streamRecorder_ != nullptr ? *streamRecorder_ : ChatStreamRecorder::shared(),
                                *clock_, logger(), parameters.model, parameters.reasoningEnabled);

  std::exception_ptr failure;
  try {
    platform::HttpRequest request = baseRequest("POST", "/api/v1/chat/completions", parameters.apiKey, true);
    // The header that baseRequest set is changed in place, so the request does not carry two
    // Accept values.
    for (platform::HttpHeader& header : request.headers) {
      if (header.name == "Accept") header.value = "text/event-stream";
    }
    request.body = chatRequestBody(parameters, true);
    request.idleTimeout = kStreamRequestTimeout;
    platform::HttpClient& shared =
        sharedSession_ != nullptr ? *sharedSession_ : platform::HttpClient::shared();
    platform::HttpResponse response = co_await shared.send(std::move(request));
    // Any other status ends the request without reading its body: the response's end drops it.
    if (response.status() != 200) throw platform::UrlError(platform::UrlError::Code::badServerResponse);

    StreamTotals totals;
    StreamLineSplitter splitter;
    bool done = false;
    const std::string& apiKey = parameters.apiKey;
    auto onLine = [&](const std::string& rawLine) {
      // Event names, comments and the blank lines between events are skipped. Each data line is
      // taken as a complete payload; consecutive ones are not joined.
      if (!rawLine.starts_with(kDataPrefix)) return true;
      // A payload that echoes the key must not carry it into segments, errors or diagnostics.
      const std::string line = redacted(rawLine, apiKey);
      // Both views point into the redacted copy, which therefore has to stay a named variable
      // until the payload has been processed.
      const std::string_view afterPrefix = std::string_view(line).substr(kDataPrefix.size());
      const std::string_view payload = trimHorizontal(afterPrefix);
      // The marker is not JSON, so it is caught before parsing. Returning false stops the
      // splitter, and the flag stops the read loop without waiting for the connection to close.
      if (payload == kDoneMarker) {
        done = true;
        return false;
      }
      // Noted before processing, so a payload that makes processStreamPayload throw has already
      // reached the diagnostics.
      diagnostics.payload(afterPrefix, payload);
      processStreamPayload(payload, totals, onSegment);
      return true;
    };
    while (!done) {
      std::optional<std::string> piece = co_await response.next();
      if (!piece) break;
      splitter.feed(*piece, onLine);
    }
    // The body may end without a line end after its last payload, or even after the marker itself;
    // after a marker already seen there is nothing left to deliver.
    if (!done) splitter.finish(onLine);
    // Reached only when the stream ended without an exception; a failed or cancelled stream
    // reports no usage.
    onUsage(totals.promptTokens, totals.completionTokens, totals.costUSD);
  } catch (...) {
    // Exceptions thrown by the caller's own handlers land here as well, and reach the monitor like
    // any other failure.
    failure = std::current_exception();
  }
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->endRequest(failure);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // Rethrown only after the monitor has been told and the cancellation setting restored, so the
  // caller gets the original exception in the state it started with.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel
