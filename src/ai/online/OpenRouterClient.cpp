// The client's transport and its plain requests: the session each client makes once, the wait for
// connectivity, the hard time-out that bounds every exchange, the key check and the plain chat
// completion. The user's key never leaves a reply it was echoed in: bodies and kept header values
// are cleaned of it before anything reads them.
#include "ai/online/OpenRouterClient.h"

#include <arpa/inet.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "ai/online/OpenRouterClientWire.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelRole.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"
#include "platform/PathMonitor.h"
#include "platform/TimeoutRace.h"
#include "platform/UrlError.h"

namespace quorvel {

namespace {

using json = nlohmann::json;
using platform::UrlError;

using openrouter_wire::isSuccessStatus;
using openrouter_wire::presentMember;
using openrouter_wire::readUsage;

// Loopback hosts need no network path: the machine always reaches itself.
bool isLoopbackHost(const std::string& url) {
  // A URL that does not parse or has no host counts as not loopback, so awaitConnectivity goes on
  // to check the network path for it.
  const std::optional<Url> parsed = Url::parse(url);
  if (!parsed) return false;
  const std::optional<std::string> host = parsed->hostName();
  if (!host) return false;
  const std::string name = asciiLowercased(*host);
  // Names are lowercased first, so "LOCALHOST" matches too. The leading dot in the suffix lets
  // "api.localhost" through and keeps "notlocalhost" out.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// An integer as the reply's decoder reads one: an integral number within 64 bits.
bool readInteger(const json* value, std::optional<std::int64_t>& into) {
  // An absent value is a success that leaves the target unset; false is kept for a value of the
  // wrong kind or range, which makes readUsage refuse the whole object.
  if (value == nullptr) return true;
  // The unsigned test has to come first: nlohmann's is_number_integer is also true for unsigned
  // values, and reading one above INT64_MAX as signed would wrap to a negative count.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    into = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return true;
  }
  if (value->is_number_integer()) {
    into = value->get<std::int64_t>();
    return true;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 12.0 passes and 12.5 does not. NaN fails the first test because it equals nothing, and
    // infinities fail the bounds. The upper bound is exclusive because 2^63 itself does not fit,
    // and casting an out-of-range double is undefined behaviour.
    if (number != std::trunc(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
      return false;
    into = static_cast<std::int64_t>(number);
    return true;
  }
  return false;
}

}  // namespace

// A JSON null is treated like a missing member. The pointer returned points into the object passed
// in, so that object must stay alive and unchanged while the pointer is used.
const json* openrouter_wire::presentMember(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Fills a local value and assigns it only after every member has been read, so a false return
// leaves the target as it was. An absent usage is no error: {"prompt_tokens": 12} gives 12 with
// the rest unset, while {"prompt_tokens": "12"} gives false.
bool openrouter_wire::readUsage(const json* value, std::optional<OpenRouterClient::Usage>& into) {
  if (value == nullptr) return true;
  if (!value->is_object()) return false;
  OpenRouterClient::Usage usage;
  if (!readInteger(presentMember(*value, "prompt_tokens"), usage.promptTokens)) return false;
  if (!readInteger(presentMember(*value, "completion_tokens"), usage.completionTokens)) return false;
  if (!readInteger(presentMember(*value, "total_tokens"), usage.totalTokens)) return false;
  // Kept exactly as reported, a negative sign included; normalizedCostUSD does the clamping for
  // those who add it up.
  if (const json* cost = presentMember(*value, "cost")) {
    if (!cost->is_number()) return false;
    usage.cost = cost->get<double>();
  }
  into = usage;
  return true;
}

// The values are the member initializers of SessionConfiguration, so the limits are changed there.
OpenRouterClient::SessionConfiguration OpenRouterClient::pipelineSessionConfiguration() { return {}; }

OpenRouterClient::OpenRouterClient() : OpenRouterClient(Options{}) {}

// The initializers rely on the order in which the class declares its fields: ownPathMonitor_ is
// built with clock_, and pathMonitor_ takes its pointer from ownPathMonitor_. Moving those fields
// in the header would read them before they are set. Pointers given in the options are kept but
// not owned, so what they point to must outlive the client.
OpenRouterClient::OpenRouterClient(Options options)
    : endpoint_(OpenRouterEndpoint::resolve(options.endpoint)),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      health_(options.healthMonitor != nullptr ? options.healthMonitor : &OpenRouterHealthMonitor::shared()),
      ownPathMonitor_(options.pathMonitor != nullptr ? nullptr
                                                     : std::make_unique<platform::PollingPathMonitor>(
                                                           platform::PollingPathMonitor::Options{clock_})),
      pathMonitor_(options.pathMonitor != nullptr ? options.pathMonitor : ownPathMonitor_.get()),
      configuration_(options.session ? std::move(*options.session) : pipelineSessionConfiguration()),
      requestLog_(options.requestLog),
      logger_(options.logger),
      sharedSession_(options.sharedSession),
      defaults_(options.defaults),
      streamRecorder_(options.streamRecorder) {
  // chatWithUsage takes a request's start time from clock_, so by default the log is given that
  // same clock rather than a second one that could disagree with it.
  if (requestLog_.clock == nullptr) requestLog_.clock = clock_;
}

// Defined here because the header only forward-declares PathMonitor, and deleting it through its
// unique_ptr needs the complete type.
OpenRouterClient::~OpenRouterClient() = default;

// Requests on different executors may ask for the session at the same moment; call_once lets one
// of them build it while the others wait. If building throws, the flag stays unset and the next
// call tries again.
platform::HttpClient& OpenRouterClient::session() {
  std::call_once(sessionOnce_, [this] { session_ = std::make_unique<platform::HttpClient>(); });
  return *session_;
}

std::string OpenRouterClient::redacted(std::string_view text, std::string_view secret) {
  // This return is also what keeps the loop finite: an empty secret is found at every position,
  // and the search start would never advance.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Matches are taken left to right without overlap, each search starting after the previous
  // match. With the secret "abc", "xabcyabc" becomes "x[redacted]y[redacted]".
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out.append(kRedacted);
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> OpenRouterClient::providerValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return stringValue(value);
  if (!value->is_object()) return std::nullopt;
  // One member that is not a string, null included, rejects the whole object: {"name": "A", "id":
  // 7} gives nothing although the name is readable.
  for (const auto& [key, child] : value->items()) {
    if (!child.is_string()) return std::nullopt;
  }
  // The order is the preference. An empty string does not end the search, so {"name": "", "id":
  // "b"} gives "b".
  for (const char* key : {"name", "id", "provider"}) {
    auto found = value->find(key);
    if (found != value->end()) {
      if (std::optional<std::string> name = stringValue(&*found)) return name;
    }
  }
  return std::nullopt;
}

// The attribution flag also decides the Content-Type header, so it is set for the chat POST, which
// has a JSON body, and left off for the key GET. The key is put into the header as given, without
// trimming.
platform::HttpRequest OpenRouterClient::baseRequest(std::string method, std::string_view path,
                                                    std::string_view apiKey, bool attribution) const {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = endpoint_.url(path);
  if (attribution) request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "application/json"});
  if (attribution) {
    request.headers.push_back({"HTTP-Referer", endpoint_.refererURL});
    request.headers.push_back({"X-Title", std::string(kTitle)});
  }
  request.headers.push_back({"Authorization", "Bearer " + std::string(apiKey)});
  return request;
}

// Returns as soon as the path is usable, and otherwise reports the wait once and asks again every
// second: a network that returns after 2.4 s is noticed at about the third check. The loop has no
// limit of its own; it relies on the hard time-out that callers put around fetch.
asio::awaitable<void> OpenRouterClient::awaitConnectivity(const std::string& url) {
  if (!configuration_.waitsForConnectivity || isLoopbackHost(url)) co_return;
  if (pathMonitor_->currentPath().isSatisfied()) co_return;
  co_await health_->reportWaitingForConnectivity();
  while (!pathMonitor_->currentPath().isSatisfied()) co_await clock_->sleep(kConnectivityPollInterval);
}

asio::awaitable<OpenRouterClient::Reply> OpenRouterClient::fetch(
    platform::HttpRequest request, std::optional<std::chrono::milliseconds> requestTimeout,
    std::string apiKey) {
  // A request can shorten the session's idle limit but not lengthen it: with the default of 90 s,
  // the key check's 20 s gives 20 s, and a request asking for 100 s would still get 90 s.
  request.idleTimeout = requestTimeout ? std::min(*requestTimeout, configuration_.requestTimeout)
                                       : configuration_.requestTimeout;
  request.totalTimeout = configuration_.resourceTimeout;
  request.connectTo = configuration_.connectTo;
  request.proxy = configuration_.proxy;
  // Waits before sending, so the idle and total limits set above are not used up by the wait,
  // whereas the hard time-out around this coroutine keeps running through it.
  co_await awaitConnectivity(request.url);
  platform::HttpResponse response = co_await session().send(std::move(request));
  Reply reply{ReplyHead::of(response), {}};
  const std::string body = co_await response.readAll();
  // Cleaning is done on the complete body, because a key split between two network pieces would
  // match in neither. It is also why the key is taken by value: it must still be there after the
  // request has been sent.
  reply.body = redacted(body, apiKey);
  for (platform::HttpHeader& header : reply.head.headers) header.value = redacted(header.value, apiKey);
  co_return reply;
}

asio::awaitable<OpenRouterClient::Reply> OpenRouterClient::withHardTimeout(std::chrono::nanoseconds limit,
                                                                           asio::awaitable<Reply> operation) {
  // The limit is measured on the client's clock, so an injected clock governs it too. The
  // exception is made up front and is what the caller receives if the limit comes first.
  auto racing = platform::raceWithTimeout(*clock_, limit, std::move(operation),
                                          std::make_exception_ptr(UrlError(UrlError::Code::timedOut)));
  co_return co_await std::move(racing);
}

asio::awaitable<OpenRouterClient::Reply> OpenRouterClient::fetchKeyEndpoint(std::string_view path,
                                                                            std::string apiKey,
                                                                            std::chrono::seconds hardLimit,
                                                                            std::chrono::seconds requestLimit,
                                                                            std::string_view what) {
  // Must come before the fetch below, which moves the key away. path and what are only views and
  // are read after the coroutine has been suspended, so callers must pass text that outlives the
  // call, such as literals.
  platform::HttpRequest request = baseRequest("GET", path, apiKey, false);
  // Taken before the fetch starts, so the elapsed time in the error line includes any wait for
  // connectivity.
  const auto started = clock_->steadyNow();
  auto fetching = fetch(std::move(request), requestLimit, std::move(apiKey));
  Reply reply = co_await withHardTimeout(hardLimit, std::move(fetching));
  const int status = reply.head.status;
  // The status alone decides here; unlike chatExchange, a 2xx body is not searched for an error
  // object.
  if (!isSuccessStatus(status)) {
    // The same text goes to the log line and into the error, with a fixed marker standing in for
    // bytes that are not valid UTF-8.
    const std::string text = isValidUtf8(reply.body) ? reply.body : std::string(kNonUtf8Body);
    logError(std::string(what) + " error: status=" + std::to_string(status) +
             " elapsed=" + std::to_string(elapsedMilliseconds(started)) + "ms body=" + text);
    throw OpenRouterError(status, text, status, text);
  }
  co_return reply;
}

OpenRouterClient::RequestLogOutputs OpenRouterClient::requestLogOutputs() const { return requestLog_; }

LogManager& OpenRouterClient::logger() const { return logger_ != nullptr ? *logger_ : LogManager::shared(); }

void OpenRouterClient::logError(const std::string& line) const {
  logger().error(line, LogCategory::openrouter);
}

std::int64_t OpenRouterClient::elapsedMilliseconds(std::chrono::steady_clock::time_point since) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - since);
  // duration_cast drops the fraction, so 1.9 ms reads as 1. Negative spans become 0, which matters
  // because clock_ can be replaced by one that steps back.
  return elapsed.count() < 0 ? 0 : elapsed.count();
}

// ordered_json writes members in the order they are added here. The system prompt comes first and
// the user prompt last, so two history turns make four messages. The provider member is written
// for every request, the other options only when set.
std::string OpenRouterClient::chatRequestBody(const ChatParameters& parameters, bool stream) {
  nlohmann::ordered_json body;
  body["model"] = parameters.model;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", parameters.system}});
  for (const Message& turn : parameters.history)
    messages.push_back({{"role", turn.role}, {"content", turn.content}});
  messages.push_back({{"role", "user"}, {"content", parameters.user}});
  body["messages"] = std::move(messages);
  if (stream) body["stream"] = true;
  if (parameters.maxTokens) body["max_tokens"] = *parameters.maxTokens;
  if (parameters.temperature) {
    // JSON has no such number; written as null it would ask for the service's default silently.
    if (!std::isfinite(*parameters.temperature))
      throw std::invalid_argument("The chat request's temperature is not a finite number.");
    body["temperature"] = *parameters.temperature;
  }
  // Settled before the routing below, because the routing policy takes the reasoning setting as an
  // input.
  std::optional<OpenRouterReasoningConfig> reasoning = parameters.reasoningConfig;
  if (!reasoning && parameters.reasoningEnabled) reasoning = OpenRouterReasoningConfig{true, false};
  if (reasoning) body["reasoning"] = reasoning->toJson();
  // A routing given by the caller replaces the policy's as a whole; the two are not merged.
  const OpenRouterProviderRouting routing =
      parameters.providerRouting
          ? *parameters.providerRouting
          : OpenRouterProviderRouting::policy(parameters.model, RemoteModelRole::chat, reasoning);
  body["provider"] = routing.toJson();
  // Invalid UTF-8 in a prompt becomes U+FFFD instead of failing the request every time.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The first choice's text, or nothing when the reply is not a chat response.
struct DecodedChat {
  // Stays empty when the reply holds an empty list of choices, which is still accepted as a chat
  // response.
  std::string text;
  std::optional<OpenRouterClient::Usage> usage;
  std::optional<std::string> id;
  std::optional<std::string> providerName;
};

// Strict on purpose of one outcome: any required part that is missing or of the wrong kind gives
// nothing, which chatExchange turns into an OpenRouterError with kInvalidChatResponseMessage.
std::optional<DecodedChat> decodeChat(std::string_view body) {
  const json reply = platform::parseBoundedJson(body);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  DecodedChat decoded;
  const json* choices = presentMember(reply, "choices");
  if (choices == nullptr || !choices->is_array()) return std::nullopt;
  // Each choice is checked although only the first is read, so a malformed second choice rejects
  // the reply. A null content counts as missing. These checks are what lets the chained at() calls
  // below run without throwing.
  for (const json& choice : *choices) {
    const json* message = presentMember(choice, "message");
    if (message == nullptr || !message->is_object()) return std::nullopt;
    const json* role = presentMember(*message, "role");
    const json* content = presentMember(*message, "content");
    if (role == nullptr || !role->is_string() || content == nullptr || !content->is_string())
      return std::nullopt;
  }
  if (!choices->empty()) decoded.text = (*choices)[0].at("message").at("content").get<std::string>();
  // A missing or null id is fine and is replaced later by the request id from the headers; an id
  // of another kind, such as a number, rejects the reply.
  if (const json* id = presentMember(reply, "id")) {
    if (!id->is_string()) return std::nullopt;
    decoded.id = id->get<std::string>();
  }
  if (!readUsage(presentMember(reply, "usage"), decoded.usage)) return std::nullopt;
  // More lenient than the id and the usage: a provider that cannot be read leaves the name unset
  // and the answer is still returned.
  decoded.providerName = OpenRouterClient::providerValue(presentMember(reply, "provider"));
  return decoded;
}

}  // namespace

// Takes the parameters by reference across suspensions, so the caller must keep them alive until
// the await ends; chatWithUsage holds them in its own coroutine frame.
asio::awaitable<OpenRouterClient::ChatResult> OpenRouterClient::chatExchange(
    const ChatParameters& parameters) {
  platform::HttpRequest request = baseRequest("POST", "/api/v1/chat/completions", parameters.apiKey, true);
  // Throws for a non-finite temperature before anything is sent.
  request.body = chatRequestBody(parameters, false);

  const auto exchangeStarted = clock_->steadyNow();
  // Two limits apply: 90 s without data ends a silent reply, and 120 s overall ends one that keeps
  // trickling. The second also covers the wait for connectivity.
  Reply reply = co_await withHardTimeout(kChatHardTimeout,
                                         fetch(std::move(request), kChatRequestTimeout, parameters.apiKey));
  const std::int64_t elapsed = elapsedMilliseconds(exchangeStarted);
  const int status = reply.head.status;

  // Checked before decoding, because a 200 reply can carry an error object. In that case the log
  // line shows outer=200 beside the effective status the object names.
  if (std::optional<OpenRouterError> error =
          makeOpenRouterError(reply.body, reply.head, isSuccessStatus(status), clock_->wallNow())) {
    logError("OpenRouter error: outer=" + std::to_string(error->outerStatus) +
             " effective=" + std::to_string(error->status) + " code=" + error->providerCode.value_or("none") +
             " elapsed=" + std::to_string(elapsed) + "ms");
    throw *error;
  }
  std::optional<DecodedChat> decoded = decodeChat(reply.body);
  if (!decoded) {
    const std::string_view text = isValidUtf8(reply.body) ? std::string_view(reply.body) : kNonUtf8Body;
    throw OpenRouterError(status, bodyPreview(text), status, std::string(kInvalidChatResponseMessage),
                          std::nullopt, std::nullopt, responseRequestId(reply.head));
  }
  ChatResult result;
  result.text = std::move(decoded->text);
  result.usage = decoded->usage;
  // The id in the body wins; the one from the headers only fills the gap.
  result.id = decoded->id ? decoded->id : responseRequestId(reply.head);
  result.providerName = std::move(decoded->providerName);
  co_return result;
}

asio::awaitable<OpenRouterClient::ChatResult> OpenRouterClient::chatWithUsage(ChatParameters parameters,
                                                                              OnlineRequestContext context) {
  const std::optional<OnlineSourceCostWarningCostContext> costContext = context.costContext;
  const auto startedAt = clock_->wallNow();
  // Counts the text of the prompts and earlier turns, not their roles: a system prompt of 100
  // characters, a user prompt of 20 and one turn of 30 give 150.
  std::int64_t promptCharacters = characterCount(parameters.system) + characterCount(parameters.user);
  for (const Message& turn : parameters.history) promptCharacters += characterCount(turn.content);

  // The monitor's bracket runs whatever the caller's cancellation state: asio would otherwise end
  // the await of a cancelled caller at once, and the monitor's count would never come down.
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->beginRequest();
  // Gives the caller's setting back so the exchange itself can be cancelled. A cancellation
  // already pending then surfaces inside the try below and still reaches endRequest.
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::optional<ChatResult> result;
  // The error is carried out of the handler in this pointer because C++ does not allow co_await
  // inside a catch block, and endRequest has to be awaited.
  std::exception_ptr failure;
  try {
    result.emplace(co_await chatExchange(parameters));
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs for success and failure alike, before the monitor is told of the end. After a failure
  // there is no result, so both ids are passed as absent.
  recordPipelineRequest(costContext, kRequestKindChat, parameters.model, promptCharacters, startedAt, failure,
                        result ? result->id : std::nullopt, result ? result->providerName : std::nullopt,
                        requestLogOutputs());
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->endRequest(failure);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // Rethrown only once the monitor's count has come down, so callers see the original exception
  // with the bookkeeping finished.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

// Follows the same sequence as chatWithUsage but writes no pipeline log entry. The reply's content
// is discarded: a 2xx status is all that acceptance means here.
asio::awaitable<void> OpenRouterClient::validateAPIKey(std::string apiKey) {
  // The monitor's bracket runs whatever the caller's cancellation state: asio would otherwise end
  // the await of a cancelled caller at once, and the monitor's count would never come down.
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->beginRequest();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::exception_ptr failure;
  try {
    // The key is moved on, as nothing after this point needs it. The check gets 20 s without data
    // and 25 s overall.
    auto check = fetchKeyEndpoint("/api/v1/auth/key", std::move(apiKey), kKeyCheckHardTimeout,
                                  kKeyCheckRequestTimeout, "OpenRouter auth/key");
    co_await std::move(check);
  } catch (...) {
    failure = std::current_exception();
  }
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->endRequest(failure);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel
