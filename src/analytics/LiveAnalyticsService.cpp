/*
 * Turns reported actions into local counts, telemetry events and a profile snapshot. The track
 * methods copy their arguments into a job on the service's queue, where state such as the snapshot
 * provider and the pending task is used without a lock. A job raises its local counters, if it has
 * any, before it checks the gate; behind the gate it sends the event and asks for a debounced
 * snapshot. onAppLaunch must have supplied a provider before a snapshot can go out. The snapshot
 * joins the library's counts with the local counters in one profile identification.
 */
#include "analytics/LiveAnalyticsService.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "analytics/ZuviRezedTelemetryService.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/BuildInfo.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kLiveAnalyticsQueueLabel = "qiv.quorvel.analytics.service";
constexpr std::string_view kUnknownComponent = "unknown";

// The notices after which the profile may have changed; their payloads are not read.
constexpr std::string_view kProfileChangeNotifications[] = {AIOperationalModeSettings::kChangedNotification,
                                                            quorvelCurrentSetChanged,
                                                            quorvelDataSetsChanged,
                                                            quorvelActiveSourcesChanged,
                                                            quorvelItemsMutated,
                                                            quorvelOpenRouterCostUpdated};

// The three key lists below are all that MCP metadata may bring into an event: safeMCPMetadata
// drops any other key, so a new metadata field has to be added to the list of its type.
constexpr std::string_view kMCPTextKeys[] = {
    "requested_scope",    "effective_scope",        "auto_route_reason",  "fallback_reason",
    "query_shape",        "token_count_bucket",     "total_items_bucket", "top_relevance_score_bucket",
    "search_rank_bucket", "search_effective_scope", "search_age_bucket"};
constexpr std::string_view kMCPIntegerKeys[] = {"page", "page_size", "result_count", "summary_count",
                                                "hints_count"};
constexpr std::string_view kMCPBooleanKey = "followed_search";
constexpr std::size_t kMCPMaxTextCharacters = 64;

// ICU's classes cover letters and digits of other scripts too, so "é" passes as a word character.
bool isAnalyticsWordCharacter(UChar32 c) { return c == '_' || u_isalpha(c) || u_isdigit(c); }

// Seconds as whole milliseconds, halves away from zero; negative and non-finite give 0.
std::int64_t analyticsDurationMS(double seconds) {
  // 0.0625 s is 62.5 ms and gives 63. The product is tested, not the argument, so seconds so large
  // that the multiplication overflows to infinity also give 0, as NaN does.
  const double milliseconds = seconds * 1000.0;
  if (!std::isfinite(milliseconds) || milliseconds <= 0) return 0;
  // llround has no defined result beyond the 64-bit range. The limit sits a little below 2^63,
  // about 9.223e18, so whatever gets past this line fits.
  if (milliseconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return std::llround(milliseconds);
}

std::int64_t analyticsCount(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

std::string analyticsStatusClass(int statusCode) {
  if (statusCode < 1) return std::string(kUnknownComponent);
  // Integer division keeps the hundreds: 200 gives "2xx" and 404 gives "4xx".
  return std::to_string(statusCode / 100) + "xx";
}

// The MCP metadata's text: trimmed, lower-cased, 1 to 64 letters, digits and "_".
std::optional<std::string> safeMCPMetadataString(const Json& value) {
  // A text that breaks the rule is refused whole, not repaired: " Semantic " passes as "semantic"
  // and "2_3" passes, but "2-3" and "two words" give nothing.
  if (!value.is_string()) return std::nullopt;
  const std::string text = unicodeLowercased(trimWhitespaceAndNewlines(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  std::size_t characters = 0;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves the offset past one code point and sets c below 0 for malformed UTF-8, which
    // refuses the text.
    U8_NEXT(text.data(), offset, length, c);
    if (c < 0 || !isAnalyticsWordCharacter(c)) return std::nullopt;
    // Code points are counted, not bytes: 64 letters pass whatever their encoded length, and the
    // 65th refuses the text instead of cutting it.
    if (++characters > kMCPMaxTextCharacters) return std::nullopt;
  }
  return text;
}

}  // namespace

// Options left empty fall back to the program's own objects; those passed by pointer are not owned
// and must outlive the service. A negative debounce becomes zero, which means no wait. An empty
// profileValues stays empty and yields default values in the snapshot. liveness_ holds a pointer
// to this object; jobs, observers and coroutines keep weak references to it to learn whether the
// service still exists.
LiveAnalyticsService::LiveAnalyticsService(Options options)
    : AnalyticsService(options.defaults, options.telemetry),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      telemetry_(options.telemetry != nullptr ? *options.telemetry : ZuviRezedTelemetryService::shared()),
      notificationCenter_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                                : platform::NotificationCenter::shared()),
      profileSnapshotDebounce_(std::max(options.profileSnapshotDebounce, std::chrono::nanoseconds::zero())),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      calendar_(options.calendar ? std::move(options.calendar) : [] { return makeCurrentCalendar(); }),
      appRelease_((options.versionInfo ? *options.versionInfo : AppVersion::current()).releaseIdentifier()),
      buildConfiguration_(options.buildConfiguration ? *options.buildConfiguration
                                                     : std::string(buildConfigurationName())),
      queue_(std::string(kLiveAnalyticsQueueLabel),
             options.executor ? options.executor : platform::GlobalQueue::shared().executor()),
      profileValues_(std::move(options.profileValues)),
      liveness_(std::make_shared<LiveAnalyticsService*>(this)) {}

LiveAnalyticsService::~LiveAnalyticsService() {
  // Goes first, so that a job, notice or coroutine that starts or resumes after this line finds no
  // object and returns. A notice arriving before the observers are removed therefore schedules
  // nothing.
  liveness_.reset();
  zuviRezedProfileSnapshotTask_.cancel();
  profileSnapshotObservers_.clear();
}

LiveAnalyticsService& LiveAnalyticsService::shared() {
  // Allocated once and not deleted, so the reference stays valid for code that still reports while
  // the process shuts down.
  static LiveAnalyticsService* service = new LiveAnalyticsService(Options{});
  return *service;
}

void LiveAnalyticsService::post(std::function<void(LiveAnalyticsService&)> job) {
  // The weak reference means that a waiting job does not keep the service alive and is dropped
  // unrun once it is gone. A job outlives the call that posted it, so its captures must own their
  // data; that is why callers copy string views into strings.
  queue_.post([weak = std::weak_ptr<LiveAnalyticsService*>(liveness_), job = std::move(job)] {
    if (LiveAnalyticsService* self = platform::aliveObject(weak)) job(*self);
  });
}

void LiveAnalyticsService::setProfileValuesProvider(ProfileValuesProvider provider) {
  // The swap is posted because snapshots read profileValues_ on the queue without a lock. A
  // snapshot built before this job runs still uses the old provider.
  post([provider = std::move(provider)](LiveAnalyticsService& self) { self.profileValues_ = provider; });
}

// ---- The gate and the value rules ----------------------------------------------------------------

bool LiveAnalyticsService::isAnalyticsEnabled() const { return !AnalyticsConsent::isOptedOut(defaults_); }

// Consent is read from the settings at each call, so a stored "no" closes the gate even before the
// telemetry client has been told; isStarted() covers a client that is not running. Code that has
// waited must ask again before it sends.
bool LiveAnalyticsService::isGateOpen() const { return isAnalyticsEnabled() && telemetry_.isStarted(); }

// Makes text usable as part of a property name: each run of characters other than letters and
// digits becomes one "_", with none at either end. " Web Search--v2! " gives "web_search_v2"; "--"
// and empty text give "unknown". A clean component comes out unchanged, so cleaning it twice does
// no harm.
std::string LiveAnalyticsService::sanitizedUserPropertyKeyComponent(std::string_view text) {
  const std::string lowered = unicodeLowercased(trimWhitespaceAndNewlines(text));
  std::string result;
  result.reserve(lowered.size());
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(lowered.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(lowered.data(), offset, length, c);
    // "_" itself is sent to the other branch, so "a_-_b" gives "a_b". A malformed byte, with c
    // below 0, acts as a separator there instead of refusing the text.
    if (c >= 0 && c != '_' && isAnalyticsWordCharacter(c)) {
      result.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    } else if (!result.empty() && result.back() != '_') {
      result += '_';
    }
  }
  while (!result.empty() && result.back() == '_') result.pop_back();
  if (result.empty()) return std::string(kUnknownComponent);
  return result;
}

// Copies the listed keys whose values keep the rules and silently leaves out the rest, so unusable
// metadata does not stop an event. Metadata that is not an object gives an empty object, to which
// the callers add their own fields.
Json LiveAnalyticsService::safeMCPMetadata(const Json& metadata) {
  Json safe = Json::object();
  if (!metadata.is_object()) return safe;
  for (const std::string_view key : kMCPTextKeys) {
    const auto found = metadata.find(std::string(key));
    if (found == metadata.end()) continue;
    if (std::optional<std::string> text = safeMCPMetadataString(*found)) safe[std::string(key)] = *text;
  }
  for (const std::string_view key : kMCPIntegerKeys) {
    const auto found = metadata.find(std::string(key));
    if (found == metadata.end()) continue;
    // is_number_integer() is true for unsigned numbers as well, so this test has to come first: an
    // unsigned value above the signed maximum would turn negative when read as int64. Such a value
    // is left out, as are negative numbers and fractions; 0 is kept.
    if (found->is_number_unsigned()) {
      if (found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        safe[std::string(key)] = found->get<std::int64_t>();
    } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      safe[std::string(key)] = found->get<std::int64_t>();
    }
  }
  const auto followed = metadata.find(std::string(kMCPBooleanKey));
  if (followed != metadata.end() && followed->is_boolean())
    safe[std::string(kMCPBooleanKey)] = followed->get<bool>();
  return safe;
}

// Does not check the gate: the caller has to ask isGateOpen() first.
void LiveAnalyticsService::sendEvent(std::string_view name, const Json& properties) {
  telemetry_.trackEvent(name, properties);
}

// ---- Events ----------------------------------------------------------------------------------------

void LiveAnalyticsService::trackSearchCommitted(std::string_view scopeRawValue, bool fuzzyTitlesEnabled,
                                                std::int64_t resultCount, double duration) {
  post([scope = std::string(scopeRawValue), fuzzyTitlesEnabled, resultCount,
        duration](LiveAnalyticsService& self) {
    // This job raises no local counter, so behind a closed gate it leaves no trace.
    if (!self.isGateOpen()) return;
    self.sendEvent("search_committed", Json{{"scope", scope},
                                            {"fuzzy_titles_enabled", fuzzyTitlesEnabled},
                                            {"result_count", analyticsCount(resultCount)},
                                            {"duration_ms", analyticsDurationMS(duration)}});
    // For the scopes in kSearchScopes the snapshot sets a property of the same name to the local
    // total, for example "searches_semantic"; this +1 moves the number in the meantime.
    self.telemetry_.incrementProfileCounter("searches_" + sanitizedUserPropertyKeyComponent(scope), 1);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

namespace {

Json analyticsChatProperties(std::string_view scope, std::string_view turnsKey, std::int64_t turnsCount,
                             std::int64_t durationMS, std::int64_t promptTokens,
                             std::int64_t completionTokens, std::int64_t costMicros, std::string_view mode,
                             std::string_view modelFamily) {
  // Shared by the completed, continued and failed events, which differ in the name of the turns
  // field. The scope goes in uncleaned and must already be a known raw value; mode and model
  // family are reduced to name components, and negative numbers become 0.
  return Json{{"scope", scope},
              {"mode", LiveAnalyticsService::sanitizedUserPropertyKeyComponent(mode)},
              {std::string(turnsKey), analyticsCount(turnsCount)},
              {"duration_ms", analyticsCount(durationMS)},
              {"prompt_tokens", analyticsCount(promptTokens)},
              {"completion_tokens", analyticsCount(completionTokens)},
              {"cost_micros", analyticsCount(costMicros)},
              {"model_family", LiveAnalyticsService::sanitizedUserPropertyKeyComponent(modelFamily)}};
}

}  // namespace

void LiveAnalyticsService::trackChatStarted(std::string_view scope, std::string_view mode,
                                            std::string_view modelFamily) {
  // The scope is parsed here, while the caller's text still exists, and travels as an optional
  // value. Unknown text becomes an empty optional, which the job then ignores.
  post([scope = AnalyticsCounters::chatScope(scope), mode = std::string(mode),
        family = std::string(modelFamily)](LiveAnalyticsService& self) {
    // A scope the counters do not know is neither counted nor reported.
    if (!scope) return;
    // Stands ahead of the gate: moved below it, the local total would miss the chats started while
    // analytics is off.
    AnalyticsCounters::incrementChatStarted(*scope, self.defaults_);
    if (!self.isGateOpen()) return;
    const std::string raw(AnalyticsCounters::rawValue(*scope));
    self.sendEvent("chat_started", Json{{"scope", raw},
                                        {"mode", sanitizedUserPropertyKeyComponent(mode)},
                                        {"model_family", sanitizedUserPropertyKeyComponent(family)}});
    // The raw value needs no cleaning, as the known ones hold only lower-case letters and single
    // "_". The name therefore equals the one the snapshot builds, for example
    // "chats_started_time_period".
    self.telemetry_.incrementProfileCounter("chats_started_" + raw, 1);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackChatCompleted(std::string_view scope, std::int64_t turnsCount,
                                              std::int64_t durationMS, std::int64_t promptTokens,
                                              std::int64_t completionTokens, std::int64_t costMicros,
                                              std::string_view mode, std::string_view modelFamily) {
  post([scope = AnalyticsCounters::chatScope(scope), turnsCount, durationMS, promptTokens, completionTokens,
        costMicros, mode = std::string(mode), family = std::string(modelFamily)](LiveAnalyticsService& self) {
    // A scope the counters do not know is neither counted nor reported.
    if (!scope) return;
    // Amounts of 0 or less leave their sums as they are, while the chat itself still counts. The
    // token numbers go into no local counter; they travel in the event alone.
    AnalyticsCounters::recordChatCompleted(*scope, turnsCount, durationMS, costMicros, self.defaults_);
    if (!self.isGateOpen()) return;
    const std::string raw(AnalyticsCounters::rawValue(*scope));
    self.sendEvent("chat_completed",
                   analyticsChatProperties(raw, "turns_count", turnsCount, durationMS, promptTokens,
                                           completionTokens, costMicros, mode, family));
    self.telemetry_.incrementProfileCounter("chats_completed_" + raw, 1);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackChatContinued(std::string_view scope, std::int64_t addedTurnsCount,
                                              std::int64_t durationMS, std::int64_t promptTokens,
                                              std::int64_t completionTokens, std::int64_t costMicros,
                                              std::string_view mode, std::string_view modelFamily) {
  post([scope = AnalyticsCounters::chatScope(scope), addedTurnsCount, durationMS, promptTokens,
        completionTokens, costMicros, mode = std::string(mode),
        family = std::string(modelFamily)](LiveAnalyticsService& self) {
    // A scope the counters do not know is neither counted nor reported.
    if (!scope) return;
    // Raises the continued count, not the completed one: a chat with a first answer and three
    // later ones adds 1 to completed and 3 to continued.
    AnalyticsCounters::recordChatContinued(*scope, addedTurnsCount, durationMS, costMicros, self.defaults_);
    if (!self.isGateOpen()) return;
    const std::string raw(AnalyticsCounters::rawValue(*scope));
    self.sendEvent("chat_continued",
                   analyticsChatProperties(raw, "added_turns_count", addedTurnsCount, durationMS,
                                           promptTokens, completionTokens, costMicros, mode, family));
    self.telemetry_.incrementProfileCounter("chats_continued_" + raw, 1);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackChatFailed(std::string_view scope, std::int64_t durationMS,
                                           std::int64_t promptTokens, std::int64_t completionTokens,
                                           std::int64_t costMicros, std::string_view mode,
                                           std::string_view modelFamily, std::string_view errorDomain,
                                           std::int64_t errorCode) {
  post([scope = AnalyticsCounters::chatScope(scope), durationMS, promptTokens, completionTokens, costMicros,
        mode = std::string(mode), family = std::string(modelFamily), domain = std::string(errorDomain),
        errorCode](LiveAnalyticsService& self) {
    // A scope the counters do not know is neither counted nor reported.
    if (!scope) return;
    // A failed prompt changes neither a local counter nor a profile counter; the event below is
    // what this job records of it.
    if (!self.isGateOpen()) return;
    Json properties =
        analyticsChatProperties(AnalyticsCounters::rawValue(*scope), "turns_count", 0, durationMS,
                                promptTokens, completionTokens, costMicros, mode, family);
    properties["error_domain"] = sanitizedUserPropertyKeyComponent(domain);
    // A negative code is kept as it is, unlike the counts, which analyticsCount lifts to 0.
    properties["error_code"] = errorCode;
    self.sendEvent("chat_failed", properties);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackMCPRequest(std::string_view endpointFamily, int statusCode, double duration,
                                           const Json& metadata) {
  post([family = std::string(endpointFamily), statusCode, duration, metadata](LiveAnalyticsService& self) {
    if (!self.isGateOpen()) return;
    // The cleaned metadata is the base and the service's own fields are added to it. No accepted
    // metadata key has the name of one of these fields, so neither side overwrites the other; a
    // new key must keep it that way.
    Json properties = safeMCPMetadata(metadata);
    properties["tool_category"] = sanitizedUserPropertyKeyComponent(family);
    // 399 is the last success: 304 gives "success" with "3xx", 404 gives "failure" with "4xx".
    properties["status"] = statusCode <= 399 ? "success" : "failure";
    properties["status_class"] = analyticsStatusClass(statusCode);
    properties["duration_ms"] = analyticsDurationMS(duration);
    self.sendEvent("mcp_request", properties);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackMCPFailure(std::string_view endpointFamily, int statusCode, double duration,
                                           const Json& metadata) {
  post([family = std::string(endpointFamily), statusCode, duration, metadata](LiveAnalyticsService& self) {
    if (!self.isGateOpen()) return;
    Json properties = safeMCPMetadata(metadata);
    properties["tool_category"] = sanitizedUserPropertyKeyComponent(family);
    // Fixed, because this method is called for failures, in addition to trackMCPRequest. An answer
    // of 500 thus yields an "mcp_request" with status "failure" and an "mcp_failed"; adding the
    // two events up would count the request twice.
    properties["status"] = "failure";
    properties["status_class"] = analyticsStatusClass(statusCode);
    properties["duration_ms"] = analyticsDurationMS(duration);
    properties["error_domain"] = "webserver_mcp";
    properties["error_code"] = statusCode;
    self.sendEvent("mcp_failed", properties);
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackWebAccessRequest(std::string_view mode, std::string_view routeFamily,
                                                 int statusCode, double duration) {
  post([mode = std::string(mode), family = std::string(routeFamily), statusCode,
        duration](LiveAnalyticsService& self) {
    // No local counter is raised in this job; the event and the snapshot request are all it does.
    if (!self.isGateOpen()) return;
    self.sendEvent("web_access_request", Json{{"access_mode", sanitizedUserPropertyKeyComponent(mode)},
                                              {"route_family", sanitizedUserPropertyKeyComponent(family)},
                                              {"status_class", analyticsStatusClass(statusCode)},
                                              {"duration_ms", analyticsDurationMS(duration)}});
    self.scheduleZuviRezedProfileSnapshot();
  });
}

void LiveAnalyticsService::trackWebAccessFailure(std::string_view mode, std::string_view routeFamily,
                                                 int statusCode, double duration) {
  post([mode = std::string(mode), family = std::string(routeFamily), statusCode,
        duration](LiveAnalyticsService& self) {
    if (!self.isGateOpen()) return;
    // The exact status goes along as error_code, so that 401 and 429, both "4xx", can be told
    // apart.
    self.sendEvent("web_access_failed", Json{{"access_mode", sanitizedUserPropertyKeyComponent(mode)},
                                             {"route_family", sanitizedUserPropertyKeyComponent(family)},
                                             {"status_class", analyticsStatusClass(statusCode)},
                                             {"duration_ms", analyticsDurationMS(duration)},
                                             {"error_domain", "webserver"},
                                             {"error_code", statusCode}});
    self.scheduleZuviRezedProfileSnapshot();
  });
}

// ---- Links and help ----------------------------------------------------------------------------------

namespace {

// The tests are case-sensitive. The trigger must begin with "help", while the other words may
// stand anywhere in their text: trigger "help_menu" is enough with any link, and link "user_guide"
// with any trigger, but trigger "settings_help" with an unrelated link does not match.
bool analyticsIsHelpAccess(std::string_view linkID, std::string_view trigger) {
  return trigger.starts_with("help") || trigger.find("walkthrough") != std::string_view::npos ||
         linkID.find("guide") != std::string_view::npos ||
         linkID.find("documentation") != std::string_view::npos ||
         linkID.find("homepage") != std::string_view::npos ||
         linkID.find("keyboard_shortcuts") != std::string_view::npos;
}

}  // namespace

void LiveAnalyticsService::trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) {
  post([linkID = std::string(linkID), trigger = std::string(trigger)](LiveAnalyticsService& self) {
    // Comes before the help rule, since a feedback form opened from a trigger such as "help_menu"
    // would otherwise be taken for a help access.
    if (linkID == "feedback_form") {
      self.trackZuviRezedFeedbackOpened(linkID, trigger);
      return;
    }
    // The opener reports this one through trackContactSupport.
    if (linkID == "contact_support") return;
    // A link that matches none of these rules is neither counted nor sent.
    if (analyticsIsHelpAccess(linkID, trigger)) {
      self.trackZuviRezedHelpAccessed(sanitizedUserPropertyKeyComponent(linkID), trigger);
    }
  });
}

void LiveAnalyticsService::trackContactSupport(std::string_view trigger) {
  post([trigger = std::string(trigger)](LiveAnalyticsService& self) {
    // A support contact is a help access with a fixed surface, whatever its trigger, so it raises
    // the help total too.
    self.trackZuviRezedHelpAccessed("contact_support", trigger);
  });
}

void LiveAnalyticsService::trackWalkthroughHelpStarted(std::string_view trigger) {
  post([trigger = std::string(trigger)](LiveAnalyticsService& self) {
    // Two counters rise for one walkthrough: its own here and the help total in the next call. The
    // base class's body does the same counting and is replaced, not called; calling it as well
    // would count the start twice.
    AnalyticsCounters::incrementHelpWalkthroughStarted(self.defaults_);
    self.trackZuviRezedHelpAccessed("walkthrough", trigger);
  });
}

void LiveAnalyticsService::trackKnowledgebaseHelpStarted(std::string_view trigger) {
  post([trigger = std::string(trigger)](LiveAnalyticsService& self) {
    // As with the walkthrough, the next call adds the help total, so it must not be raised here.
    AnalyticsCounters::incrementHelpKnowledgebaseChatStarted(self.defaults_);
    self.trackZuviRezedHelpAccessed("kb_chat", trigger);
  });
}

void LiveAnalyticsService::trackHelpAccessedEvent(std::string_view surface, std::string_view trigger) {
  post([surface = std::string(surface), trigger = std::string(trigger)](LiveAnalyticsService& self) {
    self.trackZuviRezedHelpAccessed(surface, trigger);
  });
}

void LiveAnalyticsService::trackZuviRezedHelpAccessed(std::string_view surface, std::string_view trigger) {
  // Callers are already on the queue, so nothing is posted here. One call stands for one help
  // access: a path that came here twice would double the local total, the event and the profile
  // counter.
  AnalyticsCounters::incrementHelpAccessed(defaults_);
  if (!isGateOpen()) return;
  sendEvent("help_accessed", Json{{"surface", sanitizedUserPropertyKeyComponent(surface)},
                                  {"trigger", sanitizedUserPropertyKeyComponent(trigger)}});
  telemetry_.incrementProfileCounter("help_accessed_total", 1);
  scheduleZuviRezedProfileSnapshot();
}

void LiveAnalyticsService::trackZuviRezedFeedbackOpened(std::string_view linkID, std::string_view trigger) {
  // Opening the feedback form is not a help access: no local counter and no profile counter
  // changes, and behind a closed gate nothing is recorded.
  if (!isGateOpen()) return;
  sendEvent("feedback_opened", Json{{"link_id", sanitizedUserPropertyKeyComponent(linkID)},
                                    {"trigger", sanitizedUserPropertyKeyComponent(trigger)}});
  scheduleZuviRezedProfileSnapshot();
}

// ---- Opt-out -----------------------------------------------------------------------------------------

void LiveAnalyticsService::syncOptOutPreferenceFromDefaults() {
  post([](LiveAnalyticsService& self) {
    // No answer yet: nothing to hand over, and the telemetry client keeps holding everything back.
    if (!self.defaults_.contains(kOptedOutKey)) return;
    self.applyOptedOutPreference(AnalyticsConsent::isOptedOut(self.defaults_));
  });
}

void LiveAnalyticsService::applyOptedOutPreference(bool optedOut) {
  // The client is told first, because the snapshot requested next gets through only if the client
  // counts as started by then. After a "no" a waiting snapshot need not be cancelled: it asks the
  // gate again before it reads and before it sends.
  telemetry_.setAnalyticsOptedOut(optedOut);
  if (!optedOut) scheduleZuviRezedProfileSnapshot();
}

// ---- The profile snapshot ------------------------------------------------------------------------------

void LiveAnalyticsService::scheduleProfileSnapshotAfterCounterChange() {
  // Posted even though it is a single call: notices arrive on the thread that raised them, while
  // the pending task may be replaced only on the queue.
  post([](LiveAnalyticsService& self) { self.scheduleZuviRezedProfileSnapshot(); });
}

void LiveAnalyticsService::onAppLaunch(SourcesDatabase& database) {
  // The lambda keeps a reference, so the database has to outlive the snapshots of this service.
  // The counts are read anew each time the provider is called.
  onAppLaunch(ProfileSnapshotProvider([&database]() -> asio::awaitable<AnalyticsProfileSnapshot> {
    return database.performRead([](SourcesDatabase& db) { return db.items().analyticsProfileSnapshot(); });
  }));
}

void LiveAnalyticsService::onAppLaunch(ProfileSnapshotProvider profileSnapshotProvider) {
  post([provider = std::move(profileSnapshotProvider)](LiveAnalyticsService& self) {
    // Set before the observers exist, because a snapshot request without a provider is ignored.
    self.profileSnapshotProvider_ = provider;
    self.registerProfileSnapshotObserversIfNeeded();
    // Recorded ahead of the consent check, so launches count with analytics off, and ahead of
    // runLaunch, so the first snapshot already includes this launch.
    AnalyticsCounters::recordLaunch(self.defaults_, self.clock_.wallNow());
    // Only consent is asked here, not the whole gate: the telemetry client may still be starting,
    // and runLaunch waits for it. With analytics off the observers stay registered, so a later
    // "yes" can send snapshots without a new launch.
    if (!self.isAnalyticsEnabled()) return;
    platform::coSpawn(self.queue_, runLaunch(self.liveness_));
  });
}

asio::awaitable<void> LiveAnalyticsService::runLaunch(std::weak_ptr<LiveAnalyticsService*> weak) {
  // The coroutine gets a weak reference instead of this: the service may be destroyed during a
  // wait, so self is fetched again after it and the earlier pointer is not used.
  LiveAnalyticsService* self = platform::aliveObject(weak);
  if (self == nullptr) co_return;
  asio::awaitable<bool> waiting = self->telemetry_.awaitLaunchTelemetryAvailability();
  const bool available = co_await std::move(waiting);
  self = platform::aliveObject(weak);
  // The gate is asked again, since the user may have opted out during the wait. If it is open, the
  // launch snapshot is read at once, without the debounce.
  if (self == nullptr || !available || !self->isGateOpen()) co_return;
  co_await readAndTrackProfileSnapshot(weak);
}

void LiveAnalyticsService::registerProfileSnapshotObserversIfNeeded() {
  // A second launch call replaces the provider but adds no second set of observers, so one notice
  // still leads to one request.
  if (!profileSnapshotObservers_.empty()) return;
  for (const std::string_view name : kProfileChangeNotifications) {
    // On the posting thread; the observer only hops onto the queue.
    profileSnapshotObservers_.push_back(notificationCenter_.addObserver(
        std::string(name),
        [weak = std::weak_ptr<LiveAnalyticsService*>(liveness_)](const platform::Notification&) {
          if (LiveAnalyticsService* self = platform::aliveObject(weak))
            self->scheduleProfileSnapshotAfterCounterChange();
        }));
  }
}

void LiveAnalyticsService::scheduleZuviRezedProfileSnapshot() {
  // Before onAppLaunch there is nothing to read the library's counts from; such a request is
  // dropped, not kept for later.
  if (!profileSnapshotProvider_) return;
  // Starts the wait over. With a debounce of 5 s, requests at 0, 2 and 4 s cancel the first two
  // tasks and lead to one snapshot at 9 s.
  zuviRezedProfileSnapshotTask_.cancel();
  zuviRezedProfileSnapshotTask_ = platform::coSpawn(queue_, runDebouncedSnapshot(liveness_));
}

asio::awaitable<void> LiveAnalyticsService::runDebouncedSnapshot(std::weak_ptr<LiveAnalyticsService*> weak) {
  LiveAnalyticsService* self = platform::aliveObject(weak);
  if (self == nullptr) co_return;
  // What the wait needs is taken from self beforehand, so that the sleep does not go through the
  // service, which may be destroyed meanwhile. The clock is held by reference and must outlast the
  // sleep.
  const std::chrono::nanoseconds debounce = self->profileSnapshotDebounce_;
  if (debounce > std::chrono::nanoseconds::zero()) {
    platform::Clock& clock = self->clock_;
    const asio::any_io_executor executor = self->queue_.executor();
    // A newer request cancels this sleep, which ends the task here.
    co_await clock.sleep(executor, debounce);
  }
  // Also needed with a zero debounce, where there is no sleep to cancel: it ends a task that was
  // replaced before it got to run.
  if (co_await platform::isCancelled()) co_return;
  self = platform::aliveObject(weak);
  if (self == nullptr) co_return;
  // sendDebouncedZuviRezedProfileSnapshot
  if (!self->isGateOpen() || !self->profileSnapshotProvider_) co_return;
  // The gate was asked before this call, so that a closed one costs no database read.
  co_await readAndTrackProfileSnapshot(weak);
}

asio::awaitable<void> LiveAnalyticsService::readAndTrackProfileSnapshot(
    std::weak_ptr<LiveAnalyticsService*> weak) {
  LiveAnalyticsService* self = platform::aliveObject(weak);
  if (self == nullptr || !self->profileSnapshotProvider_) co_return;
  // A copy, because another onAppLaunch may replace the member while the read is under way. It
  // keeps the provider and what it captured alive until the read has ended.
  const ProfileSnapshotProvider provider = self->profileSnapshotProvider_;
  asio::awaitable<AnalyticsProfileSnapshot> reading = provider();
  const AnalyticsProfileSnapshot snapshot = co_await std::move(reading);
  self = platform::aliveObject(weak);
  if (self == nullptr) co_return;
  self->trackZuviRezedProfileSnapshot(snapshot);
}

void LiveAnalyticsService::trackZuviRezedProfileSnapshot(const AnalyticsProfileSnapshot& snapshot) {
  // The read took time and the user may have opted out meanwhile, so the gate is asked once more
  // right before sending.
  if (!isGateOpen()) return;
  // The clock is read once, so the provided values and the days since the first launch refer to
  // the same moment.
  telemetry_.identifyProfile(zuviRezedProfileProperties(snapshot, clock_.wallNow()));
}

// More than a read: addZuviRezedSourceTypeProperties stores this snapshot's source types for
// comparison with the next one. Call it only to send its result, or a type that has gone would
// lose its report of 0.
Json LiveAnalyticsService::zuviRezedProfileProperties(const AnalyticsProfileSnapshot& snapshot, Date now) {
  Json properties = Json::object();
  properties["app_release"] = appRelease_;
  properties["build_configuration"] = buildConfiguration_;
  properties["total_items"] = snapshot.totalItems;
  properties["set_count"] = snapshot.setCount;
  properties["source_count_total"] = snapshot.sourceCountTotal;
  addZuviRezedSourceTypeProperties(snapshot, properties);

  // Without a provider the struct's default values stand in, so the properties are present either
  // way.
  const AnalyticsProfileValues values = profileValues_ ? profileValues_(now) : AnalyticsProfileValues{};
  properties["web_access_internal_enabled"] = values.webAccessInternalEnabled;
  properties["web_access_tailscale_enabled"] = values.webAccessTailscaleEnabled;
  properties["ai_mode"] =
      AIOperationalModeSettings::current(defaults_) == AIOperationalMode::mixed ? "mixed" : "online";

  // Made for each snapshot instead of being kept. If the factory returns null, the current
  // calendar is used; that temporary lives until the end of the full expression and so throughout
  // the snapshot call.
  const std::unique_ptr<icu::Calendar> calendar = calendar_();
  const AnalyticsCounters::Snapshot counters =
      calendar ? AnalyticsCounters::snapshot(defaults_, now, *calendar)
               : AnalyticsCounters::snapshot(defaults_, now, *makeCurrentCalendar());
  // The counters win over a property of the same name.
  const Json counterProperties = zuviRezedCounterProperties(counters, values);
  for (const auto& [name, value] : counterProperties.items()) properties[name] = value;
  return properties;
}

std::set<std::string> LiveAnalyticsService::previousZuviRezedSourceTypeComponents() const {
  // The first key that holds an array decides, even when the array is empty; the legacy key counts
  // only while the first one holds none. Entries that are not text are skipped.
  for (const std::string_view key : {kSourceTypeComponentsKey, kLegacySourceTypeComponentsKey}) {
    const std::optional<Json> stored = defaults_.object(key);
    if (!stored || !stored->is_array()) continue;
    std::set<std::string> components;
    for (const Json& element : *stored) {
      if (element.is_string()) components.insert(element.get<std::string>());
    }
    return components;
  }
  return {};
}

void LiveAnalyticsService::addZuviRezedSourceTypeProperties(const AnalyticsProfileSnapshot& snapshot,
                                                            Json& properties) {
  // Has to be read before setObject below overwrites the list; afterwards it would equal the
  // current types, and no vanished type would be found.
  const std::set<std::string> previous = previousZuviRezedSourceTypeComponents();
  std::set<std::string> current;
  // The map is ordered by type text: of two types with one component, the later one's values stay.
  for (const auto& [type, sources] : snapshot.sourcesByType) {
    const std::string component = sanitizedUserPropertyKeyComponent(type);
    current.insert(component);
    const auto items = snapshot.itemsByType.find(type);
    properties["sources_" + component] = sources;
    // Types are taken from sourcesByType: one with sources but no items reports 0 items, and one
    // found only in itemsByType is not reported.
    properties["items_" + component] = items != snapshot.itemsByType.end() ? items->second : 0;
  }
  // Types that have gone are reported as 0, so that the profile does not keep their last numbers.
  // With "mail" and "rss" stored and only "mail" present, sources_rss and items_rss become 0; the
  // list then holds "mail" alone, and the next snapshot leaves rss out.
  for (const std::string& component : previous) {
    if (current.contains(component)) continue;
    properties["sources_" + component] = 0;
    properties["items_" + component] = 0;
  }
  defaults_.setObject(kSourceTypeComponentsKey,
                      Json(std::vector<std::string>(current.begin(), current.end())));
}

Json LiveAnalyticsService::zuviRezedCounterProperties(const AnalyticsCounters::Snapshot& counters,
                                                      const AnalyticsProfileValues& values) const {
  // The values are totals, not changes. Some names are shared with the +1 changes of the track
  // methods, such as "searches_semantic", "chats_started_item" and "help_accessed_total"; renaming
  // one side alone would split a number over two properties.
  Json properties = Json::object();
  properties["launches_total"] = counters.launchesTotal;
  properties["days_since_first_launch"] = counters.daysSinceFirstLaunch;
  properties["items_selected_total"] = counters.itemsSelectedTotal;
  for (const std::string_view scope : AnalyticsCounters::kSearchScopes) {
    // The map's transparent comparison lets find take the string view without building a string.
    const auto found = counters.searchesByScope.find(scope);
    properties["searches_" + sanitizedUserPropertyKeyComponent(scope)] =
        found != counters.searchesByScope.end() ? found->second : 0;
  }
  properties["help_homepage_opened"] = counters.helpHomepageOpenedTotal;
  properties["help_documentation_opened"] = counters.helpDocumentationOpenedTotal;
  properties["help_kb_chat_started"] = counters.helpKnowledgebaseChatStartedTotal;
  properties["help_walkthrough_started"] = counters.helpWalkthroughStartedTotal;
  // Looks up without inserting, which operator[] could not do on a const map; a scope without an
  // entry reads 0.
  const auto of = [](const std::map<AnalyticsCounters::ChatScope, std::int64_t>& map,
                     AnalyticsCounters::ChatScope scope) {
    const auto found = map.find(scope);
    return found != map.end() ? found->second : 0;
  };
  for (const AnalyticsCounters::ChatScope scope : AnalyticsCounters::kChatScopes) {
    // Cleaning leaves the known raw values as they are: "time_period" keeps its single "_" and
    // gives "chat_turns_time_period".
    const std::string part = sanitizedUserPropertyKeyComponent(AnalyticsCounters::rawValue(scope));
    properties["chats_started_" + part] = of(counters.chatsStartedByScope, scope);
    properties["chats_completed_" + part] = of(counters.chatsCompletedByScope, scope);
    properties["chats_continued_" + part] = of(counters.chatsContinuedByScope, scope);
    // Turns, duration and cost are sums over first and later answers alike, so they belong to the
    // completed and continued counts together.
    properties["chat_turns_" + part] = of(counters.chatTurnsByScope, scope);
    properties["chat_duration_ms_" + part] = of(counters.chatDurationMSByScope, scope);
    properties["chat_cost_micros_" + part] = of(counters.chatCostMicrosByScope, scope);
  }
  properties["help_accessed_total"] = counters.helpAccessedTotal;
  properties["mcp_requests_total"] = counters.mcpRequestsTotal;
  properties["mcp_errors_total"] = counters.mcpErrorsTotal;
  properties["mcp_searches_total"] = counters.mcpSearchesTotal;
  properties["mcp_searches_semantic_total"] = counters.mcpSearchesSemanticTotal;
  properties["mcp_searches_summary_total"] = counters.mcpSearchesSummaryTotal;
  properties["mcp_search_followups_total"] = counters.mcpSearchFollowupsTotal;
  properties["mcp_search_followups_rank_1_total"] = counters.mcpSearchFollowupsRank1Total;
  properties["mcp_search_followups_rank_2_3_total"] = counters.mcpSearchFollowupsRank23Total;
  properties["mcp_search_followups_rank_4_10_total"] = counters.mcpSearchFollowupsRank410Total;
  properties["web_access_local_requests_total"] = counters.webAccessLocalRequestsTotal;
  properties["web_access_tailscale_requests_total"] = counters.webAccessTailscaleRequestsTotal;
  properties["web_access_auth_failures_total"] = counters.webAccessAuthFailuresTotal;
  // The two monthly costs come from the profile values provider, not from the local counters.
  properties["openrouter_cost_current_month_micros"] = values.openRouterCostCurrentMonthMicros;
  properties["openrouter_cost_last_month_micros"] = values.openRouterCostLastMonthMicros;
  return properties;
}

}  // namespace quorvel
