// Folder core/diagnostics/: the log, start-up traces, stall monitoring, the developer's recorders of chat
// streams, the UI automation log and the shapes of errors. It includes only platform/ and core/.
//
// The one logger. Every line goes to standard output as ".<category> - <mark><message>", filtered by
// the level chosen in the settings (silent, focused, full), the helper switch and the "[RoundRobin]"
// tag switch. Callers use the free functions Log, LogInfo, LogWarning, LogSuccess, LogError, LogDebug.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {
namespace platform {
class UserDefaults;
}

enum class LogLevel : std::uint8_t { silent, focused, full };

std::string_view toString(LogLevel level);
// "Silent", "Focused", "Full": the text stored under the "logLevel" setting.
std::string_view rawValue(LogLevel level);
// Exact, case-sensitive match of a raw value.
std::optional<LogLevel> logLevelFromRawValue(std::string_view raw);

enum class LogCategory : std::uint8_t {
  startup,
  database,
  sources,
  indexing,
  installer,
  mail,
  ocr,
  embeddings,
  titles,
  tags,
  summaries,
  extractor,
  timeline,
  search,
  chat,
  performance,
  governor,
  scheduler,
  pdf,
  fileWatcher,
  fileChanges,
  deletion,
  llm,
  ollama,
  openrouter,
  helper,
  debug,
  error,
};

inline constexpr std::size_t kLogCategoryCount = 28;

// The case name, which is what a log line shows ("openrouter", "fileWatcher").
std::string_view toString(LogCategory category);
// The stored raw value ("OpenRouter", "OCR").
std::string_view rawValue(LogCategory category);
std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw);

class LogManager {
 public:
  static constexpr std::string_view kLogLevelKey = "logLevel";
  static constexpr std::string_view kShowHelperLogsKey = "showHelperLogs";
  static constexpr std::string_view kShowRoundRobinLogsKey = "showRoundRobinLogs";
  static constexpr std::string_view kRoundRobinTag = "[RoundRobin]";

  // Reads the settings once from the standard store on first use.
  static LogManager& shared();

  // Reads "logLevel", "showHelperLogs" and "showRoundRobinLogs" once; later writes by anything but
  // the setters below take effect at the next launch.
  explicit LogManager(platform::UserDefaults& defaults);
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // The filtered writer; the level argument takes no part in the decision.
  void log(std::string_view message, LogCategory category, LogLevel level = LogLevel::focused);
  void info(std::string_view message, LogCategory category);
  void warning(std::string_view message, LogCategory category);
  void success(std::string_view message, LogCategory category);
  // Always written, whatever the level and switches.
  void error(std::string_view message, LogCategory category);
  // Written only at the full level.
  void debug(std::string_view message, LogCategory category = LogCategory::debug);

  void logSearch(std::string_view message) { log(message, LogCategory::search); }
  void logIndexing(std::string_view message) { log(message, LogCategory::indexing); }
  void logDeletion(std::string_view message) { log(message, LogCategory::deletion); }
  void logPDF(std::string_view message) { log(message, LogCategory::pdf); }
  void logFileChange(std::string_view message) { log(message, LogCategory::fileChanges); }

  void setLogLevel(LogLevel level);
  void setShowRoundRobinLogs(bool show);

  LogLevel currentLevel() const { return currentLevel_.load(std::memory_order_relaxed); }
  bool showHelperLogs() const { return showHelperLogs_.load(std::memory_order_relaxed); }
  bool showRoundRobinLogs() const { return showRoundRobinLogs_.load(std::memory_order_relaxed); }

  // Whether a plain line of this category and text would be written now.
  bool wouldLog(std::string_view message, LogCategory category) const;

  static bool isFocusedCategory(LogCategory category);

 private:
  void write(std::string_view mark, std::string_view message, LogCategory category);

  platform::UserDefaults& defaults_;
  std::atomic<LogLevel> currentLevel_{LogLevel::focused};
  std::atomic<bool> showHelperLogs_{false};
  std::atomic<bool> showRoundRobinLogs_{false};
};

void Log(std::string_view message, LogCategory category);
void LogInfo(std::string_view message, LogCategory category);
void LogWarning(std::string_view message, LogCategory category);
void LogSuccess(std::string_view message, LogCategory category);
void LogError(std::string_view message, LogCategory category);
void LogDebug(std::string_view message);

// One line straight to standard output, outside the logger's levels and format; written in one
// call, so lines of different threads stay whole.
void printLine(std::string_view text);

}  // namespace quorvel
