/*
 * Captures standard output and compares whole lines, each made of the category's case name, a
 * symbol for the kind of message, and the text. Whether a line appears depends on the level, the
 * category, the helper and round-robin switches and, for errors, on none of these. Loggers are
 * built on a temporary settings file, from which they take their level and switches and to which
 * their setters write; the free functions are tested separately through the shared logger.
 */
#include "core/LogManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The first two symbols end in U+FE0F, which asks for the emoji form; it is part of the bytes
// compared.
const std::string kInfo = "\u2139\uFE0F ";
const std::string kWarning = "\u26A0\uFE0F ";
const std::string kSuccess = "\u2705 ";
const std::string kError = "\u274C ";
const std::string kDebug = "\U0001F50D ";

// Returns all that the body writes to standard output. Calls must not be nested, since GoogleTest
// permits just one capture of stdout at a time.
std::string captured(const std::function<void()>& body) {
  CaptureStdout();
  body();
  return GetCapturedStdout();
}

class LogManagerTest : public ::testing::Test {
 protected:
  // Stores the level before building the logger, which reads it on creation. An empty argument
  // leaves the stored level untouched.
  LogManager makeLogger(const std::string& storedLevel = "") {
    if (!storedLevel.empty()) defaults.setString(LogManager::kLogLevelKey, storedLevel);
    return LogManager(defaults);
  }

  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

// These go through the shared logger, so the expected lines presume the focused level: database
// and debug lines stay silent there, while the helper error still prints.
TEST(LogManagerShared, FreeFunctionsWriteExactLinesAtFocusedLevel) {
  EXPECT_EQ(captured([] { LogWarning("x", LogCategory::ocr); }), ".ocr - " + kWarning + "x\n");
  EXPECT_EQ(captured([] { LogWarning("x", LogCategory::database); }), "");
  EXPECT_EQ(captured([] { LogDebug("x"); }), "");
  EXPECT_EQ(captured([] { LogError("boom", LogCategory::helper); }), ".helper - " + kError + "boom\n");
  EXPECT_EQ(captured([] { LogInfo("up", LogCategory::startup); }), ".startup - " + kInfo + "up\n");
  EXPECT_EQ(captured([] { LogSuccess("done", LogCategory::fileWatcher); }),
            ".fileWatcher - " + kSuccess + "done\n");
  // Log adds no symbol, and an empty message still yields its line with the prefix.
  EXPECT_EQ(captured([] { Log("", LogCategory::search); }), ".search - \n");
}

struct FilterCase {
  LogLevel level;
  LogCategory category;
  std::string message;
  bool prints;
};

// At silent only startup and error remain; focused adds the chosen working categories but not
// database or openrouter; full adds the rest. Helper lines stay hidden even at full while their
// switch is off, and so does any message with "[RoundRobin]" anywhere in it, matched by case.
TEST_F(LogManagerTest, PlainLinesFollowLevelAndCategory) {
  const std::vector<FilterCase> cases = {
      {LogLevel::silent, LogCategory::search, "m", false},
      {LogLevel::silent, LogCategory::startup, "m", true},
      {LogLevel::silent, LogCategory::error, "m", true},
      {LogLevel::silent, LogCategory::ocr, "m", false},
      {LogLevel::focused, LogCategory::ocr, "m", true},
      {LogLevel::focused, LogCategory::summaries, "m", true},
      {LogLevel::focused, LogCategory::chat, "m", true},
      {LogLevel::focused, LogCategory::search, "m", true},
      {LogLevel::focused, LogCategory::indexing, "m", true},
      {LogLevel::focused, LogCategory::fileWatcher, "m", true},
      {LogLevel::focused, LogCategory::pdf, "m", true},
      {LogLevel::focused, LogCategory::database, "m", false},
      {LogLevel::focused, LogCategory::openrouter, "m", false},
      {LogLevel::focused, LogCategory::startup, "m", true},
      {LogLevel::full, LogCategory::database, "m", true},
      {LogLevel::full, LogCategory::helper, "m", false},
      {LogLevel::full, LogCategory::startup, "[RoundRobin] next", false},
      {LogLevel::full, LogCategory::indexing, "queue [RoundRobin]", false},
      {LogLevel::full, LogCategory::indexing, "[roundrobin] other case", true},
  };
  LogManager logger(defaults);
  for (const auto& c : cases) {
    // One logger serves all rows, so the level is set anew for each one and takes effect at once.
    logger.setLogLevel(c.level);
    const std::string out = captured([&] { logger.info(c.message, c.category); });
    const std::string expected = "." + std::string(toString(c.category)) + " - " + kInfo + c.message + "\n";
    // A hidden message must leave no output at all, not even an empty line.
    EXPECT_EQ(out, c.prints ? expected : "") << toString(c.level) << " " << toString(c.category) << " " << c.message;
  }
}

TEST_F(LogManagerTest, ErrorsBypassEveryFilterAndDebugNeedsFullLevel) {
  LogManager logger = makeLogger("Silent");
  EXPECT_EQ(captured([&] { logger.error("[RoundRobin] e", LogCategory::helper); }),
            ".helper - " + kError + "[RoundRobin] e\n");
  // This warning prints because the error category stays open at silent; warnings as such are
  // filtered, as the database one above shows.
  EXPECT_EQ(captured([&] { logger.warning("w", LogCategory::error); }), ".error - " + kWarning + "w\n");
  EXPECT_EQ(captured([&] { logger.debug("d"); }), "");
  logger.setLogLevel(LogLevel::focused);
  EXPECT_EQ(captured([&] { logger.debug("d"); }), "");
  logger.setLogLevel(LogLevel::full);
  // The debug line ignores the helper switch and the tag filter.
  EXPECT_EQ(captured([&] { logger.debug("[RoundRobin] d"); }), ".debug - " + kDebug + "[RoundRobin] d\n");
  EXPECT_EQ(captured([&] { logger.debug("h", LogCategory::helper); }), ".helper - " + kDebug + "h\n");
}

// The stored text must match in case too: "full" is treated like the unknown "Bogus" and gives the
// focused level, not an error.
TEST_F(LogManagerTest, StoredLevelIsMatchedExactly) {
  EXPECT_EQ(makeLogger("full").currentLevel(), LogLevel::focused);
  EXPECT_EQ(makeLogger("Bogus").currentLevel(), LogLevel::focused);
  EXPECT_EQ(makeLogger("Full").currentLevel(), LogLevel::full);
  EXPECT_EQ(makeLogger("Silent").currentLevel(), LogLevel::silent);
}

TEST_F(LogManagerTest, SettersStoreRawValuesForTheNextLaunch) {
  {
    LogManager logger(defaults);
    logger.setLogLevel(LogLevel::silent);
    logger.setShowRoundRobinLogs(true);
  }
  // Written as at the program's quit.
  ASSERT_TRUE(defaults.synchronize());
  // A second settings object on the same file stands for the next launch and sees only what was
  // written to disk.
  platform::UserDefaults reloaded(dir / "settings.json");
  EXPECT_EQ(reloaded.string("logLevel"), "Silent");
  EXPECT_TRUE(reloaded.boolean("showRoundRobinLogs"));
  LogManager nextLaunch(reloaded);
  EXPECT_EQ(nextLaunch.currentLevel(), LogLevel::silent);
  EXPECT_TRUE(nextLaunch.showRoundRobinLogs());
  // At silent, startup is still let through, and the tagged text now passes because the
  // round-robin switch was stored as on.
  EXPECT_EQ(captured([&] { nextLaunch.log("[RoundRobin] x", LogCategory::startup); }), ".startup - [RoundRobin] x\n");
}

TEST_F(LogManagerTest, SwitchesAreReadOnceAtCreation) {
  // Must come before the logger is built, as it looks at the switch only then.
  defaults.setBool("showHelperLogs", true);
  LogManager logger = makeLogger("Full");
  EXPECT_EQ(captured([&] { logger.log("h", LogCategory::helper); }), ".helper - h\n");
  defaults.setBool("showHelperLogs", false);
  // The stored switch is off by now, yet the line still prints: the logger works from the value it
  // took at creation.
  EXPECT_EQ(captured([&] { logger.log("h", LogCategory::helper); }), ".helper - h\n");
}

// The prefix is the case name, so the line says ".openrouter" where the stored raw value would be
// "OpenRouter".
TEST_F(LogManagerTest, FullLevelShowsCaseNamesNotRawValues) {
  LogManager logger = makeLogger("Full");
  EXPECT_EQ(captured([&] { logger.log("m", LogCategory::openrouter); }), ".openrouter - m\n");
  EXPECT_EQ(captured([&] { logger.logPDF("p"); }), ".pdf - p\n");
  EXPECT_EQ(captured([&] { logger.logFileChange("f"); }), ".fileChanges - f\n");
}

TEST(LogCategoryNames, RawValuesRoundTripAndDifferFromCaseNames) {
  EXPECT_EQ(rawValue(LogCategory::ocr), "OCR");
  EXPECT_EQ(rawValue(LogCategory::openrouter), "OpenRouter");
  EXPECT_EQ(toString(LogCategory::error), "error");
  // The cast relies on the categories being numbered from 0 without gaps up to kLogCategoryCount.
  for (std::size_t i = 0; i < kLogCategoryCount; ++i) {
    const auto category = static_cast<LogCategory>(i);
    EXPECT_EQ(logCategoryFromRawValue(rawValue(category)), category);
  }
  // "ocr" is the case name; only the raw value "OCR" is read back.
  EXPECT_FALSE(logCategoryFromRawValue("ocr").has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
