/*
 * Filters log messages by level, category and tag, then writes each as one line to standard
 * output. The free functions forward to one shared manager, whose plain, info, warning and success
 * calls all ask wouldLog first. Errors skip the filter, and debug lines look at the level alone.
 * The level and switches are atomics loaded from the settings at construction, so any thread can
 * log without a lock.
 */
#include "core/diagnostics/LogManager.h"

#include <cstdio>
#include <string>

#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

struct CategoryNames {
  std::string_view name;
  std::string_view raw;
};

// Rows are found by the numeric value of LogCategory, so they must keep the enum's order: ocr is 6
// and row 6 holds "OCR". A row out of place mislabels lines without a compile error, and too few
// rows leave empty names at the end.
constexpr std::array<CategoryNames, kLogCategoryCount> kCategoryNames{{
    {"startup", "Startup"},         {"database", "Database"},       {"sources", "Sources"},
    {"indexing", "Indexing"},       {"installer", "Installer"},     {"mail", "Mail"},
    {"ocr", "OCR"},                 {"embeddings", "Embeddings"},   {"titles", "Titles"},
    {"tags", "Tags"},               {"summaries", "Summaries"},     {"extractor", "Extractor"},
    {"timeline", "Timeline"},       {"search", "Search"},           {"chat", "Chat"},
    {"performance", "Performance"}, {"governor", "Governor"},       {"scheduler", "Scheduler"},
    {"pdf", "PDF"},                 {"fileWatcher", "FileWatcher"}, {"fileChanges", "FileChanges"},
    {"deletion", "Deletion"},       {"llm", "LLM"},                 {"ollama", "Ollama"},
    {"openrouter", "OpenRouter"},   {"helper", "Helper"},           {"debug", "Debug"},
    {"error", "Error"},
}};

// The marks are emoji with their presentation selectors, byte for byte.
constexpr std::string_view kInfoMark = "\u2139\uFE0F ";
constexpr std::string_view kWarningMark = "\u26A0\uFE0F ";
constexpr std::string_view kSuccessMark = "\u2705 ";
constexpr std::string_view kErrorMark = "\u274C ";
constexpr std::string_view kDebugMark = "\U0001F50D ";

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::silent:
      return "silent";
    case LogLevel::focused:
      return "focused";
    case LogLevel::full:
      return "full";
  }
  // Only a value outside the enum gets here; it reads as the default level.
  return "focused";
}

std::string_view rawValue(LogLevel level) {
  switch (level) {
    case LogLevel::silent:
      return "Silent";
    case LogLevel::focused:
      return "Focused";
    case LogLevel::full:
      return "Full";
  }
  return "Focused";
}

std::optional<LogLevel> logLevelFromRawValue(std::string_view raw) {
  for (LogLevel level : {LogLevel::silent, LogLevel::focused, LogLevel::full}) {
    // Comparing with rawValue keeps reading and writing in step: "Full" matches, while "full" does
    // not.
    if (rawValue(level) == raw) return level;
  }
  return std::nullopt;
}

// The value indexes the table unchecked, so it must be one of the enum's cases.
std::string_view toString(LogCategory category) { return kCategoryNames[static_cast<std::size_t>(category)].name; }

std::string_view rawValue(LogCategory category) { return kCategoryNames[static_cast<std::size_t>(category)].raw; }

std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    // The row index is the category's value, so this cast is the reverse of the lookup in
    // rawValue.
    if (kCategoryNames[i].raw == raw) return static_cast<LogCategory>(i);
  }
  return std::nullopt;
}

LogManager& LogManager::shared() {
  static LogManager manager(platform::UserDefaults::standard());
  return manager;
}

LogManager::LogManager(platform::UserDefaults& defaults) : defaults_(defaults) {
  if (auto raw = defaults_.string(kLogLevelKey)) {
    // A missing or unknown stored text leaves the focused default in place.
    if (auto level = logLevelFromRawValue(*raw)) currentLevel_.store(*level);
  }
  showHelperLogs_.store(defaults_.boolean(kShowHelperLogsKey));
  showRoundRobinLogs_.store(defaults_.boolean(kShowRoundRobinLogsKey));
}

// Lists only what the focused level adds. The error and startup categories are let through by
// wouldLog itself, so they are absent here.
bool LogManager::isFocusedCategory(LogCategory category) {
  switch (category) {
    case LogCategory::ocr:
    case LogCategory::summaries:
    case LogCategory::chat:
    case LogCategory::search:
    case LogCategory::indexing:
    case LogCategory::fileWatcher:
    case LogCategory::pdf:
      return true;
    default:
      return false;
  }
}

bool LogManager::wouldLog(std::string_view message, LogCategory category) const {
  // The helper and tag refusals come before the level, so they hold even at full. A chat line
  // containing "[RoundRobin]" is dropped at any level while that switch is off, wherever the tag
  // stands in the text.
  if (category == LogCategory::helper && !showHelperLogs()) return false;
  if (!showRoundRobinLogs() && message.find(kRoundRobinTag) != std::string_view::npos) return false;
  switch (currentLevel()) {
    case LogLevel::silent:
      // Silent still lets plain error and startup lines through.
      return category == LogCategory::error || category == LogCategory::startup;
    case LogLevel::focused:
      return isFocusedCategory(category) || category == LogCategory::error || category == LogCategory::startup;
    case LogLevel::full:
      return true;
  }
  return false;
}

void LogManager::write(std::string_view mark, std::string_view message, LogCategory category) {
  const std::string_view name = toString(category);
  std::string line;
  // Room for the dot, the name, the three characters of " - ", the mark, the message and the
  // newline, so the line is built with one allocation. An info line "Ready" in chat comes out as
  // ".chat - ", the mark, then "Ready".
  line.reserve(1 + name.size() + 3 + mark.size() + message.size() + 1);
  line.push_back('.');
  line.append(name);
  line.append(" - ");
  line.append(mark);
  line.append(message);
  line.push_back('\n');
  // One stdio call per line keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it goes to a pipe or file; flushing makes the
  // line appear at once and keeps it if the process then crashes.
  std::fflush(stdout);
}

void LogManager::log(std::string_view message, LogCategory category, LogLevel /*level*/) {
  // A plain line passes an empty mark, so the message follows the dash directly.
  if (wouldLog(message, category)) write({}, message, category);
}

void LogManager::info(std::string_view message, LogCategory category) {
  if (wouldLog(message, category)) write(kInfoMark, message, category);
}

void LogManager::warning(std::string_view message, LogCategory category) {
  if (wouldLog(message, category)) write(kWarningMark, message, category);
}

void LogManager::success(std::string_view message, LogCategory category) {
  if (wouldLog(message, category)) write(kSuccessMark, message, category);
}

void LogManager::error(std::string_view message, LogCategory category) { write(kErrorMark, message, category); }

void LogManager::debug(std::string_view message, LogCategory category) {
  // Does not ask wouldLog, so the helper and tag switches do not hold back debug lines.
  if (currentLevel() == LogLevel::full) write(kDebugMark, message, category);
}

void LogManager::setLogLevel(LogLevel level) {
  // The atomic changes first, so other threads can filter by the new level before the setting is
  // stored. The stored text is the raw value that the constructor reads back at the next launch.
  currentLevel_.store(level);
  defaults_.setString(kLogLevelKey, rawValue(level));
}

void LogManager::setShowRoundRobinLogs(bool show) {
  showRoundRobinLogs_.store(show);
  defaults_.setBool(kShowRoundRobinLogsKey, show);
}

void Log(std::string_view message, LogCategory category) { LogManager::shared().log(message, category); }
void LogInfo(std::string_view message, LogCategory category) { LogManager::shared().info(message, category); }
void LogWarning(std::string_view message, LogCategory category) { LogManager::shared().warning(message, category); }
void LogSuccess(std::string_view message, LogCategory category) { LogManager::shared().success(message, category); }
void LogError(std::string_view message, LogCategory category) { LogManager::shared().error(message, category); }
void LogDebug(std::string_view message) { LogManager::shared().debug(message, LogCategory::debug); }

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // A single call for text and newline, because a separate newline could land after another
  // thread's text.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvel
