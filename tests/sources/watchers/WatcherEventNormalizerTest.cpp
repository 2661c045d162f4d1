/*
 * Checks how a batch of raw file changes is reduced to sorted lists of upserts, renames and
 * deletions. The table cases build changes from small second offsets, normalize them and turn the
 * result into text lines, so one comparison covers the three lists. The same changes are then fed
 * in other orders and must give an equal batch. Separate tests take what the table leaves out:
 * exact ties, where input order does decide, links that need real files on disk, reading the
 * stable id, turning a rename back into a raw change, and the error that carries a partial result.
 */
#include "sources/watchers/WatcherEventNormalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Statement.h"
#include "platform/WholeFile.h"
#include "sources/SourceChange.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::TempDir;

// 2025-01-01 10:00:00 UTC plus the seconds.
DbDate at(int second) { return dateFromSecondsSince1970(1735725600.0 + second); }

// Undoes at() by subtracting the same base, so the two constants must stay equal. The cast drops
// fractions, which suits the whole seconds that at() is given.
int secondOf(DbDate date) { return static_cast<int>(secondsSince1970(date) - 1735725600.0); }

// The doubled braces make a JSON object with one key, not an array of two strings.
std::optional<json> stable(const std::string& id) { return json{{"itemId", id}}; }

// Metadata left out stays nullopt, which is a different input from an empty object.
SourceChange change(SourceChangeType type, std::string path, int second, std::optional<json> metadata = {}) {
  return SourceChange{std::move(type), std::move(path), at(second), std::move(metadata)};
}

// A rename is reported under its destination, so the path of the change equals the second path of
// its type.
SourceChange rename(std::string from, std::string to, int second, std::optional<json> metadata = {}) {
  // Copied before the call because to is moved from inside it. The order in which arguments are
  // evaluated is not fixed, so taking the path from to down there could read an emptied string.
  std::string path = to;
  return change(SourceChangeType::renamed(std::move(from), std::move(to)), std::move(path), second,
                std::move(metadata));
}

// A dash for absent metadata keeps it apart from {} for an empty object. The dump writes keys in
// alphabetical order, so expected texts must list itemId before n and previousPath.
std::string metadataText(const std::optional<json>& metadata) { return metadata ? metadata->dump() : "-"; }

// One line per output entry, list by list, so a table can state the whole result.
std::vector<std::string> describe(const NormalizedWatcherBatch& batch) {
  // Entries are written in the order the batch holds them and are not sorted here, so a wrongly
  // sorted list shows up as a mismatch. Expected lines therefore run upserts, renames, deletions.
  std::vector<std::string> lines;
  for (const auto& e : batch.upserts) {
    lines.push_back("U " + e.key + " " + std::string(toString(e.changeType.kind)) + " " + e.path + " @" +
                    std::to_string(secondOf(e.timestamp)) + " " + metadataText(e.metadata));
  }
  for (const auto& r : batch.renames) {
    lines.push_back("R " + r.key + " " + r.from + " -> " + r.to + " @" +
                    std::to_string(secondOf(r.timestamp)) + " " + metadataText(r.metadata));
  }
  for (const auto& e : batch.deletions) {
    lines.push_back("D " + e.key + " " + std::string(toString(e.changeType.kind)) + " " + e.path + " @" +
                    std::to_string(secondOf(e.timestamp)) + " " + metadataText(e.metadata));
  }
  return lines;
}

// The expected lines use the format of describe(), one per output entry, since their number is
// also compared with outputCount(). A case must not hold differing changes that tie in identity,
// time and path key: there the first reported wins, and the reordered runs would give another
// batch.
struct NormalizeCase {
  std::string name;
  std::vector<SourceChange> input;
  std::vector<std::string> expected;
};

// The paths below /Vault do not exist, so their keys are the paths themselves.
std::vector<NormalizeCase> normalizeCases() {
  // Among upserts of one identity the latest time wins, and at equal times the smaller path key,
  // so b.md and a.md under stable id s leave a.md. Renames of one identity merge: A to B at 1 and
  // B to C at 2 become A to C at 2, taking the start from the earlier and the destination, time
  // and metadata from the later.
  const auto added = SourceChangeType::added();
  const auto modified = SourceChangeType::modified();
  // A deletion drops the upserts of its identity whatever the times: deleted at 1 and added at 2
  // leaves only the deletion at 1. A rename of that identity is kept beside it.
  const auto deleted = SourceChangeType::deleted();
  return {
      {"empty batch", {}, {}},
      {"one stable id modified twice keeps the later change",
       {change(modified, "/Vault/a.md", 1, json{{"itemId", "s"}, {"n", 1}}),
        change(modified, "/Vault/a.md", 2, json{{"itemId", "s"}, {"n", 2}})},
       {R"(U stable:s modified /Vault/a.md @2 {"itemId":"s","n":2})"}},
      {"added then modified gives one modified upsert",
       {change(added, "/Vault/a.md", 1), change(modified, "/Vault/a.md", 2)},
       {"U path:/Vault/a.md modified /Vault/a.md @2 -"}},
      {"modified then deleted leaves only the deletion",
       {change(modified, "/Vault/a.md", 1), change(deleted, "/Vault/a.md", 2)},
       {"D path:/Vault/a.md deleted /Vault/a.md @2 -"}},
      {"deleted then added leaves only the deletion",
       {change(deleted, "/Vault/a.md", 1), change(added, "/Vault/a.md", 2)},
       {"D path:/Vault/a.md deleted /Vault/a.md @1 -"}},
      {"one stable id at one time keeps the smaller path key",
       {change(modified, "/Vault/b.md", 1, stable("s")), change(modified, "/Vault/a.md", 1, stable("s"))},
       {R"(U stable:s modified /Vault/a.md @1 {"itemId":"s"})"}},
      {"a stable id is trimmed",
       {change(modified, "/Vault/a.md", 1, stable("  s \n"))},
       {R"(U stable:s modified /Vault/a.md @1 {"itemId":"  s \n"})"}},
      {"a blank or non-string itemId gives path keys",
       {change(modified, "/Vault/a.md", 1, stable("   ")),
        change(modified, "/Vault/b.md", 1, json{{"itemId", 7}}),
        change(modified, "/Vault/c.md", 1, json::object())},
       {R"(U path:/Vault/a.md modified /Vault/a.md @1 {"itemId":"   "})",
        R"(U path:/Vault/b.md modified /Vault/b.md @1 {"itemId":7})",
        "U path:/Vault/c.md modified /Vault/c.md @1 {}"}},
      {"two renames between the same paths without stable id keep the later one",
       {rename("/Vault/a.md", "/Vault/b.md", 1, json{{"n", 1}}),
        rename("/Vault/a.md", "/Vault/b.md", 2, json{{"n", 2}})},
       {R"(R rename:/Vault/a.md->/Vault/b.md /Vault/a.md -> /Vault/b.md @2 {"n":2})"}},
      {"a rename chain of one stable id becomes one rename",
       {rename("/Vault/A.md", "/Vault/B.md", 1, json{{"itemId", "s"}, {"previousPath", "/Vault/A.md"}}),
        rename("/Vault/B.md", "/Vault/C.md", 2, json{{"itemId", "s"}, {"previousPath", "/Vault/B.md"}})},
       {R"(R stable:s /Vault/A.md -> /Vault/C.md @2 {"itemId":"s","previousPath":"/Vault/B.md"})"}},
      {"renames of different files without stable id stay apart",
       {rename("/Vault/a.md", "/Vault/b.md", 1), rename("/Vault/a.md", "/Vault/c.md", 2)},
       {"R rename:/Vault/a.md->/Vault/b.md /Vault/a.md -> /Vault/b.md @1 -",
        "R rename:/Vault/a.md->/Vault/c.md /Vault/a.md -> /Vault/c.md @2 -"}},
      {"a rename and a modification of one stable id both survive",
       {rename("/Vault/a.md", "/Vault/b.md", 1, stable("s")),
        change(modified, "/Vault/b.md", 2, stable("s"))},
       {R"(U stable:s modified /Vault/b.md @2 {"itemId":"s"})",
        R"(R stable:s /Vault/a.md -> /Vault/b.md @1 {"itemId":"s"})"}},
      {"a deletion does not remove a rename of its identity",
       {rename("/Vault/a.md", "/Vault/b.md", 1, stable("s")), change(deleted, "/Vault/b.md", 2, stable("s"))},
       {R"(R stable:s /Vault/a.md -> /Vault/b.md @1 {"itemId":"s"})",
        R"(D stable:s deleted /Vault/b.md @2 {"itemId":"s"})"}},
      {"lists are sorted by path key whatever the times",
       {change(modified, "/Vault/c.md", 3), change(deleted, "/Vault/z.md", 3),
        change(modified, "/Vault/b.md", 2), change(deleted, "/Vault/y.md", 2),
        change(modified, "/Vault/a.md", 1), change(deleted, "/Vault/x.md", 1),
        rename("/Vault/r2.md", "/Vault/s.md", 1), rename("/Vault/r1.md", "/Vault/t.md", 2)},
       {"U path:/Vault/a.md modified /Vault/a.md @1 -", "U path:/Vault/b.md modified /Vault/b.md @2 -",
        "U path:/Vault/c.md modified /Vault/c.md @3 -",
        "R rename:/Vault/r1.md->/Vault/t.md /Vault/r1.md -> /Vault/t.md @2 -",
        "R rename:/Vault/r2.md->/Vault/s.md /Vault/r2.md -> /Vault/s.md @1 -",
        "D path:/Vault/x.md deleted /Vault/x.md @1 -", "D path:/Vault/y.md deleted /Vault/y.md @2 -",
        "D path:/Vault/z.md deleted /Vault/z.md @3 -"}},
      {"a trailing slash does not make another file",
       {change(modified, "/v/a.md/", 1), change(modified, "/v/a.md", 2)},
       {"U path:/v/a.md modified /v/a.md @2 -"}},
      {"letter case makes another file on a case-sensitive file system",
       {change(modified, "/v/Note.md", 1), change(modified, "/v/note.md", 1)},
       {"U path:/v/Note.md modified /v/Note.md @1 -", "U path:/v/note.md modified /v/note.md @1 -"}},
  };
}

// Gives other orders of the input to try. Empty and single-entry inputs have no other order and
// yield none.
std::vector<std::vector<SourceChange>> reorderings(const std::vector<SourceChange>& input) {
  std::vector<std::vector<SourceChange>> orders;
  std::vector<std::size_t> order(input.size());
  std::iota(order.begin(), order.end(), 0);
  if (input.size() <= 4) {
    // Permutes indexes, so the changes themselves need no ordering. The loop steps on from the
    // sorted start before its first use, which leaves out the original order: three changes give
    // five orders, four give 23.
    while (std::next_permutation(order.begin(), order.end())) {
      std::vector<SourceChange> reordered;
      for (std::size_t index : order) reordered.push_back(input[index]);
      orders.push_back(std::move(reordered));
    }
    return orders;
  }
  // All orders of a long input would be too many, 40320 for eight changes, so only as many as
  // there are changes are tried. The rotation comes before the copy, so the plain reversed order
  // is the last one added.
  std::vector<SourceChange> reversed(input.rbegin(), input.rend());
  for (std::size_t shift = 0; shift < reversed.size(); ++shift) {
    std::rotate(reversed.begin(), reversed.begin() + 1, reversed.end());
    orders.push_back(reversed);
  }
  return orders;
}

// Runs each case once as written and then in other orders. A mismatch in the text does not stop
// the reordered runs.
TEST(WatcherEventNormalizer, CoalescesEachIdentityIndependentOfInputOrder) {
  for (const NormalizeCase& c : normalizeCases()) {
    SCOPED_TRACE(c.name);
    const NormalizedWatcherBatch batch = WatcherEventNormalizer::normalize(c.input);
    EXPECT_EQ(describe(batch), c.expected);
    // Counts the raw changes before merging, so the rename chain has an input count of 2 and an
    // output count of 1.
    EXPECT_EQ(batch.inputCount, static_cast<std::int64_t>(c.input.size()));
    EXPECT_EQ(batch.outputCount(), static_cast<std::int64_t>(c.expected.size()));

    // Other orders of the same changes give the same batch: every order of short inputs, every
    // rotation of the reversed input of long ones.
    for (const std::vector<SourceChange>& reordered : reorderings(c.input)) {
      // Compares the batches themselves instead of their text. The first differing order ends the
      // whole test, later cases included, which avoids up to 23 reports of one cause.
      ASSERT_EQ(WatcherEventNormalizer::normalize(reordered), batch);
    }
  }
}

// Changes equal in time and path key keep their input order, and an entry is replaced only by a
// strictly smaller key: the first reported of such ties wins.
TEST(WatcherEventNormalizer, AmongExactTiesTheFirstReportedWins) {
  const auto modified = SourceChangeType::modified();
  // The three spellings share the key path:/v/a.md and the time, so only input order is left to
  // decide. The reported path shows which one won: the first, with its single trailing slash.
  const NormalizedWatcherBatch sameKey = WatcherEventNormalizer::normalize(
      {change(modified, "/v/a.md/", 1), change(modified, "/v/a.md", 1), change(modified, "/v/a.md//", 1)});
  EXPECT_EQ(describe(sameKey), std::vector<std::string>{"U path:/v/a.md modified /v/a.md/ @1 -"});

  // Here the paths are equal too, and only n in the metadata tells the two renames apart.
  const NormalizedWatcherBatch sameRename =
      WatcherEventNormalizer::normalize({rename("/v/a.md", "/v/b.md", 1, json{{"itemId", "s"}, {"n", 1}}),
                                         rename("/v/a.md", "/v/b.md", 1, json{{"itemId", "s"}, {"n", 2}})});
  EXPECT_EQ(describe(sameRename),
            std::vector<std::string>{R"(R stable:s /v/a.md -> /v/b.md @1 {"itemId":"s","n":1})"});
}

// Metadata may be absent or not an object at all: an array that contains the text itemId yields no
// id. A number is not converted to text, and an id that is blank after trimming counts as none,
// which leads to path keys.
TEST(WatcherEventNormalizer, StableIdIsATrimmedNonBlankString) {
  const std::vector<std::pair<std::optional<json>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({"itemId"}), std::nullopt},
      {json{{"itemId", "vol:42"}}, "vol:42"},
      {json{{"itemId", "\t vol:42\n"}}, "vol:42"},
      {json{{"itemId", " \n "}}, std::nullopt},
      {json{{"itemId", 7}}, std::nullopt},
      {json{{"itemId", nullptr}}, std::nullopt},
      {json{{"other", "x"}}, std::nullopt},
  };
  for (const auto& [metadata, expected] : cases) {
    EXPECT_EQ(WatcherEventNormalizer::stableItemId(metadata), expected) << metadataText(metadata);
  }
}

// Needs real files, because the link has to be resolved on disk to arrive at the key of its
// target.
TEST(WatcherEventNormalizer, ALinkAndItsTargetShareOneKey) {
  TempDir dir;
  const std::filesystem::path file = dir / "note.md";
  const std::filesystem::path link = dir / "link.md";
  platform::writeFileAtomically(file, "text");
  std::filesystem::create_symlink(file, link);

  // The change through the link is the later one, so it wins the shared key: the entry has the key
  // of note.md but the path of link.md.
  const NormalizedWatcherBatch batch =
      WatcherEventNormalizer::normalize({change(SourceChangeType::modified(), link.string(), 2),
                                         change(SourceChangeType::modified(), file.string(), 1)});
  // Asserted because the next lines index the first entry.
  ASSERT_EQ(batch.upserts.size(), 1u);
  // Holds as long as the temporary directory's own path contains no link, since the key is the
  // resolved path.
  EXPECT_EQ(batch.upserts[0].key, "path:" + file.string());
  // The path stays as reported.
  EXPECT_EQ(batch.upserts[0].path, link.string());

  // A deletion reported through the link drops the upsert of the file.
  const NormalizedWatcherBatch deleted =
      WatcherEventNormalizer::normalize({change(SourceChangeType::modified(), file.string(), 1),
                                         change(SourceChangeType::deleted(), link.string(), 1)});
  // Both changes have the same time, so the upsert goes because of the shared key and not because
  // the deletion is later.
  EXPECT_TRUE(deleted.upserts.empty());
  ASSERT_EQ(deleted.deletions.size(), 1u);
  EXPECT_EQ(deleted.deletions[0].key, "path:" + file.string());
}

// The key has no place in a raw change and is dropped. The destination appears twice, in the type
// and as the path, just as rename() above builds it.
TEST(WatcherEventNormalizer, ARenameHandsBackTheRawChange) {
  const NormalizedWatcherRenameEvent rename{"stable:s", "/v/a.md", "/v/b.md", at(4), stable("s")};
  const SourceChange expected{SourceChangeType::renamed("/v/a.md", "/v/b.md"), "/v/b.md", at(4), stable("s")};
  EXPECT_EQ(rename.asSourceChange(), expected);
}

// The partial result is an int here to keep the check small. The message is that of the wrapped
// error, and rethrowing the stored pointer brings back the original exception type, so a caller
// can still catch it as such.
TEST(WatcherPartialApplyError, CarriesThePartialResultAndTheUnderlyingError) {
  const WatcherPartialApplyError<int> error(3, std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_EQ(error.partial, 3);
  EXPECT_STREQ(error.what(), "disk full");
  EXPECT_THROW(std::rethrow_exception(error.underlying), std::runtime_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
