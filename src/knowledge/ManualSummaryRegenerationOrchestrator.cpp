#include "knowledge/ManualSummaryRegenerationOrchestrator.h"

#include <set>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

using Outcome = ManualRegenerationExecutionOutcome;
using Target = ManualRegenerationTarget;
using Date = std::chrono::system_clock::time_point;

constexpr std::string_view kLogTag = "[ManualRegeneration] ";

std::string phaseLine(std::string_view phase, const ManualSummaryRegenerationCommand& command,
                      const std::string& key) {
  return std::string(kLogTag) + std::string(phase) + " id=" + command.id + " target=" + key +
         " source=" + std::string(toString(command.source));
}

std::optional<std::string> refreshFilterSignature(const ManualSummaryRegenerationCommand& command) {
  if (command.target.as<Target::Item>() != nullptr || !command.filterContext) return std::nullopt;
  return command.filterContext->normalizedSignature();
}

std::string joined(const std::vector<std::string>& namespaces) {
  std::string text;
  for (std::size_t index = 0; index < namespaces.size(); ++index) {
    if (index > 0) text += ',';
    text += namespaces[index];
  }
  return text;
}

// Every hour from start to end of each namespace's day (one hour 0 to 23 for a whole day is the
// day's own listing), namespaces in list order.
std::vector<Item> itemsOf(SourcesDatabase& db, const std::vector<std::string>& namespaces, Date day,
                          std::optional<std::pair<std::int64_t, std::int64_t>> hours,
                          const std::string& timeZoneId) {
  std::vector<Item> items;
  for (const std::string& sourceNamespace : namespaces) {
    if (!hours) {
      std::vector<Item> listed = db.items().getItemsForDay(sourceNamespace, day, timeZoneId);
      items.insert(items.end(), std::make_move_iterator(listed.begin()),
                   std::make_move_iterator(listed.end()));
      continue;
    }
    for (std::int64_t hour = hours->first; hour <= hours->second; ++hour) {
      std::vector<Item> listed = db.items().getItemsForHour(sourceNamespace, day, hour, timeZoneId);
      items.insert(items.end(), std::make_move_iterator(listed.begin()),
                   std::make_move_iterator(listed.end()));
    }
  }
  return items;
}

Outcome completedWith(const std::optional<SummaryServicing::AggregateSummaryResult>& result) {
  if (!result) return Outcome::rejected();
  return Outcome::completed(ManualSummaryDisplayOverride{result->summary, result->isError});
}

}  // namespace

ManualSummaryRegenerationOrchestrator& ManualSummaryRegenerationOrchestrator::shared() {
  return *sharedPointer();
}

std::shared_ptr<ManualSummaryRegenerationOrchestrator>
ManualSummaryRegenerationOrchestrator::sharedPointer() {
  static const std::shared_ptr<ManualSummaryRegenerationOrchestrator> orchestrator(
      new ManualSummaryRegenerationOrchestrator(Options{}), [](ManualSummaryRegenerationOrchestrator*) {});
  return orchestrator;
}

ManualSummaryRegenerationOrchestrator::ManualSummaryRegenerationOrchestrator(Options options)
    : summaryService_(options.summaryService != nullptr ? *options.summaryService : SummaryService::shared()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      automationLog_(options.automationLog != nullptr ? *options.automationLog
                                                      : UIAutomationEventLog::shared()),
      days_(options.days != nullptr ? *options.days : SummaryDayCalendar::current()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {
  if (options.executionHandler) {
    executionHandler_ = std::move(options.executionHandler);
  } else {
    SummaryServicing* service = &summaryService_;
    SourcesDatabase* database = options.database != nullptr ? options.database : &SourcesDatabase::shared();
    const SummaryDayCalendar* days = &days_;
    executionHandler_ = [service, database, days](ManualSummaryRegenerationCommand command) {
      return executeDefault(std::move(command), *service, *database, *days);
    };
  }
  if (options.refreshEmitter) {
    refreshEmitter_ = std::move(options.refreshEmitter);
  } else {
    refreshEmitter_ = defaultRefreshEmitter(
        options.notificationCenter != nullptr ? *options.notificationCenter
                                              : platform::NotificationCenter::shared(),
        options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared(), days_);
  }
}

ManualSummaryRegenerationOrchestrator::~ManualSummaryRegenerationOrchestrator() = default;

// ---- Pure rules ---------------------------------------------------------------------------------

ManualSummaryRegenerationCommand ManualSummaryRegenerationOrchestrator::normalize(
    const ManualSummaryRegenerationCommand& command, const SummaryDayCalendar& days) {
  ManualSummaryRegenerationCommand normalized = command;
  if (std::optional<std::string> id = parseManualRegenerationCommandId(command.id)) normalized.id = *id;
  if (const auto* day = command.target.as<Target::Day>()) {
    normalized.target = Target::day(days.startOfDay(day->day), normalizeNamespaces(day->namespaces));
  } else if (const auto* daypart = command.target.as<Target::Daypart>()) {
    normalized.target = Target::daypart(days.startOfDay(daypart->day), daypart->startHour, daypart->endHour,
                                        normalizeNamespaces(daypart->namespaces));
  }
  if (command.filterContext) {
    FilterContextPayload filter;
    filter.queryText = trimWhitespaceAndNewlines(command.filterContext->queryText);
    for (const std::int64_t id : command.filterContext->itemIds) {
      if (id > 0) filter.itemIds.insert(id);
    }
    // A filter needs both a text and an item.
    if (filter.queryText.empty() || filter.itemIds.empty()) {
      normalized.filterContext.reset();
    } else {
      normalized.filterContext = std::move(filter);
    }
  }
  return normalized;
}

bool ManualSummaryRegenerationOrchestrator::validate(const ManualSummaryRegenerationCommand& command) {
  // The id names the command in logs, events and answers: it must be a UUID.
  if (!parseManualRegenerationCommandId(command.id)) return false;
  if (const auto* item = command.target.as<Target::Item>()) return item->itemId > 0;
  if (const auto* day = command.target.as<Target::Day>()) return !day->namespaces.empty();
  if (const auto* daypart = command.target.as<Target::Daypart>()) {
    return !daypart->namespaces.empty() && daypart->startHour >= 0 && daypart->startHour <= 23 &&
           daypart->endHour >= 0 && daypart->endHour <= 23 && daypart->endHour >= daypart->startHour;
  }
  return false;
}

std::string ManualSummaryRegenerationOrchestrator::normalizedTargetKey(const ManualRegenerationTarget& target,
                                                                       const SummaryDayCalendar& days) {
  if (const auto* item = target.as<Target::Item>()) return "item:" + std::to_string(item->itemId);
  if (const auto* day = target.as<Target::Day>())
    return "day:" + days.dayKey(day->day) + ":" + joined(day->namespaces);
  const auto& daypart = *target.as<Target::Daypart>();
  return "daypart:" + days.dayKey(daypart.day) + ":" + std::to_string(daypart.startHour) + "-" +
         std::to_string(daypart.endHour) + ":" + joined(daypart.namespaces);
}

std::string ManualSummaryRegenerationOrchestrator::normalizedCommandKey(
    const ManualSummaryRegenerationCommand& command, const SummaryDayCalendar& days) {
  std::string key = normalizedTargetKey(command.target, days);
  if (const std::optional<std::string> signature = refreshFilterSignature(command))
    key += "|filter:" + *signature;
  return key;
}

// ---- Submitting ---------------------------------------------------------------------------------

asio::awaitable<ManualRegenerationResult> ManualSummaryRegenerationOrchestrator::submit(
    ManualSummaryRegenerationCommand command) {
  auto onQueue = platform::awaitOn(queue_->executor(), submitOnQueue(std::move(command)));
  co_return co_await std::move(onQueue);
}

void ManualSummaryRegenerationOrchestrator::record(const std::map<std::string, std::string>& data) {
  automationLog_.record(UIAutomationEvent::Kind::manualSummary, data);
}

asio::awaitable<ManualRegenerationResult> ManualSummaryRegenerationOrchestrator::submitOnQueue(
    ManualSummaryRegenerationCommand original) {
  // Nothing below suspends before the key is registered, so one of two equal commands registers.
  ManualSummaryRegenerationCommand command = normalize(original, days_);
  if (!validate(command)) {
    record({{"phase", "rejected-invalid"}, {"commandId", command.id}});
    co_return ManualRegenerationResult::rejected(std::string(kInvalidRequestMessage));
  }
  const std::string key = normalizedCommandKey(command, days_);
  const std::string source(toString(command.source));
  if (const auto running = inFlightByTargetKey_.find(key); running != inFlightByTargetKey_.end()) {
    const std::string existing = running->second;
    logger_.info(std::string(kLogTag) + "deduped id=" + command.id + " existing=" + existing +
                     " target=" + key + " source=" + source,
                 LogCategory::summaries);
    record({{"phase", "deduped"},
            {"commandId", command.id},
            {"existingCommandId", existing},
            {"target", key},
            {"source", source}});
    co_return ManualRegenerationResult::deduped(existing);
  }
  inFlightByTargetKey_[key] = command.id;
  logger_.info(phaseLine("started", command, key), LogCategory::summaries);
  record({{"phase", "started"}, {"commandId", command.id}, {"target", key}, {"source", source}});

  std::optional<Outcome> outcome;
  try {
    auto bumping = summaryService_.bumpManualEpoch();
    co_await std::move(bumping);
    auto executing = executionHandler_(command);
    outcome = co_await std::move(executing);
  } catch (...) {
    // A handler reports failure through its outcome; one that throws regenerated nothing.
  }

  if (!outcome || outcome->kind == Outcome::Kind::rejected) {
    logger_.warning(phaseLine("rejected", command, key), LogCategory::summaries);
    record({{"phase", "rejected"}, {"commandId", command.id}, {"target", key}, {"source", source}});
    inFlightByTargetKey_.erase(key);
    co_return ManualRegenerationResult::rejected(std::string(kNotCompletedMessage));
  }

  ManualSummaryDisplayRefreshEvent event(command.id, command.target, refreshFilterSignature(command),
                                         outcome->displayOverride);
  try {
    auto emitting = refreshEmitter_(std::move(event));
    co_await std::move(emitting);
  } catch (...) {
    // The summary was made; a view that missed the notice shows it on its next load.
  }
  logger_.info(phaseLine("completed", command, key), LogCategory::summaries);
  record({{"phase", "completed"}, {"commandId", command.id}, {"target", key}, {"source", source}});
  inFlightByTargetKey_.erase(key);
  co_return ManualRegenerationResult::completed(command.id);
}

// ---- The defaults -------------------------------------------------------------------------------

asio::awaitable<Outcome> ManualSummaryRegenerationOrchestrator::executeDefault(
    ManualSummaryRegenerationCommand command, SummaryServicing& summaryService, SourcesDatabase& database,
    const SummaryDayCalendar& days) {
  SourcesDatabase* db = &database;
  if (const auto* target = command.target.as<Target::Item>()) {
    struct Found {
      std::optional<Item> item;
      bool isDemo = false;
    };
    auto read = [db, itemId = target->itemId] {
      return Found{db->items().getItemById(itemId), db->items().isBundledDemoItem(itemId)};
    };
    auto reading = database.performRead(std::move(read));
    Found found = co_await std::move(reading);
    if (!found.item || found.isDemo) co_return Outcome::rejected();
    auto summarising = summaryService.itemSummaryResult(std::move(*found.item), true, false);
    const SummaryServicing::ItemSummaryResult result = co_await std::move(summarising);
    co_return Outcome::completed(ManualSummaryDisplayOverride{result.text, result.isError});
  }

  Date day;
  std::vector<std::string> namespaces;
  std::optional<std::pair<std::int64_t, std::int64_t>> hours;
  if (const auto* target = command.target.as<Target::Day>()) {
    day = target->day;
    namespaces = target->namespaces;
  } else {
    const auto& daypart = *command.target.as<Target::Daypart>();
    day = days.startOfDay(daypart.day);
    namespaces = daypart.namespaces;
    hours = std::make_pair(daypart.startHour, daypart.endHour);
  }
  const std::string zone = days.timeZoneId();

  auto demoRead = [db, namespaces, day, hours, zone] {
    std::set<std::int64_t> ids;
    for (const Item& item : itemsOf(*db, namespaces, day, hours, zone)) {
      if (item.id) ids.insert(*item.id);
    }
    return !ids.empty() &&
           db->items().areAllBundledDemoItems(std::vector<std::int64_t>(ids.begin(), ids.end()));
  };
  auto demoReading = database.performRead(std::move(demoRead));
  if (co_await std::move(demoReading)) co_return Outcome::rejected();

  if (command.filterContext) {
    auto filteredRead = [db, namespaces, day, hours, zone, wanted = command.filterContext->itemIds] {
      std::vector<Item> kept;
      for (Item& item : itemsOf(*db, namespaces, day, hours, zone)) {
        if (item.id && wanted.contains(*item.id)) kept.push_back(std::move(item));
      }
      return kept;
    };
    auto filteredReading = database.performRead(std::move(filteredRead));
    std::vector<Item> kept = co_await std::move(filteredReading);
    if (kept.empty()) co_return Outcome::rejected();
    if (hours) {
      auto summarising = summaryService.filteredDaypartSummary(day, hours->first, hours->second, namespaces,
                                                               std::move(kept), true, false);
      const std::optional<SummaryServicing::AggregateSummaryResult> result = co_await std::move(summarising);
      co_return completedWith(result);
    }
    auto summarising = summaryService.filteredDailySummary(day, namespaces, std::move(kept), true, false);
    const std::optional<SummaryServicing::AggregateSummaryResult> result = co_await std::move(summarising);
    co_return completedWith(result);
  }
  if (hours) {
    auto summarising =
        summaryService.daypartSummary(day, hours->first, hours->second, namespaces, true, false);
    const std::optional<SummaryServicing::AggregateSummaryResult> result = co_await std::move(summarising);
    co_return completedWith(result);
  }
  auto summarising = summaryService.dailySummary(day, namespaces, true, false);
  const std::optional<SummaryServicing::AggregateSummaryResult> result = co_await std::move(summarising);
  co_return completedWith(result);
}

ManualSummaryRegenerationOrchestrator::RefreshEmitter
ManualSummaryRegenerationOrchestrator::defaultRefreshEmitter(platform::NotificationCenter& center,
                                                             platform::MainQueue& main,
                                                             const SummaryDayCalendar& days) {
  platform::NotificationCenter* centre = &center;
  platform::MainQueue* mainQueue = &main;
  const SummaryDayCalendar* calendar = &days;
  return [centre, mainQueue, calendar](ManualSummaryDisplayRefreshEvent event) -> asio::awaitable<void> {
    nlohmann::json userInfo = event.userInfo(*calendar);
    auto post = [centre, userInfo = std::move(userInfo)] {
      centre->post(quorvelSummaryDisplayNeedsRefresh, userInfo);
    };
    auto posting = platform::runOn(mainQueue->executor(), std::move(post));
    co_await std::move(posting);
  };
}

}  // namespace quorvel
