// Text files read up to their bound: the cut, what stays UTF-8, and a file of a gigabyte read by the
// folder scan and the watcher in memory bounded by the bound, not by the file (a 2 GB file in a
// watched folder was read whole, copied three times, and the program killed at every start).
#include "sources/extraction/TextFileReading.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/WholeFile.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "sources/watchers/WatcherExtractionEngine.h"
#include "support/AwaitResult.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::awaitResult;
using testing_support::TempDir;

constexpr std::size_t kKiB = 1024;

// A line of /proc/self/status in KiB.
std::size_t statusKiB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::strtoull(line.c_str() + name.size(), nullptr, 10);
  }
  return 0;
}

// How far the resident memory rose above where it stood while work ran; nothing when the system
// does not let the peak be reset.
std::optional<std::size_t> peakGrowthKiB(const std::function<void()>& work) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) return std::nullopt;
  }
  const std::size_t before = statusKiB("VmRSS:");
  work();
  const std::size_t peak = statusKiB("VmHWM:");
  return peak > before ? peak - before : 0;
}

// A file of that size holding the text at its start and no blocks on disk after it.
void writeSparse(const fs::path& file, const std::string& start, off_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(TextFileReading, AFileIsKeptWholeUpToTheBoundAndCutAtAWholeCharacterPastIt) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"shorter", "abc", "abc"},
      {"exactly the bound", "abcdefgh", "abcdefgh"},
      {"one byte more", "abcdefghi", "abcdefgh"},
      {"a two-byte letter across the bound", "abcdefg\u00e9", "abcdefg"},
      {"a four-byte letter across the bound", "abcdef\U0001F600", "abcdef"},
      {"a three-byte letter ending at the bound", "ab\u20ac\u20acxyz", "ab\u20ac\u20ac"},
      {"bytes past the bound are never looked at", "abcdefgh\xff\xfe", "abcdefgh"},
      {"not UTF-8 before the bound",
       "ab\xff"
       "cdefghij",
       std::nullopt},
      {"a stray continuation byte at the cut", "abcdefg\x80xyz", std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::writeFileAtomically(dir / "note.txt", c.bytes);
    EXPECT_EQ(readUtf8TextFile(dir / "note.txt", {}, 8), c.text);
  }
  EXPECT_THROW(readUtf8TextFile(dir / "missing.txt"), std::system_error);
  EXPECT_THROW(readUtf8TextFile(dir.path()), std::system_error);
}

class LargeTextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    writeSparse(root / "big.md", "# Head\n", off_t{1} << 30);
  }

  // The file's text came through whole up to the bound, within a few times the bound of memory.
  void expectBounded(const std::optional<std::size_t>& growth, const std::string& text) {
    EXPECT_EQ(text.size(), kMaxTextFileBytes);
    EXPECT_TRUE(text.starts_with("# Head\n"));
    if (!growth) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    EXPECT_LT(*growth, 4 * kMaxTextFileBytes / kKiB) << *growth << " KiB";
  }

  TempDir dir;
  const fs::path root = dir / "notes";
};

TEST_F(LargeTextFile, TheFolderScanReadsItWithinTheBound) {
  std::string text;
  const std::optional<std::size_t> growth = peakGrowthKiB([&] {
    FolderSourceIndexer indexer;
    const std::vector<IndexedFile> files =
        awaitResult(indexer.scan(root.string(), std::nullopt, std::nullopt, {}));
    ASSERT_EQ(files.size(), 1u);
    text = files[0].content;
  });
  expectBounded(growth, text);
}

TEST_F(LargeTextFile, TheWatcherReadsItWithinTheBound) {
  std::string text;
  const std::optional<std::size_t> growth = peakGrowthKiB([&] {
    platform::ManualExecutor manual;
    platform::ManualClock clock{manual};
    std::optional<ExtractionOutcome> outcome;
    const ExtractionRequest request{"folder", root / "big.md", "md", false, true};
    const WatcherExtractionEngine::Options options{&clock, manual.executor(), {}};
    platform::TaskHandle task = platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      auto extraction = WatcherExtractionEngine::extract(request, options);
      outcome = co_await std::move(extraction);
    });
    manual.runUntilIdle();
    ASSERT_TRUE(outcome.has_value());
    text = std::move(outcome->text);
  });
  expectBounded(growth, text);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
