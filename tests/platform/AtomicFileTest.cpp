// Atomic file writes: the target ends up as a regular file holding all the new bytes, a link in its
// place is replaced rather than followed, a no-replace placement never takes a name something
// already has, and a failure says why and leaves the folder as it was.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/WholeFile.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::sortedEntryNames;
using testing_support::TempDir;

// Turns the outcome of a write into a number a table can compare: 0 when nothing is thrown,
// otherwise the code the system_error carries. An exception of another type is not caught here and
// fails the calling test.
int errnoOfWrite(const fs::path& target) {
  try {
    writeFileAtomically(target, "bytes");
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST(AtomicFile, ALinkAtTheTargetIsReplacedAndWhatItPointedToStaysUntouched) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere.md";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, dir / "copy.md");

  writeFileAtomically(dir / "copy.md", "new text");

  // symlink_status looks at the entry itself. With fs::status the link would be followed, and this
  // check would pass even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "copy.md")));
  EXPECT_EQ(readWholeFile(dir / "copy.md"), "new text");
  EXPECT_EQ(readWholeFile(elsewhere), "keep");
  EXPECT_EQ(sortedEntryNames(dir.path()), (std::vector<std::string>{"copy.md", "elsewhere.md"}));
}

TEST(AtomicFile, ARenameWithoutReplacingMovesTheFileOnlyIntoAFreeName) {
  TempDir dir;
  fs::create_directories(dir / "to");
  std::ofstream(dir / "a.md") << "moving";
  renameWithoutReplacing(dir / "a.md", dir / "to" / "a.md");
  EXPECT_FALSE(fs::exists(dir / "a.md"));
  EXPECT_EQ(readWholeFile(dir / "to" / "a.md"), "moving");

  // A file that took the name first is kept, and so is the one that was to move.
  std::ofstream(dir / "b.md") << "late";
  std::ofstream(dir / "to" / "b.md") << "first";
  try {
    renameWithoutReplacing(dir / "b.md", dir / "to" / "b.md");
    FAIL() << "the taken name was replaced";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(readWholeFile(dir / "to" / "b.md"), "first");
  EXPECT_EQ(readWholeFile(dir / "b.md"), "late");
}

TEST(AtomicFile, AFailureNamesItsCauseAndLeavesTheFolderAsItWas) {
  struct Case {
    const char* label;
    const char* target;
    int error;
  };
  const std::vector<Case> cases = {
      // A plain file where the folder should be.
      {"folder is a file", "plain/copy.md", ENOTDIR},
      {"no folder", "missing/copy.md", ENOENT},
      // The bytes are written, then the rename meets a folder that is not empty.
      {"target is a folder", "taken", EISDIR},
  };
  for (const Case& testCase : cases) {
    TempDir dir;
    std::ofstream(dir / "plain") << "x";
    fs::create_directory(dir / "taken");
    std::ofstream(dir / "taken" / "inside") << "y";
    // Taken after the setup, so the comparison below shows just what the write itself changes:
    // plain and taken must be listed again, and nothing else.
    const std::vector<std::string> before = sortedEntryNames(dir.path());

    const int error = errnoOfWrite(dir / testCase.target);

    // A rename onto a folder that is not empty may report ENOTEMPTY instead of EISDIR, so the
    // third row accepts both. The other rows stay strict: ENOTEMPTY for "no folder" still fails.
    EXPECT_TRUE(error == testCase.error || (testCase.error == EISDIR && error == ENOTEMPTY))
        << testCase.label << ": " << error;
    EXPECT_EQ(sortedEntryNames(dir.path()), before) << testCase.label;
    EXPECT_EQ(sortedEntryNames(dir / "taken"), std::vector<std::string>{"inside"}) << testCase.label;
  }
}

TEST(AtomicFile, WritersOfOneTargetNeverMixTheirBytesNorLeaveFilesBehind) {
  TempDir dir;
  const fs::path target = dir / "clip.md";
  // The texts differ in letter and in length, so that a mix shows either way: 48 KiB of b written
  // in place over 64 KiB of a would leave a tail of 16 KiB of a.
  const std::string first(64 * 1024, 'a');
  const std::string second(48 * 1024, 'b');
  auto writeMany = [&target](const std::string& bytes) {
    for (int round = 0; round < 100; ++round) writeFileAtomically(target, bytes);
  };
  std::thread one(writeMany, first);
  std::thread two(writeMany, second);
  for (int read = 0; read < 100; ++read) {
    // The reader does not wait for a writer, so the target may not exist yet. An absent file is
    // skipped, while one that exists must already be whole.
    if (const auto bytes = readWholeFileIfPresent(target)) {
      ASSERT_TRUE(*bytes == first || *bytes == second);
    }
  }
  one.join();
  two.join();

  const std::string last = readWholeFile(target);
  EXPECT_TRUE(last == first || last == second);
  EXPECT_EQ(sortedEntryNames(dir.path()), std::vector<std::string>{"clip.md"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. writeMany passes no mode, so this
  // pins the default to owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

int errnoOfClaim(const fs::path& target, std::string_view bytes) {
  try {
    writeFileAtomically(target, bytes, 0600, AtomicFilePlacement::noReplace);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST(AtomicFile, ANoReplacePlacementTakesOnlyAFreeName) {
  TempDir dir;
  EXPECT_EQ(errnoOfClaim(dir / "note.md", "first"), 0);
  EXPECT_EQ(readWholeFile(dir / "note.md"), "first");

  // A file, a folder and a link to nowhere all keep their name, and nothing is left behind.
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(dir / "nowhere", dir / "link.md");
  for (const char* taken : {"note.md", "folder.md", "link.md"}) {
    EXPECT_EQ(errnoOfClaim(dir / taken, "second"), EEXIST) << taken;
  }
  EXPECT_EQ(readWholeFile(dir / "note.md"), "first");
  // A check that followed links would find nowhere missing and take link.md for a free name. The
  // link must still stand, and nothing may have been written through it.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.md")));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(sortedEntryNames(dir.path()), (std::vector<std::string>{"folder.md", "link.md", "note.md"}));
  EXPECT_TRUE(sortedEntryNames(dir / "folder.md").empty());
}

TEST(AtomicFile, ATargetOfTheLongestNameIsWrittenAsAnyOther) {
  // 255 bytes: ASCII alone, and one that a cut of its temporary name would split mid-character.
  const std::string ascii = std::string(252, 'a') + ".md";
  // Each round adds the two bytes of one character, so the length goes from 250 to 252 and the
  // loop ends there; the three bytes of ".md" make 255.
  std::string accented;
  while (accented.size() < 251) accented += "\xc3\xa9";
  accented += ".md";
  ASSERT_EQ(accented.size(), 255u);
  for (const std::string& name : {ascii, accented}) {
    for (const AtomicFilePlacement placement :
         {AtomicFilePlacement::replace, AtomicFilePlacement::noReplace}) {
      // Each pair needs a fresh folder: the noReplace round would otherwise meet the file the
      // replace round left and throw EEXIST.
      TempDir dir;
      writeFileAtomically(dir / name, "bytes", 0600, placement);
      EXPECT_EQ(readWholeFile(dir / name), "bytes");
      EXPECT_EQ(sortedEntryNames(dir.path()), std::vector<std::string>{name});
    }
  }
  TempDir dir;
  // 253 + 3 = 256 bytes, one more than a name may have.
  EXPECT_EQ(errnoOfWrite(dir / (std::string(253, 'a') + ".md")), ENAMETOOLONG);
  EXPECT_TRUE(sortedEntryNames(dir.path()).empty());
}

TEST(AtomicFile, OfWritersClaimingOneNameExactlyOneWins) {
  TempDir dir;
  const fs::path target = dir / "export.md";
  constexpr int kWriters = 8;
  // Sized before the threads start, so each one writes its own element without a lock. -1 is
  // neither success nor EEXIST, so a writer that stored nothing fails the checks below.
  std::vector<int> errors(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(
        [&, i] { errors[i] = errnoOfClaim(target, std::string(4096, static_cast<char>('a' + i))); });
  }
  for (std::thread& writer : writers) writer.join();

  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (errors[i] == 0) {
      EXPECT_EQ(winner, -1) << "two writers took the name";
      winner = i;
    } else {
      EXPECT_EQ(errors[i], EEXIST);
    }
  }
  ASSERT_NE(winner, -1);
  // The bytes must be the winner's own: if writer 3 got the 0, the file holds 4096 times 'd', and
  // a loser's text would show as another letter.
  EXPECT_EQ(readWholeFile(target), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(sortedEntryNames(dir.path()), std::vector<std::string>{"export.md"});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
