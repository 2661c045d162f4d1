/*
 * Checks the three ways a file is recognised again: a stable id made of its volume and file
 * number, a normalised path below a root, and a fingerprint of its size and first bytes. Most
 * tests use real files in a temp folder, so the numbers come from the running file system.
 * Failures that are hard to provoke are brought in through two replaceable functions, one that
 * names the volume and one that reads the file. The overlay test goes further and builds its own
 * mounts in a child process, which needs root and is skipped where that is not possible.
 */
#include "core/identity/FilesystemIdentity.h"

#include "support/KilledChild.h"
#include "support/TempDir.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using testing_support::TempDir;
using Fingerprint = FilesystemIdentity::Fingerprint;
using IdentityErrorKind = FilesystemIdentity::IdentityErrorKind;

// Replaces what the file held. The stream closes on return, so the bytes are written out before a
// test reads the file.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A resolver that gives the same answer for every file. The text is captured by value because the
// resolver outlives this call.
FilesystemIdentity::VolumeUUIDResolver fixedVolumeUUID(std::optional<std::string> uuid) {
  return [uuid](const platform::FileIdentityAttributes&) { return uuid; };
}

// Returns the kind of the error that stableId throws. Without an error it records a failure and
// returns missingInode, which its callers here never expect, so their comparison fails as well.
IdentityErrorKind identityErrorOf(const fs::path& file,
                                  const FilesystemIdentity::VolumeUUIDResolver& resolver) {
  try {
    FilesystemIdentity::stableId(file, resolver);
  } catch (const FilesystemIdentity::IdentityError& error) {
    return error.kind;
  }
  ADD_FAILURE() << "expected FilesystemIdentity::IdentityError";
  return IdentityErrorKind::missingInode;
}

// --- stable id ---

TEST(FilesystemIdentityTest, StableIdIsVolumeUuidColonFileNumber) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  const std::string id = FilesystemIdentity::stableId(dir / "a.md");
  // Searched from the end because the file number holds no colon, so the last one is the separator
  // whatever the volume part contains.
  const std::size_t colon = id.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_GT(colon, 0u);
  const std::string number = id.substr(colon + 1);
  ASSERT_FALSE(number.empty());
  // A leading minus is allowed because the number is written as a signed 64-bit value. A file
  // number of 2^64 - 1 would appear as "-1".
  EXPECT_TRUE(std::all_of(number.begin() + (number[0] == '-' ? 1 : 0), number.end(),
                          [](char c) { return c >= '0' && c <= '9'; }));
  const auto attributes = platform::fileIdentityAttributes(dir / "a.md");
  EXPECT_EQ(number, std::to_string(static_cast<std::int64_t>(attributes.fileNumber)));
  EXPECT_EQ(id.substr(0, colon), platform::volumeUuidString(attributes));
}

TEST(FilesystemIdentityTest, TwoCallsForOneFileAgreeOnThisFileSystem) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  EXPECT_EQ(FilesystemIdentity::stableId(dir / "a.md"), FilesystemIdentity::stableId(dir / "a.md"));
}

// The new folders lie in the same temp folder, so both renames stay on one file system, where a
// file keeps its number. The id is compared with the first one each time, so no step may change
// it.
TEST(FilesystemIdentityTest, RenameAndMoveKeepTheStableId) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  const std::string before = FilesystemIdentity::stableId(dir / "a.md");
  fs::rename(dir / "a.md", dir / "renamed.md");
  EXPECT_EQ(FilesystemIdentity::stableId(dir / "renamed.md"), before);
  fs::create_directories(dir / "deeper" / "folder");
  fs::rename(dir / "renamed.md", dir / "deeper" / "folder" / "moved.md");
  EXPECT_EQ(FilesystemIdentity::stableId(dir / "deeper" / "folder" / "moved.md"), before);
}

// Equal bytes do not matter here: the copy is a new file with a number of its own while the first
// one still exists.
TEST(FilesystemIdentityTest, CopyGetsAnotherStableId) {
  TempDir dir;
  writeFile(dir / "a.md", "same bytes");
  fs::copy_file(dir / "a.md", dir / "copy.md");
  EXPECT_NE(FilesystemIdentity::stableId(dir / "copy.md"), FilesystemIdentity::stableId(dir / "a.md"));
}

// A file's number is unique only within its device: the volume part names the file's own device
// when it is not its mount's.
TEST(FilesystemIdentityTest, TheVolumePartNamesTheFilesOwnDeviceWhereItIsNotItsMounts) {
  EXPECT_EQ(FilesystemIdentity::volumePart({"a-uuid", std::nullopt}), "a-uuid");
  // The device is added as major and minor number in decimal, joined by a dot, so device 0:49
  // gives "+0.49". Without a device of its own, as in the line above, the volume part is the plain
  // UUID.
  EXPECT_EQ(FilesystemIdentity::volumePart({"a-uuid", makedev(0, 49)}), "a-uuid+0.49");
  EXPECT_EQ(FilesystemIdentity::volumePart({"a-uuid", makedev(259, 3)}), "a-uuid+259.3");
}

// An overlay whose layers lie on two file systems (xino off), made by the kernel in a mount
// namespace of the test's own: its files report their layer's device under the overlay's one
// mount, and both layers hand out the same numbers. Every file keeps a stable id of its own.
TEST(FilesystemIdentityTest, FilesOfTwoLayersOfAnOverlayWithEqualNumbersHaveStableIdsOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a mount namespace and mounting need root";
  TempDir dir;
  const fs::path results = dir / "results.txt";
  constexpr int kCannotMount = 77;
  // The child has a mount table of its own, so its mounts do not appear in the test process. What
  // it learns comes back through the results file, which lies beside the mount points and not
  // under one of them, so the parent can still read it.
  const testing_support::ChildEnd end = testing_support::runInChild([&] {
    // The new namespace starts with a copy of the mounts, which may still be shared with the old
    // one. Making them private, recursively from the root, must come before the first mount, or
    // the mounts below could spread to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kCannotMount);
    const fs::path lowerFs = dir / "lowerfs";
    const fs::path upperFs = dir / "upperfs";
    const fs::path merged = dir / "merged";
    for (const fs::path& folder : {lowerFs, upperFs, merged}) fs::create_directory(folder);
    // Two separate tmpfs mounts give the layers different devices, and each numbers its files
    // without regard to the other.
    if (::mount("tmpfs", lowerFs.c_str(), "tmpfs", 0, "size=4m") != 0 ||
        ::mount("tmpfs", upperFs.c_str(), "tmpfs", 0, "size=4m") != 0) {
      ::_exit(kCannotMount);
    }
    fs::create_directory(lowerFs / "lower");
    fs::create_directory(upperFs / "upper");
    // An overlay needs its work folder on the same file system as its upper folder, and apart from
    // it.
    fs::create_directory(upperFs / "work");
    for (int i = 0; i < 20; ++i) writeFile(lowerFs / "lower" / ("lower" + std::to_string(i) + ".md"), "l");
    // With xino on, the overlay may mix the layer into the file numbers. They would then differ by
    // themselves and the case under test would not arise.
    const std::string options = "lowerdir=" + (lowerFs / "lower").string() +
                                ",upperdir=" + (upperFs / "upper").string() +
                                ",workdir=" + (upperFs / "work").string() + ",xino=off";
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) ::_exit(kCannotMount);
    // New files written through the merged folder land in the upper layer, while the 20 made
    // earlier stay in the lower one.
    for (int i = 0; i < 10; ++i) writeFile(merged / ("upper" + std::to_string(i) + ".md"), "u");
    // Closed when the lambda returns, which writes out the lines before the parent reads them.
    std::ofstream out(results);
    for (const fs::directory_entry& entry : fs::directory_iterator(merged)) {
      const platform::FileIdentityAttributes attributes = platform::fileIdentityAttributes(entry.path());
      // The fields are parted by single spaces and read back with >>, so the file names must not
      // contain any.
      out << entry.path().filename().string() << ' ' << attributes.deviceNumber << ' '
          << attributes.fileNumber << ' ' << attributes.mountId.value_or(0) << ' '
          << FilesystemIdentity::stableId(entry.path()) << '\n';
    }
  });
  // Comes before the checks on how the child ended, since this exit status means the system
  // refused and not that the ids are wrong.
  if (end.exitStatus == kCannotMount) GTEST_SKIP() << "this system does not let the test mount an overlay";
  ASSERT_FALSE(end.killed);
  ASSERT_EQ(end.exitStatus, 0);

  struct Seen {
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t mount = 0;
    std::string stableId;
  };
  std::vector<Seen> seen;
  std::ifstream in(results);
  // A line that cannot be read in full ends the loop, and the count below then reveals it.
  for (Seen file; in >> file.name >> file.device >> file.number >> file.mount >> file.stableId;)
    seen.push_back(file);
  // 20 files from the lower layer and 10 from the upper one.
  ASSERT_EQ(seen.size(), 30u);
  std::set<std::string> ids;
  int sharedNumbers = 0;
  for (const Seen& file : seen) {
    EXPECT_EQ(file.mount, seen.front().mount) << file.name << ": one mount holds them all";
    ids.insert(file.stableId);
    for (const Seen& other : seen) {
      // Counts files with equal numbers on different devices. Every such pair is seen from both
      // sides and counts twice, which does no harm as only zero matters.
      if (&other != &file && other.number == file.number && other.device != file.device) ++sharedNumbers;
    }
  }
  // Without a shared number the ids would differ anyway, and the check below would pass without
  // proving anything about the device part.
  EXPECT_GT(sharedNumbers, 0) << "the layers should have handed out equal numbers";
  EXPECT_EQ(ids.size(), seen.size()) << "each file has a stable id of its own";
}

TEST(FilesystemIdentityTest, FoldersHaveStableIdsToo) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const std::string before = FilesystemIdentity::stableId(dir / "sub");
  fs::rename(dir / "sub", dir / "other");
  EXPECT_EQ(FilesystemIdentity::stableId(dir / "other"), before);
}

TEST(FilesystemIdentityTest, MissingPathThrowsNotFound) {
  TempDir dir;
  try {
    FilesystemIdentity::stableId(dir / "missing.md");
    FAIL() << "expected std::system_error";
  } catch (const std::system_error& error) {
    // Compared with a portable condition, so the code may come from the system or the generic
    // category.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// The file is looked at first, so a missing one gives a file error even when the resolver could
// answer. The flag shows that the resolver was not called at all.
TEST(FilesystemIdentityTest, MissingPathThrowsBeforeTheVolumeIsAsked) {
  TempDir dir;
  bool asked = false;
  const FilesystemIdentity::VolumeUUIDResolver resolver = [&](const platform::FileIdentityAttributes&) {
    asked = true;
    return std::optional<std::string>("UUID");
  };
  EXPECT_THROW(FilesystemIdentity::stableId(dir / "missing.md", resolver), std::system_error);
  EXPECT_FALSE(asked);
}

TEST(FilesystemIdentityTest, BlankVolumeUuidThrowsMissingVolumeUUID) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  EXPECT_EQ(identityErrorOf(dir / "a.md", fixedVolumeUUID("  ")), IdentityErrorKind::missingVolumeUUID);
  EXPECT_EQ(identityErrorOf(dir / "a.md", fixedVolumeUUID("")), IdentityErrorKind::missingVolumeUUID);
  // The no-break space U+00A0 counts as blank too, so trimming covers more than the ASCII spaces.
  EXPECT_EQ(identityErrorOf(dir / "a.md", fixedVolumeUUID(" \n\t\u00A0")),
            IdentityErrorKind::missingVolumeUUID);
  EXPECT_EQ(identityErrorOf(dir / "a.md", fixedVolumeUUID(std::nullopt)),
            IdentityErrorKind::missingVolumeUUID);
  EXPECT_EQ(toString(IdentityErrorKind::missingVolumeUUID), "missingVolumeUUID");
  EXPECT_EQ(toString(IdentityErrorKind::missingInode), "missingInode");
}

TEST(FilesystemIdentityTest, VolumeUuidIsTrimmedAndKeepsItsLetterCase) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  const auto attributes = platform::fileIdentityAttributes(dir / "a.md");
  // The space and the newline around the UUID are removed, but the mixed case stays. Folding it
  // would change the ids of files already recorded under the given spelling.
  EXPECT_EQ(FilesystemIdentity::stableId(dir / "a.md", fixedVolumeUUID(" 6F0C-Ab12\n")),
            "6F0C-Ab12:" + std::to_string(static_cast<std::int64_t>(attributes.fileNumber)));
}

TEST(FilesystemIdentityTest, VolumeReadFailurePassesThrough) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  const FilesystemIdentity::VolumeUUIDResolver failing =
      [](const platform::FileIdentityAttributes&) -> std::optional<std::string> {
    // A resolver's own error must arrive as it was thrown and not be turned into an IdentityError,
    // so a caller can tell a failed read from a volume that has no UUID.
    throw std::system_error(ENODEV, std::generic_category(), "no mount");
  };
  try {
    FilesystemIdentity::stableId(dir / "a.md", failing);
    FAIL() << "expected std::system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_device);
  }
}

TEST(FilesystemIdentityTest, PathFallbackStandsInOnlyWhenTheIdCannotBeRead) {
  TempDir dir;
  writeFile(dir / "a.md", "x");
  EXPECT_EQ(FilesystemIdentity::stableIdWithPathFallback(dir / "a.md"),
            FilesystemIdentity::stableId(dir / "a.md"));
  // A vanished file, and a volume that reports no UUID or fails to answer.
  EXPECT_EQ(FilesystemIdentity::stableIdWithPathFallback(dir / "gone.md"),
            "path:" + (dir / "gone.md").string());
  // The fallback has to absorb both types of error: the IdentityError for an absent or blank UUID,
  // and the system_error a resolver throws itself.
  const FilesystemIdentity::VolumeUUIDResolver failing =
      [](const platform::FileIdentityAttributes&) -> std::optional<std::string> {
    throw std::system_error(ENODEV, std::generic_category(), "no mount");
  };
  for (const auto& resolver : {fixedVolumeUUID(std::nullopt), fixedVolumeUUID(" "), failing}) {
    // The path follows the prefix as it was given. Such an id changes when the file is renamed,
    // unlike the ones above.
    EXPECT_EQ(FilesystemIdentity::stableIdWithPathFallback(dir / "a.md", resolver),
              "path:" + (dir / "a.md").string());
  }
}

// --- normalised relative paths ---

struct RelativePathCase {
  const char* file;
  const char* root;
  std::optional<std::string> expected;
};

// Each row of the table below becomes a test of its own, so one wrong row does not hide the
// others.
class NormalizedRelativePathTest : public testing::TestWithParam<RelativePathCase> {};

TEST_P(NormalizedRelativePathTest, GivesThePathBelowTheRoot) {
  const RelativePathCase& c = GetParam();
  EXPECT_EQ(FilesystemIdentity::normalizedRelativePath(c.file, c.root), c.expected)
      << "file " << c.file << " root " << c.root;
}

// Whole path parts are compared, so "/Vault2" is not below "/Vault", and letter case counts. Dots
// are resolved first: "/Vault/x/../b.md" gives "b.md", while "/Vault/x/../../Other/a.md" becomes
// "/Other/a.md" and lies outside. Decomposed accents are composed in both file and root,
// backslashes become slashes, and blanks around the result are trimmed. Nothing is returned for
// the root itself, for a name that is only blanks, or for an empty file or root. Bytes that are
// not UTF-8 come back unchanged.
INSTANTIATE_TEST_SUITE_P(FilesystemIdentityTable, NormalizedRelativePathTest,
                         testing::Values(RelativePathCase{"/Vault2/a.md", "/Vault", std::nullopt},
                                         RelativePathCase{"/Vault/a.md", "/Vault", "a.md"},
                                         RelativePathCase{"/Vault", "/Vault", std::nullopt},
                                         RelativePathCase{"/Vault/", "/Vault", std::nullopt},
                                         RelativePathCase{"/Vault/x/../b.md", "/Vault", "b.md"},
                                         RelativePathCase{"/Vault/./sub/c.md", "/Vault/", "sub/c.md"},
                                         RelativePathCase{"/Vault/Cafe\u0301.md", "/Vault", "Caf\u00E9.md"},
                                         RelativePathCase{"/Vault/Caf\u00E9.md", "/Vault", "Caf\u00E9.md"},
                                         RelativePathCase{"/Vaulte\u0301/a.md", "/Vault\u00E9", "a.md"},
                                         RelativePathCase{"/Vault/ a.md ", "/Vault", "a.md"},
                                         RelativePathCase{"/Vault/ \n", "/Vault", std::nullopt},
                                         RelativePathCase{"/Vault/Notes/A.md", "/vault", std::nullopt},
                                         RelativePathCase{"/Vault/Notes/A.md", "/Vault", "Notes/A.md"},
                                         RelativePathCase{"/Vault/sub\\a.md", "/Vault", "sub/a.md"},
                                         RelativePathCase{"/Vault/a.md", "", std::nullopt},
                                         RelativePathCase{"", "/Vault", std::nullopt},
                                         RelativePathCase{"/Vault/x/../../Other/a.md", "/Vault",
                                                          std::nullopt},
                                         RelativePathCase{"/Vault/\xff\xfe.md", "/Vault", "\xff\xfe.md"}));

TEST(FilesystemIdentityTest, DecomposedAndPrecomposedNamesGiveOneRelativePath) {
  EXPECT_EQ(FilesystemIdentity::normalizedRelativePath("/Vault/Cafe\u0301.md", "/Vault"),
            FilesystemIdentity::normalizedRelativePath("/Vault/Caf\u00E9.md", "/Vault"));
}

// The comparison goes by the written path alone. The same file is below "alias" but not below
// "real" when it is named through the link, so callers must name file and root in the same way.
TEST(FilesystemIdentityTest, LinksAreNotResolvedForRelativePaths) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  writeFile(dir / "real" / "a.md", "x");
  EXPECT_EQ(FilesystemIdentity::normalizedRelativePath(dir / "alias" / "a.md", dir / "real"), std::nullopt);
  EXPECT_EQ(FilesystemIdentity::normalizedRelativePath(dir / "alias" / "a.md", dir / "alias"), "a.md");
}

// --- fingerprints ---

TEST(FilesystemIdentityTest, FingerprintOfALargeFileHashesItsFirst128KiB) {
  TempDir dir;
  // The file is longer than the 131072 bytes that are hashed. The fingerprint still carries the
  // full size of 200000, so files with the same beginning but different lengths stay apart.
  writeFile(dir / "a.bin", std::string(200000, 'a'));
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "a.bin"),
            (Fingerprint{200000, "b44ffb72fcc259676bd80495fef1b44b808ca8f1ffe1b1706a4d7911b0e31f11"}));
}

TEST(FilesystemIdentityTest, FingerprintOfASmallFileHashesAllOfIt) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  // The SHA-256 of the three bytes "abc", with no padding up to the prefix length.
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "abc"),
            (Fingerprint{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
}

TEST(FilesystemIdentityTest, FilesDifferingOnlyAfterThePrefixHaveEqualFingerprints) {
  TempDir dir;
  std::string first(140000, 'q');
  std::string second = first;
  // The first byte past the prefix: bytes 0 to 131071 are hashed, so a change from here on is not
  // seen as long as the size stays the same.
  second[131072] = 'z';
  second.back() = 'z';
  writeFile(dir / "one", first);
  writeFile(dir / "two", second);
  const auto one = FilesystemIdentity::lazyFingerprint(dir / "one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size, 140000);
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "two"), one);

  // The last byte inside the prefix. One changed byte here must give another hash, which fixes the
  // limit from both sides.
  second[131071] = 'z';
  writeFile(dir / "three", second);
  EXPECT_NE(FilesystemIdentity::lazyFingerprint(dir / "three"), one);
}

TEST(FilesystemIdentityTest, EmptyOrMissingFileHasNoFingerprint) {
  TempDir dir;
  writeFile(dir / "empty", "");
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "empty"), std::nullopt);
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "missing"), std::nullopt);
  // A folder has no fingerprint either, and asking for one does not throw.
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir.path()), std::nullopt);
}

TEST(FilesystemIdentityTest, ShortReadsGiveTheSameFingerprint) {
  TempDir dir;
  writeFile(dir / "a.bin", std::string(200000, 'a'));
  int calls = 0;
  const platform::FileReadFunction trickle = [&](int fd, void* buffer, std::size_t count) {
    ++calls;
    // Odd calls give at most 5000 bytes and even calls a single one, so two calls bring at most
    // 5001 and the prefix takes at least 53. A short read is no sign of the end of the file, so
    // the reader must go on until the prefix is full or a read returns 0.
    return ::read(fd, buffer, std::min<std::size_t>(count, calls % 2 == 0 ? 1 : 5000));
  };
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "a.bin", trickle),
            (Fingerprint{200000, "b44ffb72fcc259676bd80495fef1b44b808ca8f1ffe1b1706a4d7911b0e31f11"}));
  // Shows that the given function was really used, and more than once; otherwise the equal hash
  // would prove nothing about short reads.
  EXPECT_GT(calls, 2);
}

TEST(FilesystemIdentityTest, ReadErrorGivesNoFingerprint) {
  TempDir dir;
  writeFile(dir / "a.bin", "data");
  // Fails as read does, with -1 and errno set. The result must be no fingerprint at all, not a
  // hash of the bytes read so far.
  const platform::FileReadFunction failing = [](int, void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "a.bin", failing), std::nullopt);
}

TEST(FilesystemIdentityTest, ThrowingReaderGivesNoFingerprint) {
  TempDir dir;
  writeFile(dir / "a.bin", "data");
  // An exception from the reader stays inside lazyFingerprint and ends like a read error, so
  // callers have one outcome to handle.
  const platform::FileReadFunction throwing = [](int, void*, std::size_t) -> ssize_t {
    throw std::runtime_error("reader broke");
  };
  EXPECT_EQ(FilesystemIdentity::lazyFingerprint(dir / "a.bin", throwing), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
