// Who owns an item after a move, as the rule states it: a file found on an item's number at another
// path, judged by birth times, by when the item was last stored or by its text; and a rename the
// watcher was told of, which keeps the item whatever the birth time says.
#include "sources/watchers/MovedFileOwnership.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Verdict = MovedFileOwnership::NumberVerdict;

constexpr DbDate kStored = DbDate{} + std::chrono::hours(480000);

TEST(MovedFileOwnershipTest, AFileOnAnItemsNumberIsItsFileOnlyWhenMoreThanTheNumberSaysSo) {
  const struct {
    const char* name;
    MovedFileOwnership::NumberEvidence evidence;
    Verdict verdict;
  } cases[] = {
      {"the birth time the item was bound to",
       {kStored - 1h, kStored - 1h, kStored, true},
       Verdict::itemsFile},
      {"a birth time of its own", {kStored + 1min, kStored - 1h, kStored, true}, Verdict::newFile},
      // Stored as seconds in a double, a birth time comes back a few hundred nanoseconds off.
      {"the bound birth time read back",
       {kStored - 1h + 300ns, kStored - 1h, kStored, true},
       Verdict::itemsFile},
      {"two microseconds apart", {kStored - 1h + 2us, kStored - 1h, kStored, true}, Verdict::newFile},
      {"birth times agreeing where numbers are not kept",
       {kStored - 1h, kStored - 1h, kStored, false},
       Verdict::itemsFile},
      {"born before an item bound before birth times were kept was stored",
       {kStored - 1h, {}, kStored, true},
       Verdict::itemsFile},
      {"born within the second the item was stored",
       {kStored + 900ms, {}, kStored, true},
       Verdict::itemsFile},
      {"born after it", {kStored + 2s, {}, kStored, true}, Verdict::newFile},
      {"an item never stored", {kStored, {}, {}, true}, Verdict::itemsFile},
      // A number the file system made up at this mount says nothing of when the file had it.
      {"born before, where numbers are not kept", {kStored - 1h, {}, kStored, false}, Verdict::textDecides},
      {"no birth time of the file", {{}, kStored - 1h, kStored, true}, Verdict::textDecides},
      {"no birth times at all", {{}, {}, kStored, true}, Verdict::textDecides},
      {"none, and numbers not kept", {{}, {}, {}, false}, Verdict::textDecides},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(MovedFileOwnership::fileOnItemsNumber(testCase.evidence), testCase.verdict) << testCase.name;
  }
}

WatchedFile file(const std::string& identity, const std::string& path, std::optional<DbDate> bornAt) {
  return WatchedFile{identity, path, kStored, 5, bornAt, std::nullopt};
}

std::vector<std::string> described(const std::vector<SourceChange>& changes) {
  std::vector<std::string> lines;
  for (const SourceChange& change : changes) {
    std::string line = std::string(toString(change.type.kind)) + " " + change.path;
    if (change.type.isRenamed()) line += " from " + change.type.from;
    if (change.metadata && change.metadata->contains(kSourceChangeAbandonedPathKey)) {
      line += " leaving " + (*change.metadata)[std::string(kSourceChangeAbandonedPathKey)].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

// An overlay copies a lower layer's file up when it is renamed: the same number, a new birth time.
// Told of the rename, the watcher keeps the item; without it, the new birth time makes the file a
// new one on a freed number, whose item leaves the old path to go, and so does a file whose arrival
// names another path.
TEST(MovedFileOwnershipTest, ARenameTheWatcherWasToldOfKeepsTheItemWhateverTheBirthTimeSays) {
  const WatchedFiles previous = {{"v:1", file("v:1", "/n/a.md", kStored - 1h)},
                                 {"v:2", file("v:2", "/n/keep.md", kStored - 1h)}};
  const std::vector<std::string> order = {"v:1", "v:2"};
  const auto listingAfterCopyUp = [] {
    return WatchedFiles{{"v:1", file("v:1", "/n/sub/b.md", kStored + 1s)},
                        {"v:2", file("v:2", "/n/keep.md", kStored - 1h)}};
  };
  const auto now = std::chrono::steady_clock::time_point{} + 1h;

  const struct {
    const char* name;
    MovedFileOwnership::SeenRenames renames;
    std::vector<std::string> changes;
  } cases[] = {
      {"the rename", {{"/n/sub/b.md", "/n/a.md"}}, {"renamed /n/sub/b.md from /n/a.md"}},
      {"a chain of renames",
       {{"/n/tmp.md", "/n/a.md"}, {"/n/sub/b.md", "/n/tmp.md"}},
       {"renamed /n/sub/b.md from /n/a.md"}},
      {"no rename", {}, {"added /n/sub/b.md leaving /n/a.md"}},
      {"a rename from another path", {{"/n/sub/b.md", "/n/other.md"}}, {"added /n/sub/b.md leaving /n/a.md"}},
      {"a rename away from the old path only",
       {{"/n/elsewhere.md", "/n/a.md"}},
       {"added /n/sub/b.md leaving /n/a.md"}},
  };
  for (const auto& testCase : cases) {
    WatchedFiles current = listingAfterCopyUp();
    const std::vector<SourceChange> changes =
        MovedFileOwnership::changes(previous, current, order, now, kStored, false, testCase.renames);
    EXPECT_EQ(described(changes), testCase.changes) << testCase.name;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
