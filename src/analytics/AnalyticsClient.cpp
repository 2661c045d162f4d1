/*
 * Queues analytics payloads in memory and posts them one after another from a coroutine on the
 * given executor. The public calls that report something build a payload and pass it to enqueue,
 * which drops or stores it, and startSendingIfNeeded then spawns drain unless one is already
 * running. The mutable data sits in a State behind one mutex, and drain shares ownership of it, so
 * a task still awaiting an answer can finish after the client is destroyed. Calls made before
 * initialize leave nothing in the queue.
 */
#include "analytics/AnalyticsClient.h"

#include <chrono>
#include <exception>
#include <utility>

#include "analytics/ZuviRezedRequest.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kAnalyticsRequestTimeout{60};

std::string_view payloadTypeName(AnalyticsPayload::Kind kind) {
  switch (kind) {
    case AnalyticsPayload::Kind::track:
      return "track";
    case AnalyticsPayload::Kind::increment:
      return "increment";
    case AnalyticsPayload::Kind::identify:
      return "identify";
  }
  return "track";
}

}  // namespace

struct AnalyticsClient::State {
  State(platform::HttpClient& http, asio::any_io_executor executor)
      : http(http), executor(std::move(executor)) {}

  platform::HttpClient& http;
  const asio::any_io_executor executor;

  mutable std::mutex mutex;
  std::optional<Options> options;
  nlohmann::json globalProperties = nlohmann::json::object();
  std::string profileId;
  bool isReady = false;
  // Set before drain is spawned and cleared when drain finds nothing to do, so at most one drain
  // runs and payloads leave in queue order.
  bool sending = false;
  bool closed = false;
  std::deque<AnalyticsPayload> waiting;
};

AnalyticsClient::AnalyticsClient(platform::HttpClient& http, asio::any_io_executor executor)
    : state_(std::make_shared<State>(http, std::move(executor))) {}

AnalyticsClient::~AnalyticsClient() {
  // A request already on its way ends with its task; nothing more leaves.
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiting.clear();
}

void AnalyticsClient::initialize(Options options) {
  std::lock_guard lock(state_->mutex);
  if (state_->options) return;
  state_->options = std::move(options);
}

bool AnalyticsClient::isInitialized() const {
  std::lock_guard lock(state_->mutex);
  return state_->options.has_value();
}

void AnalyticsClient::setGlobalProperties(nlohmann::json properties) {
  std::lock_guard lock(state_->mutex);
  // A value that is not an object clears the global properties, so the merge in track starts from
  // an object.
  state_->globalProperties = properties.is_object() ? std::move(properties) : nlohmann::json::object();
}

void AnalyticsClient::identify(std::string profileId, std::optional<nlohmann::json> properties) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options) return;
    // Copied here, since the argument is moved into the payload below; later track calls read it
    // from the state.
    state_->profileId = profileId;
  }
  AnalyticsPayload payload;
  payload.kind = AnalyticsPayload::Kind::identify;
  payload.profileId = std::move(profileId);
  payload.properties = std::move(properties);
  enqueue(std::move(payload));
}

void AnalyticsClient::track(std::string name, nlohmann::json properties) {
  AnalyticsPayload payload;
  payload.kind = AnalyticsPayload::Kind::track;
  payload.name = std::move(name);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options) return;
    payload.profileId = state_->profileId;
    nlohmann::json merged = state_->globalProperties;
    if (properties.is_object()) {
      // With global properties {a: 1, b: 2} and event properties {b: 3}, the payload carries {a:
      // 1, b: 3}.
      for (auto& [key, value] : properties.items()) merged[key] = std::move(value);
    }
    payload.properties = std::move(merged);
  }
  enqueue(std::move(payload));
}

void AnalyticsClient::increment(std::string profileId, std::string property, std::int64_t value) {
  AnalyticsPayload payload;
  payload.kind = AnalyticsPayload::Kind::increment;
  payload.name = std::move(property);
  payload.profileId = std::move(profileId);
  payload.value = value;
  enqueue(std::move(payload));
}

void AnalyticsClient::ready() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options) return;
    state_->isReady = true;
  }
  startSendingIfNeeded(state_);
}

void AnalyticsClient::enqueue(AnalyticsPayload payload) {
  Filter filter;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options || state_->options->disabled) return;
    // Copied so that it can be called after the lock is released.
    filter = state_->options->filter;
  }
  // The filter takes locks of its owner: it is asked outside the client's own.
  if (filter && !filter(payload)) return;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under this second lock, since other threads may fill the queue while the filter
    // runs.
    if (state_->closed || state_->waiting.size() >= kMaxWaitingPayloads) return;
    state_->waiting.push_back(std::move(payload));
  }
  startSendingIfNeeded(state_);
}

void AnalyticsClient::startSendingIfNeeded(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->sending || state->closed || state->waiting.empty()) return;
    // The options can be dereferenced here: enqueue stores nothing without them, and they are
    // never reset once set.
    if (state->options->waitUntilReady && !state->isReady) return;
    state->sending = true;
  }
  platform::coSpawn(state->executor, drain(state));
}

asio::awaitable<void> AnalyticsClient::drain(std::shared_ptr<State> state) {
  for (;;) {
    platform::HttpRequest request;
    {
      std::lock_guard lock(state->mutex);
      // Seeing the empty queue and clearing the flag happen under one lock. A payload added just
      // after finds sending false and starts a new drain, so none is left stranded.
      if (state->closed || state->waiting.empty()) {
        state->sending = false;
        co_return;
      }
      // Taken off the queue before it is encoded, so a payload that throws is not met again.
      const AnalyticsPayload payload = std::move(state->waiting.front());
      state->waiting.pop_front();
      try {
        request.body = requestBody(payload);
      } catch (const std::exception&) {
        // A payload that cannot be encoded is dropped; the next one goes on.
        continue;
      }
      request.method = "POST";
      request.url = ZuviRezedRequest::trackURL(state->options->endpoint);
      request.headers = ZuviRezedRequest::headers(state->options->endpoint.credentials);
      request.idleTimeout = kAnalyticsRequestTimeout;
    }
    // Whatever the answer, the payload is done with: no retry.
    try {
      // The lock is released by now, so callers can queue more payloads while this request is
      // under way.
      auto sending = state->http.send(std::move(request));
      platform::HttpResponse response = co_await std::move(sending);
      static_cast<void>(response);
    } catch (const std::exception&) {
    }
  }
}

std::string AnalyticsClient::requestBody(const AnalyticsPayload& payload) {
  nlohmann::json inner = nlohmann::json::object();
  switch (payload.kind) {
    case AnalyticsPayload::Kind::track:
      inner["name"] = payload.name;
      // An event without a known profile leaves the key out instead of sending an empty one.
      if (!payload.profileId.empty()) inner["profileId"] = payload.profileId;
      inner["properties"] = payload.properties.value_or(nlohmann::json::object());
      break;
    case AnalyticsPayload::Kind::increment:
      inner["profileId"] = payload.profileId;
      inner["property"] = payload.name;
      inner["value"] = payload.value;
      break;
    case AnalyticsPayload::Kind::identify:
      inner["profileId"] = payload.profileId;
      if (payload.properties && payload.properties->is_object()) inner["properties"] = *payload.properties;
      break;
  }
  return nlohmann::json{{"type", std::string(payloadTypeName(payload.kind))}, {"payload", std::move(inner)}}
      .dump();
}

}  // namespace quorvel
