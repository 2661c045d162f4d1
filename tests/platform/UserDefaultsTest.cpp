/*
 * Exercises UserDefaults, a key-value store kept in a JSON file, mainly on real files in a
 * temporary folder that the base fixture makes and removes. A setter changes the value in memory
 * at once and leaves the file to a delayed write, to synchronize() or to the end of the store, so
 * the tests do one of these before they read the file back, often through a second store. Tests of
 * timing and observation run on a ManualExecutor, where nothing happens until the test advances
 * the clock or runs the queue. Crash tests fork a child that is killed in the middle of its
 * writing and then check the file it left. The base64 helpers that binary values are stored with
 * are checked on their own near the end.
 */
#include "platform/UserDefaults.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPaths.h"
#include "support/ProcessThreads.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A missing file and an empty one both give an empty string here, so tests that care whether the
// file exists ask fs::exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces what the file held. The unnamed stream is destroyed at the end of the statement, which
// flushes and closes it, so the text is on file when the function returns.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because a directory iterator gives its entries in no fixed order; callers compare the
// result with a whole expected list, so one file too many is noticed.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a test a folder of its own. The settings file is named but not created, so a store opened
// on it starts without a file unless the test writes one first.
class UserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; afterwards this string
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "defaults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ / "settings.json";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Throws when the file is missing or is not JSON, so a test that expected a written file fails
  // here instead of comparing with an empty value.
  json fileContents() const { return json::parse(readFile(file_)); }

  fs::path folder_;
  fs::path file_;
};

TEST_F(UserDefaultsTest, EveryKindOfValueSurvivesAReload) {
  // Holds the byte values 0 to 255 once each, so a value lost or changed in the stored text shows
  // up.
  const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    return all;
  }();
  // Exact in binary, so the seconds-as-double form keeps them to the nanosecond.
  const UserDefaults::Date recent{std::chrono::milliseconds(1'700'000'000'500)};
  // A day and a quarter second before the epoch, stored as -86400.25, to check that sign and
  // fraction survive together.
  const UserDefaults::Date beforeEpoch{-std::chrono::milliseconds(86'400'250)};
  const json object = {{"list", {1, "two", nullptr}}, {"nested", {{"on", true}}}};
  {
    UserDefaults defaults(file_);
    defaults.setString("string", "quotes \" and \\ and\nnew line, ünïcødé");
    defaults.setString("emptyString", "");
    defaults.setBool("yes", true);
    defaults.setBool("no", false);
    // Both ends of int64 catch a detour through double: 2^63 - 1 has no exact double and would
    // round up to 2^63.
    defaults.setInteger("max", std::numeric_limits<std::int64_t>::max());
    defaults.setInteger("min", std::numeric_limits<std::int64_t>::min());
    defaults.setDouble("tenth", 0.1);
    // The smallest positive double; written with too few digits or flushed on reading it would
    // come back as 0.
    defaults.setDouble("tiny", 5e-324);
    defaults.setDate("recent", recent);
    defaults.setDate("beforeEpoch", beforeEpoch);
    defaults.setData("bytes", bytes);
    defaults.setData("noBytes", {});
    defaults.setObject("object", object);
    EXPECT_EQ(defaults.lastWriteError(), std::nullopt);
  }
  // The first store has ended by now, and its end wrote what was still pending, so what this one
  // knows comes from the file.
  UserDefaults reloaded(file_);
  EXPECT_EQ(reloaded.string("string"), "quotes \" and \\ and\nnew line, ünïcødé");
  EXPECT_EQ(reloaded.string("emptyString"), "");
  EXPECT_TRUE(reloaded.boolean("yes"));
  // A false reading alone would not show that the key was stored, so its presence is checked as
  // well.
  EXPECT_TRUE(reloaded.contains("no"));
  EXPECT_FALSE(reloaded.boolean("no"));
  EXPECT_EQ(reloaded.integer("max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reloaded.integer("min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reloaded.doubleValue("tenth"), 0.1);
  EXPECT_EQ(reloaded.doubleValue("tiny"), 5e-324);
  EXPECT_EQ(reloaded.date("recent"), recent);
  EXPECT_EQ(reloaded.date("beforeEpoch"), beforeEpoch);
  EXPECT_EQ(reloaded.data("bytes"), bytes);
  EXPECT_EQ(reloaded.data("noBytes"), std::vector<std::uint8_t>{});
  EXPECT_EQ(reloaded.object("object"), object);
  EXPECT_FALSE(reloaded.contains("missing"));

  // The file keeps the documented forms other programs read.
  const json stored = fileContents();
  // Dates are kept as seconds in a plain number: 1,700,000,000,500 ms becomes 1700000000.5.
  EXPECT_EQ(stored["recent"], 1'700'000'000.5);
  EXPECT_EQ(stored["bytes"], base64Encode(bytes));
}

TEST_F(UserDefaultsTest, DatesKeepSubSecondTimeWithinAMicrosecond) {
  // Near 1.7e9 neighbouring doubles lie 2^-22 s apart, about 238 ns. The nine decimals of this
  // time cannot all be kept, but the rounding stays well below the microsecond allowed here.
  const UserDefaults::Date now{std::chrono::nanoseconds(1'734'567'890'123'456'789)};
  // This unnamed store ends with the statement and so writes the date; the one on the next line
  // reads it from the file.
  UserDefaults(file_).setDate("when", now);
  const auto read = UserDefaults(file_).date("when");
  ASSERT_TRUE(read.has_value());
  EXPECT_LT(std::chrono::abs(*read - now), 1us);
}

TEST_F(UserDefaultsTest, DateIsNothingForValuesTheClockCannotHold) {
  UserDefaults defaults(file_);
  // Date is built from nanoseconds, and a signed 64-bit count of those ends near 9.22e9 seconds on
  // either side. Both numbers lie far outside, and -1e19 does not fit int64 even as whole seconds.
  // Converting such a double to an integer is undefined in C++, so the range has to be checked
  // before the conversion.
  defaults.setObject("huge", 1e300);
  defaults.setObject("hugeNegative", -1e19);
  defaults.setObject("text", "2024-01-01");
  EXPECT_EQ(defaults.date("huge"), std::nullopt);
  EXPECT_EQ(defaults.date("hugeNegative"), std::nullopt);
  EXPECT_EQ(defaults.date("text"), std::nullopt);
  EXPECT_EQ(defaults.date("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, DataIsNothingForTextThatIsNotBase64) {
  UserDefaults defaults(file_);
  defaults.setString("notBase64", "not base64!");
  // Not text at all: data() gives nothing here and does not decode the digits of the number.
  defaults.setInteger("number", 12);
  EXPECT_EQ(defaults.data("notBase64"), std::nullopt);
  EXPECT_EQ(defaults.data("number"), std::nullopt);
}

// One stored JSON value with the result expected from each of the four typed readers. The string
// is nothing for values that were not stored as text, as numbers are not turned into text.
struct ConversionCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* label;
  json stored;
  bool boolean;
  std::int64_t integer;
  double doubleValue;
  std::optional<std::string> string;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConversionCase.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.label << " " << c.stored.dump(); }

// Takes WithParamInterface rather than TestWithParam, which would bring in a second testing::Test
// base beside the one of UserDefaultsTest.
class UserDefaultsConversion : public UserDefaultsTest, public testing::WithParamInterface<ConversionCase> {};

TEST_P(UserDefaultsConversion, TypedReadersConvertAsDocumented) {
  const ConversionCase& c = GetParam();
  UserDefaults defaults(file_);
  // The value is read back from the same store with no write between, so the conversions are seen
  // apart from what saving and loading do.
  defaults.setObject("key", c.stored);
  EXPECT_EQ(defaults.boolean("key"), c.boolean);
  EXPECT_EQ(defaults.integer("key"), c.integer);
  EXPECT_EQ(defaults.doubleValue("key"), c.doubleValue);
  EXPECT_EQ(defaults.string("key"), c.string);
}

// Fractions are cut toward zero, 3.9 to 3 and -3.9 to -3, and the nonzero numbers read as true.
// Text follows other rules: "YES", "True" and "1" are true, but "42" is false although its integer
// is 42. Text counts as a number when the whole of it is one, blanks around it aside: " -7 " gives
// -7, while "12abc" gives 0 and not 12. Null and arrays give false, zero and nothing.
INSTANTIATE_TEST_SUITE_P(
    UserDefaults, UserDefaultsConversion,
    testing::Values(ConversionCase{"True", true, true, 1, 1.0, std::nullopt},
                    ConversionCase{"PositiveFraction", 3.9, true, 3, 3.9, std::nullopt},
                    ConversionCase{"NegativeFraction", -3.9, true, -3, -3.9, std::nullopt},
                    ConversionCase{"Zero", 0, false, 0, 0.0, std::nullopt},
                    ConversionCase{"TextYes", "YES", true, 0, 0.0, "YES"},
                    ConversionCase{"TextTrue", "True", true, 0, 0.0, "True"},
                    ConversionCase{"TextNo", "no", false, 0, 0.0, "no"},
                    ConversionCase{"TextOne", "1", true, 1, 1.0, "1"},
                    ConversionCase{"TextNumber", "42", false, 42, 42.0, "42"},
                    ConversionCase{"TextFraction", "1.5", false, 1, 1.5, "1.5"},
                    ConversionCase{"TextBlanksAround", " -7 ", false, -7, -7.0, " -7 "},
                    ConversionCase{"TextNumberThenWords", "12abc", false, 0, 0.0, "12abc"},
                    ConversionCase{"TextEmpty", "", false, 0, 0.0, ""},
                    // Past 2^53 a detour through double would lose the last digit.
                    ConversionCase{"TextLargeInteger", "9007199254740993", false, 9007199254740993,
                                   9007199254740992.0, "9007199254740993"},
                    // An unsigned number too large for int64 must not wrap to a negative one.
                    ConversionCase{"UnsignedBeyondInt64", json(std::numeric_limits<std::uint64_t>::max()),
                                   true, 0, 18446744073709551615.0, std::nullopt},
                    ConversionCase{"Null", nullptr, false, 0, 0.0, std::nullopt},
                    ConversionCase{"Array", json::array({1}), false, 0, 0.0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UserDefaultsTest, NumericTextIsReadTheSameInAnyLocale) {
  // A locale whose decimal separator is a comma; the program's user interface may switch to one.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next call of setlocale may overwrite the text this pointer refers to.
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  // The same locale goes by different names on different systems. setlocale returns null and
  // changes nothing for a name that is not installed, so the loop stops at the first one that
  // works.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
  UserDefaults defaults(file_);
  defaults.setString("text", "1.5");
  defaults.setDouble("number", 2.25);
  // The results are gathered while the comma locale is on and checked after the old one is back,
  // since the locale belongs to the whole process and would otherwise carry over into later tests.
  const double text = defaults.doubleValue("text");
  defaults.synchronize();
  const std::string written = readFile(file_);
  UserDefaults reloaded(file_);
  const double number = reloaded.doubleValue("number");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, 1.5);
  EXPECT_EQ(number, 2.25);
  // Looks at the raw text, since a writer and a reader that both used the comma would agree with
  // each other: 2,25 is not a JSON number, and other programs could not read the file.
  EXPECT_NE(written.find("2.25"), std::string::npos) << written;
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreReadButNeverWritten) {
  UserDefaults defaults(file_);
  // The three keys take three paths: one is never stored, one is stored over its default, and one
  // is stored and then removed again.
  defaults.registerDefaults({{"fromDefault", "d"}, {"shadowed", 1}, {"removed", "default"}});
  defaults.registerDefaults({{"shadowed", 2}});    // later registration replaces key by key
  defaults.registerDefaults(json::array({1, 2}));  // not an object: ignored
  EXPECT_FALSE(fs::exists(file_)) << "registering must not write";

  EXPECT_EQ(defaults.string("fromDefault"), "d");
  EXPECT_EQ(defaults.integer("shadowed"), 2);
  defaults.setInteger("shadowed", 5);
  defaults.setString("removed", "stored");
  EXPECT_EQ(defaults.integer("shadowed"), 5) << "a stored value beats a default";
  defaults.remove("removed");
  EXPECT_EQ(defaults.string("removed"), "default") << "removing a stored value uncovers the default";

  ASSERT_TRUE(defaults.synchronize());
  // Just the one key with a stored value is left: "fromDefault" was never stored, and "removed"
  // has fallen back to its default.
  EXPECT_EQ(fileContents(), json({{"shadowed", 5}}));
  EXPECT_EQ(defaults.storedValues(), json({{"shadowed", 5}}));

  // Defaults live in memory only: a fresh store on the file knows just the stored value.
  UserDefaults reloaded(file_);
  EXPECT_EQ(reloaded.integer("shadowed"), 5);
  EXPECT_FALSE(reloaded.contains("fromDefault"));
}

TEST_F(UserDefaultsTest, RemoveDeletesFromTheFile) {
  {
    UserDefaults defaults(file_);
    defaults.setString("keep", "k");
    defaults.setString("drop", "d");
    defaults.remove("drop");
    // Removing a key that was never stored is no error and leaves the others alone.
    defaults.remove("neverThere");
  }
  UserDefaults reloaded(file_);
  EXPECT_FALSE(reloaded.contains("drop"));
  EXPECT_EQ(reloaded.string("keep"), "k");
  EXPECT_EQ(fileContents(), json({{"keep", "k"}}));
}

TEST_F(UserDefaultsTest, RemovingAMissingKeyDoesNotCreateTheFile) {
  UserDefaults defaults(file_);
  defaults.remove("missing");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(UserDefaultsTest, WritesCreateMissingFoldersAndLeaveNoTemporaryFiles) {
  // Neither "a" nor "b" exists yet, so the write has to make two levels of folders.
  const fs::path nested = folder_ / "a" / "b" / "settings.json";
  UserDefaults defaults(nested);
  for (int i = 0; i < 5; ++i) defaults.setInteger("count", i);
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(UserDefaults(nested).integer("count"), 4);
  // The whole listing is compared, so a temporary file left beside the settings fails the test.
  EXPECT_EQ(namesIn(nested.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(UserDefaultsTest, InvalidUtf8TextDoesNotStopLaterWrites) {
  UserDefaults defaults(file_);
  // The bytes FF and FE never occur in UTF-8, and nlohmann's default way of writing throws on
  // them. As the file is written as a whole, one such value would keep the other keys from being
  // saved too. Each bad byte is replaced by U+FFFD, EF BF BD in UTF-8, so "a" and two bad bytes
  // come back as "a" and two replacement characters.
  defaults.setString("bad", std::string("a\xff\xfe", 3));
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.lastWriteError(), std::nullopt);
  defaults.setString("good", "after");
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.lastWriteError(), std::nullopt);
  UserDefaults reloaded(file_);
  EXPECT_EQ(reloaded.string("good"), "after");
  EXPECT_EQ(reloaded.string("bad"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A store whose delayed writes run on the test's manual executor at virtual time.
class UserDefaultsWriteTest : public UserDefaultsTest {
 protected:
  // Declared before the clock, which is built from it: members are initialised in the order of
  // their declaration.
  ManualExecutor executor_;
  ManualClock clock_{executor_};
};

// Tells whether a write took place: a write puts a new file in the old one's place, so the inode
// number changes, while an equal number means that the file was left alone. Gives 0 when the file
// cannot be looked up.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(UserDefaultsWriteTest, AFailedWriteIsReportedAndClearedByTheNextGoodOne) {
  // A regular file where the folder should be makes every write fail, even for root.
  const fs::path blocker = folder_ / "blocked";
  writeFile(blocker, "in the way");
  UserDefaults defaults(blocker / "settings.json", clock_, executor_.executor());
  defaults.setString("key", "value");
  // The delayed write runs inside this call, on the test's own thread, so its error can be read on
  // the next line.
  clock_.advance(UserDefaults::kWriteDelay);
  ASSERT_TRUE(defaults.lastWriteError().has_value());
  EXPECT_EQ(defaults.string("key"), "value") << "the value stays readable in memory";

  fs::remove(blocker);
  defaults.setString("other", "value");
  clock_.advance(UserDefaults::kWriteDelay);
  EXPECT_EQ(defaults.lastWriteError(), std::nullopt);
  // This key was set before the failure and not touched since; finding it in the file shows that
  // the later write carried the whole set, not just the newest change.
  EXPECT_EQ(UserDefaults(blocker / "settings.json").string("key"), "value");
}

// A settings file the disk will not take is told once, tried again on the clock with a growing
// wait, and written as soon as the disk takes it, with no further change needed.
TEST_F(UserDefaultsWriteTest, AFailedWriteIsToldOnceRetriedWithABackOffAndWrittenOnceItCan) {
  // One way for writing to fail. The text is what the handler must be told, and below it also
  // selects how the failure is brought about: a writer that throws, or a real file in the way of
  // the folder.
  struct Case {
    const char* name;
    std::string told;
  };
  const fs::path blocker = folder_ / "blocked";
  for (const Case& c : {Case{"a full disk", "No space left on device"},
                        Case{"a file where its folder should be", "Not a directory"}}) {
    SCOPED_TRACE(c.name);
    const bool fullDisk = c.told == "No space left on device";
    bool refusing = true;
    int attempts = 0;
    const fs::path file = fullDisk ? file_ : blocker / "settings.json";
    if (!fullDisk) writeFile(blocker, "in the way");
    UserDefaults defaults(file, clock_, executor_.executor());
    if (fullDisk) {
      // Takes the place of the store's own file write. It counts the attempts and, while refusing
      // is set, throws what a full device would give; both variables are captured by reference, so
      // the test can change them between two advances of the clock.
      defaults.setFileWriterForTesting([&](const fs::path& target, const std::string& text) {
        ++attempts;
        if (refusing) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write");
        std::ofstream(target) << text;
      });
    }
    // An entry with text is a failure and an empty one is the news that writing works again.
    std::vector<std::optional<std::string>> told;
    defaults.setWriteFailureHandler(
        [&](const std::optional<std::string>& failure) { told.push_back(failure); });

    defaults.setString("key", "value");
    clock_.advance(UserDefaults::kWriteDelay);
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{c.told}));
    EXPECT_EQ(defaults.string("key"), "value");
    // Tried again after 1, 2, 4 and 8 s, and told nothing more.
    for (const auto wait : {1s, 2s, 4s, 8s}) clock_.advance(wait);
    if (fullDisk) {
      // One attempt when the write delay ended and one after each of the four waits.
      EXPECT_EQ(attempts, 5);
    }
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(defaults.lastWriteError().has_value());

    refusing = false;
    if (!fullDisk) fs::remove(blocker);
    // The fifth retry is due 16 s after the fourth. After 15 s nothing may have been written
    // although the disk would take it by now; the one second after that reaches the retry.
    clock_.advance(15s);
    EXPECT_TRUE(told.size() == 1u) << "written only at the 16 s retry";
    clock_.advance(1s);
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{c.told, std::nullopt}));
    EXPECT_EQ(UserDefaults(file).string("key"), "value");
    // The waits grow no further than a minute.
    if (fullDisk) {
      refusing = true;
      // Sets off a new failure after a success, which must start the waits at 1 s again and be
      // told anew.
      defaults.setString("key", "again");
      clock_.advance(UserDefaults::kWriteDelay);
      // The attempt at the end of the write delay has already failed, so the count below covers
      // the retries alone.
      attempts = 0;
      // These waits add up to 183 s, with retries due after 1, 3, 7, 15, 31, 63, 123 and 183 s,
      // which makes eight. Doubling past the limit would put the seventh at 127 s and the eighth
      // at 255 s, so the count would be 7.
      clock_.advance(1s + 2s + 4s + 8s + 16s + 32s + 60s + 60s);
      EXPECT_EQ(attempts, 8);
      // The first failure, the recovery and the second failure; the eight retries added nothing.
      EXPECT_EQ(told.size(), 3u);
    }
  }
}

TEST_F(UserDefaultsWriteTest, ChangesAreReadAtOnceAndWrittenTogetherOnceTheDelayHasPassed) {
  UserDefaults defaults(file_, clock_, executor_.executor());
  defaults.setInteger("count", 0);
  EXPECT_EQ(defaults.integer("count"), 0);
  EXPECT_FALSE(fs::exists(file_)) << "a set waits for no write";
  clock_.advance(UserDefaults::kWriteDelay);
  EXPECT_EQ(fileContents(), (json{{"count", 0}}));
  // Kept to tell later whether the file was replaced in the meantime.
  const ino_t first = inodeOf(file_);

  // The first change of a window sets its time; the ones after it go with it.
  for (int i = 1; i <= 1000; ++i) defaults.setInteger("count", i);
  // Stops halfway through the window. The change made here must not start the window anew: if it
  // did, the write would not have come by the second half and the file would still hold the old
  // count.
  clock_.advance(UserDefaults::kWriteDelay / 2);
  defaults.setString("late", "in the window");
  defaults.remove("never");
  EXPECT_EQ(inodeOf(file_), first) << "no change replaced the file yet";
  // A second store sees what the file holds, which is still the 0 of the first write, while the
  // first store already has 1000 in memory.
  EXPECT_EQ(UserDefaults(file_).integer("count"), 0);
  clock_.advance(UserDefaults::kWriteDelay / 2);
  const ino_t second = inodeOf(file_);
  EXPECT_NE(second, first);
  EXPECT_EQ(fileContents(), (json{{"count", 1000}, {"late", "in the window"}}));

  // Nothing changed: no write, now or when asked.
  clock_.advance(10 * UserDefaults::kWriteDelay);
  EXPECT_TRUE(defaults.synchronize());
  // With nothing pending synchronize() reports success without touching the file.
  EXPECT_EQ(inodeOf(file_), second);
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"settings.json"});
}

TEST_F(UserDefaultsWriteTest, SynchronizeAndTheStoresEndWriteAtOnce) {
  {
    UserDefaults defaults(file_, clock_, executor_.executor());
    defaults.setString("asked", "now");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(fileContents(), (json{{"asked", "now"}}));
    const ino_t written = inodeOf(file_);
    // The delayed write finds nothing left to write.
    clock_.advance(UserDefaults::kWriteDelay);
    EXPECT_EQ(inodeOf(file_), written);
    // Left pending on purpose: the clock does not move before the block closes, so only the end of
    // the store can write it.
    defaults.setString("last", "change");
  }
  EXPECT_EQ(fileContents(), (json{{"asked", "now"}, {"last", "change"}}));
  // Passes the time of the last change's delayed write after its store is gone; anything still
  // waiting on the clock must not reach for the destroyed store.
  clock_.advance(UserDefaults::kWriteDelay);
}

// A counter raised on every request waits its longer delay, however many come; any other change
// brings the write forward and takes the counters with it; and the longer wait never puts off a
// write another change set.
TEST_F(UserDefaultsWriteTest, CountersWaitTheirLongerDelayAndGoWithAnyOtherWrite) {
  using std::chrono::milliseconds;
  UserDefaults defaults(file_, clock_, executor_.executor());
  for (int i = 1; i <= 1000; ++i) defaults.setCounter("count", i);
  EXPECT_EQ(defaults.integer("count"), 1000);
  // The thousand sets happen at one moment of virtual time, so the write is due exactly one
  // counter delay later. It is checked a millisecond before that moment and again at it.
  clock_.advance(UserDefaults::kCounterWriteDelay - milliseconds(1));
  EXPECT_FALSE(fs::exists(file_)) << "a counter was written before its delay";
  clock_.advance(milliseconds(1));
  EXPECT_EQ(fileContents(), (json{{"count", 1000}}));
  ino_t written = inodeOf(file_);

  // A setting set after a counter is written at its own delay, with the counter.
  defaults.setCounter("count", 1001);
  // Lets part of the counter's wait pass, so that the setting below arrives while the counter is
  // still pending.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(inodeOf(file_), written);
  defaults.setString("setting", "changed");
  clock_.advance(UserDefaults::kWriteDelay);
  EXPECT_EQ(fileContents(), (json{{"count", 1001}, {"setting", "changed"}}));
  written = inodeOf(file_);
  // Nothing was left for the counter's own timer.
  clock_.advance(UserDefaults::kCounterWriteDelay);
  EXPECT_EQ(inodeOf(file_), written);

  // A counter after a setting leaves the setting's time as it was.
  defaults.setString("setting", "again");
  // The counter comes while the setting's write is already due, so it must join that write and not
  // move it to the later time.
  defaults.setCounter("count", 1002);
  clock_.advance(UserDefaults::kWriteDelay);
  EXPECT_EQ(fileContents(), (json{{"count", 1002}, {"setting", "again"}}));

  // At quit the counters still waiting are written at once.
  defaults.setCounter("count", 1003);
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(fileContents(), (json{{"count", 1003}, {"setting", "again"}}));
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"settings.json"});
}

TEST_F(UserDefaultsTest, SynchronizeReportsAFailedWriteAndWritesTheValuesOnceItCan) {
  const fs::path blocker = folder_ / "blocked";
  writeFile(blocker, "in the way");
  const fs::path file = blocker / "settings.json";
  UserDefaults defaults(file);
  // The folder cannot be made, but with no change pending no write is tried, so this is a success.
  EXPECT_TRUE(defaults.synchronize()) << "nothing written yet, nothing lost";

  defaults.setString("key", "value");
  EXPECT_FALSE(defaults.synchronize());
  // The first failure must leave the change marked as unsaved; otherwise this call would find
  // nothing to write and report success.
  EXPECT_FALSE(defaults.synchronize()) << "still blocked";
  EXPECT_TRUE(defaults.lastWriteError().has_value());

  fs::remove(blocker);
  // No setter ran since the failures, so the store itself must still hold the value and know that
  // it was not saved.
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.lastWriteError(), std::nullopt);
  EXPECT_EQ(UserDefaults(file).string("key"), "value") << "the unsaved value reached the file";

  defaults.setString("other", "value");
  EXPECT_TRUE(defaults.synchronize());
}

// The parameter is the exact content of the settings file when the store opens it.
class UserDefaultsCorruptFile : public UserDefaultsTest, public testing::WithParamInterface<std::string> {};

TEST_P(UserDefaultsCorruptFile, IsMovedAsideNotDestroyed) {
  const std::string corrupt = GetParam();
  writeFile(file_, corrupt);
  UserDefaults defaults(file_);
  // One of the files breaks off after a readable "a"; even then no part of a broken file is taken
  // over.
  EXPECT_FALSE(defaults.contains("a"));
  EXPECT_EQ(defaults.storedValues(), json::object());
  defaults.setString("fresh", "start");
  defaults.synchronize();

  // The bytes are compared unchanged, so a user can still recover the settings by hand.
  EXPECT_EQ(readFile(folder_ / "settings.json.unreadable"), corrupt);
  EXPECT_EQ(defaults.unreadableFileSetAside(), folder_ / "settings.json.unreadable");
  EXPECT_EQ(UserDefaults(file_).string("fresh"), "start");
  // The file was replaced by a good one, so a store opened now has nothing to report.
  EXPECT_EQ(UserDefaults(file_).unreadableFileSetAside(), std::nullopt);
}

// An object cut short, an empty file and plain words are not JSON. The array and the string are,
// but a store needs an object at the top. The last case has a NUL byte in the middle, so its
// length of 9 is given; a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsCorruptFile,
                         testing::Values("{\"a\": 1", "", "not json at all", "[1, 2, 3]", "\"a string\"",
                                         std::string("{\"a\"\0: 1}", 9)));

// A value nested past the bound of outside JSON, which copying and writing follow down one stack
// frame per level: the program crashed at every start.
TEST_F(UserDefaultsTest, AFileNestedPastTheBoundIsMovedAsideLikeABrokenOne) {
  // The brackets are balanced and the text is valid JSON, so it is the depth of 100,000 that gets
  // the file refused.
  const std::string deep = "{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  writeFile(file_, deep);
  UserDefaults defaults(file_);
  EXPECT_EQ(defaults.storedValues(), json::object());
  EXPECT_EQ(defaults.unreadableFileSetAside(), folder_ / "settings.json.unreadable");
  EXPECT_EQ(readFile(folder_ / "settings.json.unreadable"), deep);
}

// Pretty-printed level by level, a value 16,000 levels deep made a file of 512 MB.
TEST_F(UserDefaultsTest, TheFileHoldsOneKeyALineAndGrowsWithTheValuesNotWithTheirDepth) {
  UserDefaults defaults(file_);
  // With the surrounding object, 255 arrays are still within the depth that reading accepts: the
  // store opened below takes the value back whole.
  const json deep = json::parse(std::string(255, '[') + "\"x\"" + std::string(255, ']'));
  defaults.setObject("deep", deep);
  // nlohmann::json keeps the keys of an object sorted, so "a" is written before "b" whatever the
  // order here, and the invalid byte turns into U+FFFD.
  defaults.setObject("list", json{{"b", {1, 2}}, {"a", "\xff"}});
  defaults.setString("text", "caf\u00e9");
  ASSERT_TRUE(defaults.synchronize());
  const std::string written = readFile(file_);
  // Only the top level is laid out in lines, with two blanks before each key. The values are
  // written compactly, so depth adds no indentation: 255 levels cost 510 brackets, not 255 lines
  // that grow longer and longer.
  EXPECT_EQ(written, "{\n  \"deep\": " + deep.dump() +
                         ",\n  \"list\": {\"a\":\"\uFFFD\",\"b\":[1,2]},\n  \"text\": \"caf\u00e9\"\n}");
  const UserDefaults reloaded(file_);
  EXPECT_EQ(reloaded.object("deep"), deep);
  EXPECT_EQ(reloaded.string("text"), "caf\u00e9");
  EXPECT_EQ(reloaded.unreadableFileSetAside(), std::nullopt);

  defaults.remove("deep");
  defaults.remove("list");
  defaults.remove("text");
  ASSERT_TRUE(defaults.synchronize());
  // Without values the file stays and holds an empty object.
  EXPECT_EQ(readFile(file_), "{}");
}

TEST_F(UserDefaultsTest, ASecondCorruptFileDoesNotReplaceTheFirstOneMovedAside) {
  writeFile(file_, "first broken");
  // Opening the store is enough to move the broken file aside. The braces matter:
  // UserDefaults(file_); would declare a new variable named file_ instead of making an unnamed
  // store on the path.
  UserDefaults{file_};
  writeFile(file_, "second broken");
  UserDefaults{file_};
  EXPECT_EQ(readFile(folder_ / "settings.json.unreadable"), "first broken");
  // The first name was taken, so a number is added and both broken files stay recoverable.
  EXPECT_EQ(readFile(folder_ / "settings.json.unreadable-1"), "second broken");
}

TEST_F(UserDefaultsTest, StaleTemporaryFilesOfKilledWritersAreRemoved) {
  // The three files differ in one point each: this one has the store's own prefix and is an hour
  // old, the next has the prefix but is new, and the last is as old but belongs to another file.
  // Only the first may go.
  const fs::path stale = folder_ / "settings.json.tmp-0123456789ab";
  const fs::path fresh = folder_ / "settings.json.tmp-ba9876543210";
  const fs::path unrelated = folder_ / "other.json.tmp-0123456789ab";
  for (const auto& path : {stale, fresh, unrelated}) writeFile(path, "{");
  const auto hourAgo = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(stale, hourAgo);
  fs::last_write_time(unrelated, hourAgo);

  // The cleaning up is done on opening; no write is needed for it.
  UserDefaults defaults(file_);
  EXPECT_FALSE(fs::exists(stale));
  // A recent one may belong to another process writing right now.
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  UserDefaults defaults(file_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&defaults, t] {
      // Thread and index are both part of the key, so the four threads write 4 times 25 different
      // keys, and a size below 100 means that a change was lost.
      for (int i = 0; i < 25; ++i) defaults.setInteger("k" + std::to_string(t) + "-" + std::to_string(i), i);
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(UserDefaults(file_).storedValues().size(), 100u);
}

// The children below write through stores on the test's own executor and clock: the global queue's
// threads do not follow a fork, and a lock one of them held at that moment would stay held in the
// child for ever.
// Runs body in a child process and returns its wait status; the child never returns normally.
template <class Body>
int statusOfChild(Body body) {
  const pid_t child = ::fork();
  // The child leaves through _exit, so the exit handlers and buffered output it got as a copy of
  // the test process do not run a second time. Stores that body made for itself have ended before
  // that and have written their values.
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// The kernel stops a process that writes past its file size limit in the middle of the write,
// which cuts the file being written at exactly that many bytes.
TEST_F(UserDefaultsTest, AWriterKilledHalfwayThroughAWriteLeavesTheOldFile) {
  ManualExecutor executor;
  ManualClock clock{executor};
  constexpr rlim_t kNewValueSize = 1024 * 1024;
  // The unnamed store ends with the statement, which writes the old value without any need for the
  // clock.
  UserDefaults(file_, clock, executor.executor()).setString("value", "old");
  const std::string before = readFile(file_);

  // Cuts after the first byte, in the middle, and near the end. The file holds the value and the
  // JSON around it, so even the longest cut falls short of a whole file.
  for (rlim_t cut : {rlim_t{1}, kNewValueSize / 2, kNewValueSize - 1}) {
    const int status = statusOfChild([&] {
      // The signal's default action also dumps core; a limit of 0 keeps the killed child from
      // leaving such a file.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      const rlimit limit{cut, cut};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The new value is written when this unnamed store ends, still inside the child and under
      // the limit set above.
      UserDefaults(file_, clock, executor.executor()).setString("value", std::string(kNewValueSize, 'n'));
    });
    // Makes sure that the child really died in the middle of a write. Had it failed earlier or
    // finished, the old content found below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "cut at " << cut << ": " << status;
    EXPECT_EQ(readFile(file_), before) << "cut at " << cut;
    EXPECT_EQ(UserDefaults(file_, clock, executor.executor()).string("value"), "old");
  }
}

// A child rewrites a large value over and over and is killed at whatever point it has reached;
// the file it leaves must be one whole version, never a mix or a truncation.
TEST_F(UserDefaultsTest, AWriterKilledAtAnyPointLeavesAWholeVersion) {
  ManualExecutor executor;
  ManualClock clock{executor};
  constexpr std::size_t kValueSize = 2 * 1024 * 1024;
  // One letter repeated over 2 MiB, chosen by the round: 0 gives 'a', 1 gives 'b' and 26 gives 'a'
  // again. Neighbouring rounds thus differ in every byte, so a mix of two versions or a shortened
  // one equals neither of them.
  const auto valueFor = [](int round) {
    return std::string(kValueSize, static_cast<char>('a' + round % 26));
  };
  {
    // Puts a complete round 0 on file before the first child starts.
    UserDefaults seed(file_, clock, executor.executor());
    seed.setObject("big", valueFor(0));
    seed.setInteger("round", 0);
  }

  constexpr int kAttempts = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The child sends one byte through this pipe for each finished round, so the parent knows how
    // far it has come without looking at the file.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      UserDefaults defaults(file_, clock, executor.executor());
      // A child starts at round 1 again over the file its predecessor left. Between its first two
      // writes the file therefore pairs an old round number with the letter of round 1, which the
      // check below would not accept. The parent waits for at least one finished round, which
      // keeps the kill past this point.
      for (int round = 1;; ++round) {
        // Two writes a round: the file must always hold the state after one of them.
        defaults.setObject("big", valueFor(round));
        // Leaves with a normal exit status, which the parent tells apart from the kill and reports
        // as a failure.
        if (!defaults.synchronize()) ::_exit(1);
        defaults.setInteger("round", round);
        if (!defaults.synchronize()) ::_exit(1);
        const char tick = 't';
        if (::write(progress[1], &tick, 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    // Wait for a few finished rounds (a different number each attempt), then kill the child
    // during the following one.
    for (int seen = 0; seen < 1 + attempt;) {
      char tick;
      const ssize_t got = ::read(progress[0], &tick, 1);
      if (got == 1) ++seen;
      // A read of 0 bytes means that the child has ended by itself; it can be seen because the
      // parent closed its own writing end first. The status check after the loop then fails the
      // test, where waiting on would never end.
      if (got == 0) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;

    // A torn file gives a discarded value instead of an exception, so the check after it can name
    // the attempt.
    const json stored = json::parse(readFile(file_), nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(stored.is_object()) << "attempt " << attempt << ": torn file";
    ASSERT_TRUE(stored["round"].is_number_integer());
    ASSERT_TRUE(stored["big"].is_string());
    // The number is written after the value of its round, so it can lag behind by one but never
    // run ahead. With 3 stored, the value is made of 'd' if round 3 was the last to land, or of
    // 'e' if the first write of round 4 did too.
    const int round = stored["round"].get<int>();
    const std::string& big = stored["big"].get_ref<const std::string&>();
    // Either both writes of a round landed, or only the first one.
    EXPECT_TRUE(big == valueFor(round) || big == valueFor(round + 1))
        << "attempt " << attempt << ": round " << round << " with value '" << big.substr(0, 1) << "' of "
        << big.size() << " bytes";
  }
  // Each killed writer leaves at most its one temporary file (removed by a later store once stale).
  std::size_t leftovers = 0;
  // starts_with gives a bool, which adds 1 for a matching name and 0 for another.
  for (const auto& name : namesIn(folder_)) leftovers += name.starts_with("settings.json.tmp-");
  EXPECT_LE(leftovers, static_cast<std::size_t>(kAttempts));
}

// Observing one key: every value handed to the handler, in order, on a manual executor.
class UserDefaultsObserveTest : public UserDefaultsTest {
 protected:
  using Values = std::vector<std::optional<json>>;

  // The handler keeps a reference to the list, so the list has to outlive the observation. The
  // caller must hold on to the returned token, as dropping it ends the observation.
  KeyObservation observeInto(UserDefaults& defaults, const std::string& key, Values& into) {
    return defaults.observe(key, executor_.executor(),
                            [&into](const std::optional<json>& value) { into.push_back(value); });
  }

  // Deliveries wait here until a test calls runUntilIdle(), so the tests can look at the state
  // before and after them.
  ManualExecutor executor_;
};

TEST_F(UserDefaultsObserveTest, TheCurrentValueIsPostedAtOnceFromStoreThenDefaultThenNothing) {
  struct Case {
    const char* name;
    std::optional<json> stored;
    std::optional<json> registered;
    std::optional<json> delivered;
  };
  const std::vector<Case> cases = {
      {"stored beats registered", 300, 665, 300},
      {"registered only", std::nullopt, 665, 665},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"stored only", "text", std::nullopt, "text"},
  };
  for (const Case& c : cases) {
    // A file for each case keeps the value stored by one from being found by the next.
    UserDefaults defaults(folder_ / (std::string(c.name) + ".json"));
    if (c.stored) defaults.setObject("width", *c.stored);
    if (c.registered) defaults.registerDefaults({{"width", *c.registered}});
    Values seen;
    const KeyObservation observation = observeInto(defaults, "width", seen);
    EXPECT_TRUE(seen.empty()) << c.name << ": posted, not called inside observe()";
    executor_.runUntilIdle();
    // Exactly one delivery, also when the key has no value: the handler is then told so with an
    // empty value rather than not called.
    EXPECT_EQ(seen, Values{c.delivered}) << c.name;
  }
}

TEST_F(UserDefaultsObserveTest, EveryWriteThatChangesTheKeysValueIsDeliveredInOrder) {
  UserDefaults defaults(file_);
  Values seen;
  const KeyObservation observation = observeInto(defaults, "width", seen);
  executor_.runUntilIdle();
  // Drops the initial delivery, so the list below holds nothing but the changes.
  seen.clear();

  defaults.registerDefaults({{"width", 665}});       // uncovers a value: delivered
  defaults.setInteger("width", 400);                 // delivered
  defaults.setInteger("width", 400);                 // same value: nothing
  defaults.setString("other", "x");                  // another key: nothing
  defaults.registerDefaults({{"width", 700}});       // hidden by the stored value: nothing
  defaults.remove("width");                          // uncovers the default: delivered
  defaults.remove("width");                          // nothing stored: nothing
  defaults.registerDefaults({{"unrelated", true}});  // nothing
  defaults.setDouble("width", 512.5);
  defaults.setBool("width", true);
  defaults.setObject("width", json::array({1, 2}));
  executor_.runUntilIdle();

  // Eleven calls make six deliveries, since what counts is whether the value a reader would get
  // has changed. The 700 was registered while hidden and comes through when the stored 400 is
  // removed.
  EXPECT_EQ(seen, (Values{665, 400, 700, 512.5, true, json::array({1, 2})}));
}

TEST_F(UserDefaultsObserveTest, RemovingTheOnlyValueDeliversNothingness) {
  UserDefaults defaults(file_);
  defaults.setString("name", "a");
  Values seen;
  const KeyObservation observation = observeInto(defaults, "name", seen);
  defaults.remove("name");
  executor_.runUntilIdle();
  // The key was already gone when the first delivery ran, yet it brings "a": a delivery carries
  // the value from the moment it was posted.
  EXPECT_EQ(seen, (Values{"a", std::nullopt}));
}

TEST_F(UserDefaultsObserveTest, EachObserverOfAKeyGetsEveryValue) {
  UserDefaults defaults(file_);
  Values first;
  Values second;
  const KeyObservation a = observeInto(defaults, "k", first);
  const KeyObservation b = observeInto(defaults, "k", second);
  defaults.registerDefaults({{"k", 1}});
  defaults.setInteger("k", 2);
  executor_.runUntilIdle();
  EXPECT_EQ(first, (Values{std::nullopt, 1, 2}));
  EXPECT_EQ(second, first);
}

TEST_F(UserDefaultsObserveTest, NoDeliveryAlreadyPostedRunsOnceTheTokenIsGone) {
  UserDefaults defaults(file_);
  Values seen;
  KeyObservation observation = observeInto(defaults, "k", seen);
  defaults.setInteger("k", 1);
  observation.reset();  // the initial value and the change are both still queued
  EXPECT_FALSE(observation);
  defaults.setInteger("k", 2);
  executor_.runUntilIdle();
  EXPECT_TRUE(seen.empty());

  // The same through destruction, and through a move that replaces a live token.
  {
    KeyObservation scoped = observeInto(defaults, "k", seen);
    defaults.setInteger("k", 3);
  }
  KeyObservation replaced = observeInto(defaults, "k", seen);
  // Assigning an empty token over a live one must end the old observation, as reset() does, and
  // take its queued delivery with it.
  replaced = KeyObservation();
  defaults.setInteger("k", 4);
  executor_.runUntilIdle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(UserDefaultsObserveTest, AMovedTokenKeepsObserving) {
  UserDefaults defaults(file_);
  Values seen;
  KeyObservation original = observeInto(defaults, "k", seen);
  // The initial delivery is still queued under the first token. It must arrive after the move, and
  // so must later changes, even though the emptied token is destroyed as well.
  KeyObservation moved = std::move(original);
  defaults.setInteger("k", 1);
  executor_.runUntilIdle();
  EXPECT_EQ(seen, (Values{std::nullopt, 1}));
}

TEST_F(UserDefaultsObserveTest, ATokenMayOutliveItsStore) {
  Values seen;
  // Declared outside the block so that it is still alive when the store ends.
  KeyObservation observation;
  {
    UserDefaults defaults(file_);
    observation = observeInto(defaults, "k", seen);
  }
  // The store is gone: its queued delivery does not run and the token's reset touches nothing.
  executor_.runUntilIdle();
  observation.reset();
  EXPECT_TRUE(seen.empty());
}

TEST_F(UserDefaultsObserveTest, DeliveriesRunOnTheNamedQueue) {
  UserDefaults defaults(file_);
  // The queue runs its work on the manual executor, so nothing is delivered before runUntilIdle().
  SerialQueue queue("observer", executor_);
  int onQueue = 0;
  int calls = 0;
  const KeyObservation observation = defaults.observe("k", queue.executor(), [&](const std::optional<json>&) {
    ++calls;
    onQueue += queue.isCurrent();
  });
  defaults.setInteger("k", 1);
  executor_.runUntilIdle();
  // The initial value and the one change. The second count adds 1 for a call made on the queue, so
  // equal totals mean that neither ran elsewhere.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(onQueue, 2);
}

TEST_F(UserDefaultsObserveTest, TheLastValueDeliveredIsTheStoredOneWhenThreadsRaceOnAKey) {
  // The file write of every set makes the writes slow enough to interleave.
  UserDefaults defaults(file_);
  // Needs no lock: the writing threads merely post to the executor, and the handler runs on this
  // thread, inside runUntilIdle().
  Values seen;
  const KeyObservation observation = observeInto(defaults, "k", seen);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&defaults, writer] {
      // The value tells who wrote it: writer 2 at step 5 stores 2005, and dividing by 1000 gives
      // back 2.
      for (int i = 0; i < 40; ++i) defaults.setInteger("k", writer * 1000 + i);
    });
  }
  for (auto& thread : writers) thread.join();
  executor_.runUntilIdle();
  ASSERT_FALSE(seen.empty());
  // Holds only if deliveries are posted in the order in which the values were stored. Were two
  // threads able to store in one order and post in the other, an observer would be left with a
  // value the store no longer has.
  EXPECT_EQ(seen.back(), defaults.object("k"));
  // Each writer's own values arrive in the order it wrote them.
  for (int writer = 0; writer < 4; ++writer) {
    // Lies below the smallest value, the 0 that writer 0 starts with.
    std::int64_t last = -1;
    for (const auto& value : seen) {
      // Passes over the initial delivery, which is empty as the key was not set yet, and the
      // values of the other writers.
      if (!value || value->get<std::int64_t>() / 1000 != writer) continue;
      EXPECT_GT(value->get<std::int64_t>(), last);
      last = value->get<std::int64_t>();
    }
  }
}

TEST_F(UserDefaultsObserveTest, ObservingWithoutAnExecutorIsAFatalError) {
  // In this style the child runs the test program afresh instead of going on from a bare fork,
  // which matters because earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against what the child prints as it dies, and it names the key, so the
  // faulty call can be found from the message.
  EXPECT_DEATH(
      {
        UserDefaults defaults(file_);
        const KeyObservation observation = defaults.observe("k", {}, [](const std::optional<json>&) {});
      },
      "UserDefaults.observe needs an executor to deliver on: k");
}

TEST(UserDefaultsStandard, LivesInTheConfigHome) {
  // Reads the process's own folders, which the test runner points at a temporary root.
  const auto configHome = environmentValue("XDG_CONFIG_HOME");
  // Without an absolute folder in the variable there is no known place to compare with, so the
  // test is skipped rather than failed.
  if (!configHome || !fs::path(*configHome).is_absolute()) GTEST_SKIP() << "run through scripts/test-env";
  const fs::path expected = fs::path(*configHome) / "Quorvel" / "settings.json";
  EXPECT_EQ(UserDefaults::standardFilePath(), expected);
  EXPECT_EQ(UserDefaults::standard().filePath(), expected);
  // Two calls must give the same object. Two separate stores on one file would each keep values in
  // memory and could overwrite what the other wrote.
  EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
}

// A store on the global queue that is only read (the log's reading of its level) starts no thread,
// so a process that has read its settings may still fork soundly; its first delayed write starts
// the global queue's threads.
TEST_F(UserDefaultsTest, AStoreOnTheGlobalQueueStartsItsThreadsOnlyForItsFirstDelayedWrite) {
  // Threads belong to the whole process, so the count means something only while the main thread
  // is the single one; an earlier test in the same run may have started more.
  if (testing_support::processThreadNames().size() != 1) GTEST_SKIP() << "another test started threads here";
  // Written by hand, since setting the value through a store would already start the threads.
  writeFile(file_, R"({"k": 1})");
  {
    UserDefaults store(file_);
    EXPECT_EQ(store.integer("k"), 1);
    EXPECT_EQ(testing_support::processThreadNames().size(), 1u);
    store.setInteger("k", 2);
    EXPECT_GT(testing_support::processThreadNames().size(), 1u);
  }
  // The store has ended without waiting for its delay, and its end wrote the new value.
  EXPECT_EQ(fileContents(), (json{{"k", 2}}));
}

// Points XDG_CONFIG_HOME at the test's folder, so suites are written there whatever runs the test.
class UserDefaultsSuiteTest : public UserDefaultsTest {
 protected:
  void SetUp() override {
    // Comes first because the folder made there is the one the variable is pointed into.
    UserDefaultsTest::SetUp();
    saved_ = environmentValue("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again rather than left behind with some value,
    // and this is done before the folder it points into is deleted.
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    UserDefaultsTest::TearDown();
  }
  // The value from before the test, or nothing if there was none.
  std::optional<std::string> saved_;
};

TEST_F(UserDefaultsSuiteTest, IsAFileBesideTheStandardOne) {
  EXPECT_EQ(UserDefaults::standardFilePath(), folder_ / "config" / "Quorvel" / "settings.json");
  auto suite = UserDefaults::suite("a");
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->filePath(), folder_ / "config" / "Quorvel" / "a.json");
  suite->setString("key", "in suite a");
  ASSERT_TRUE(suite->synchronize());
  // A second store on the same name finds the value, so the name alone decides which file is used.
  EXPECT_EQ(UserDefaults::suite("a")->string("key"), "in suite a");
  // Writing to a suite must leave the standard file alone, even to the point of not creating it.
  EXPECT_FALSE(fs::exists(UserDefaults::standardFilePath()));
}

class UserDefaultsSuiteRefusal : public testing::TestWithParam<std::string> {};

TEST_P(UserDefaultsSuiteRefusal, GivesNothingForANameThatIsNotAPlainFileName) {
  EXPECT_EQ(UserDefaults::suite(GetParam()), nullptr) << GetParam();
}

// A slash would lead out of the folder, and names that start with a dot are hidden files or the
// folders themselves. The name with a NUL is given with its length of 3; file calls that take C
// strings would stop at the NUL and open the file of another name.
INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsSuiteRefusal,
                         // "settings" would be a second store on the standard file.
                         testing::Values("", ".x", ".", "..", "a/b", "/abs", std::string("a\0b", 3),
                                         "settings"));

// Bytes and the text they encode to. The bytes are a std::string so that the table can use
// literals, including ones with high bytes and, given a length, NULs.
struct Base64Case {
  std::string bytes;
  std::string text;
};

// Prints the text alone, as the bytes may not be printable.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class UserDefaultsBase64 : public testing::TestWithParam<Base64Case> {};

// Three bytes make four characters. One byte left over gives two characters and "==", two give
// three and "=": the four bytes of "foob" become "Zm9vYg==". Checking both directions also shows
// that decoding drops the padding.
TEST_P(UserDefaultsBase64, EncodesAndDecodesTheStandardForm) {
  const std::vector<std::uint8_t> bytes(GetParam().bytes.begin(), GetParam().bytes.end());
  EXPECT_EQ(base64Encode(bytes), GetParam().text);
  EXPECT_EQ(base64Decode(GetParam().text), bytes);
}

// The published vectors cover no padding, one "=" and two.
INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsBase64,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                         Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                         Base64Case{"foob", "Zm9vYg=="}, Base64Case{"fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "Zm9vYmFy"}, Base64Case{"\xfb\xff\xbf", "+/+/"},
                                         Base64Case{std::string("\0\0", 2), "AAA="}));

TEST(UserDefaultsBase64RoundTrip, KeepsEveryByteValueAtEveryLength) {
  // Lengths 0 to 7 go through each remainder of a division by three more than once, so every form
  // of padding follows both no full group and at least one.
  for (std::size_t length = 0; length < 8; ++length) {
    for (int start = 0; start < 256; start += 7) {
      std::vector<std::uint8_t> bytes;
      // The cast keeps the low eight bits: start 252 and i 1 give 289, which becomes 33. The steps
      // of 37 spread the bits, so neighbouring bytes differ.
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(start + 37 * i));
      EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << length << " " << start;
    }
  }
}

class UserDefaultsBase64Invalid : public testing::TestWithParam<std::string> {};

TEST_P(UserDefaultsBase64Invalid, IsRefused) {
  EXPECT_EQ(base64Decode(GetParam()), std::nullopt) << GetParam();
}

// Text with padding missing, with too much of it or with data after it, and text with characters
// outside the standard alphabet: "!", blanks, line ends, NUL and the "-" and "_" of the form used
// in web addresses. "Zm9vY" leaves one character over, whose six bits cannot make a byte.
INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsBase64Invalid,
                         testing::Values("Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg=a", "Zg==Zg==", "Zm9v!A==",
                                         "Zm 9v", "Zm9v\n", "-_-_", std::string("Zm\0v", 4)));

TEST_F(UserDefaultsTest, ReplacingTheStoredValuesWritesTheWholeNewSetOnceAndKeepsTheDefaults) {
  UserDefaults defaults(file_);
  defaults.setString("gone", "old");
  defaults.setInteger("changed", 1);
  defaults.registerDefaults({{"registered", true}});
  defaults.replaceStoredValues({{"changed", 2}, {"new", "value"}});
  // Read with neither synchronize() nor the end of the store in between: the replacement is
  // written by the call itself. The two values set before were still pending and must not come
  // back over it.
  EXPECT_EQ(fileContents(), (json{{"changed", 2}, {"new", "value"}}));
  EXPECT_EQ(UserDefaults(file_).storedValues(), (json{{"changed", 2}, {"new", "value"}}));
  EXPECT_FALSE(defaults.contains("gone"));
  EXPECT_TRUE(defaults.boolean("registered"));
  // Anything but an object is no set of values: nothing changes.
  defaults.replaceStoredValues(json::array());
  EXPECT_EQ(defaults.storedValues(), (json{{"changed", 2}, {"new", "value"}}));
}

TEST_F(UserDefaultsObserveTest, ReplacingTheStoredValuesTellsTheObserversOfKeysThatChanged) {
  UserDefaults defaults(file_);
  defaults.setString("gone", "old");
  defaults.setString("same", "kept");
  defaults.registerDefaults({{"falls back", "registered"}});
  defaults.setString("falls back", "stored");
  // One list for each way a key can fare: removed, kept as it was, uncovering its registered
  // default, and newly added.
  Values gone, same, fallsBack, added;
  KeyObservation a = observeInto(defaults, "gone", gone);
  KeyObservation b = observeInto(defaults, "same", same);
  KeyObservation c = observeInto(defaults, "falls back", fallsBack);
  KeyObservation d = observeInto(defaults, "added", added);
  // Delivers the initial values first, so the opening entry of each list is the state before the
  // replacement.
  executor_.runUntilIdle();
  defaults.replaceStoredValues({{"same", "kept"}, {"added", 1}});
  executor_.runUntilIdle();
  EXPECT_EQ(gone, (Values{json("old"), std::nullopt}));
  // The key is in the new set with an equal value, so being written again is no change for its
  // observer.
  EXPECT_EQ(same, (Values{json("kept")}));
  EXPECT_EQ(fallsBack, (Values{json("stored"), json("registered")}));
  EXPECT_EQ(added, (Values{std::nullopt, json(1)}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
