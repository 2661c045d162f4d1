/*
 * Covers how a file is identified: by its number and device, by the UUID of the volume that holds
 * it, and by a prefix of its bytes. Attribute and read tests work on real files in a temporary
 * folder. The volume tests combine a real file's attributes with a mount table and a folder of
 * UUID links written by the test, so the answer does not depend on the machine's mounts. Where a
 * test needs a birth time, a block device or a separate /proc device that the machine may lack, it
 * skips itself.
 */
#include "platform/FileIdentity.h"

#include "support/TempDir.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using testing_support::TempDir;

// Replaces whatever the file held, which lets a test rewrite its mount table between two lookups.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The letters repeat every 26 bytes, so a lost or repeated chunk shows unless its size is a
// multiple of 26. Dropping 4096 bytes, for instance, shifts the pattern by 4096 - 26 * 157 = 14
// letters.
std::string patternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Writes the entry in the layout of /proc/self/mountinfo, with one optional field before the lone
// "-". Nothing is escaped, so the entry's texts must hold no spaces or backslashes if the line is
// to parse back to the same entry.
std::string mountInfoLine(const MountInfoEntry& entry) {
  return std::to_string(entry.mountId) + " 1 " + std::to_string(major(entry.deviceNumber)) + ":" +
         std::to_string(minor(entry.deviceNumber)) + " " + entry.root + " " + entry.mountPoint +
         " rw,relatime shared:1 - " + entry.fileSystemType + " " + entry.source + " rw\n";
}

// --- attributes ---

TEST(FileIdentityTest, AttributesOfAFileCarryItsNumberDeviceAndSize) {
  TempDir dir;
  writeFile(dir / "a.txt", "hello");
  const FileIdentityAttributes attributes = fileIdentityAttributes(dir / "a.txt");
  struct stat expected {};
  // The expected values come from a separate `lstat` call, so the test holds on any file system.
  ASSERT_EQ(::lstat((dir / "a.txt").c_str(), &expected), 0);
  EXPECT_EQ(attributes.fileNumber, expected.st_ino);
  EXPECT_EQ(attributes.deviceNumber, expected.st_dev);
  EXPECT_EQ(attributes.size, 5);
  EXPECT_NE(attributes.fileNumber, 0u);
}

TEST(FileIdentityTest, MissingFileThrowsNotFound) {
  TempDir dir;
  // Caught by hand because `EXPECT_THROW` checks the type of an exception and not the error code
  // inside it.
  try {
    fileIdentityAttributes(dir / "missing.txt");
    FAIL() << "expected std::system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// A scan tells a file that is gone from one it may not look at by the error.
TEST(FileIdentityTest, AStatusThatCannotBeReadSaysWhy) {
  TempDir dir;
  const fs::path file = dir.path() / "a.md";
  std::ofstream(file) << "text";
  std::error_code error;
  ASSERT_TRUE(fileStatus(file, &error));
  // Success must leave the error empty, as callers may look at it without first checking the
  // result.
  EXPECT_FALSE(error);
  EXPECT_EQ(fileStatus(dir.path() / "gone.md", &error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // A path that goes on below a plain file fails with ENOTDIR, which has to stay distinct from a
  // missing name.
  EXPECT_EQ(fileStatus(file / "below", &error), std::nullopt);
  EXPECT_EQ(error, std::errc::not_a_directory);
  // The error argument may be left out; the result is then the sole sign of failure.
  EXPECT_EQ(fileStatus(dir.path() / "gone.md"), std::nullopt);
}

// A file system that records no birth times answers statx without STATX_BTIME in its mask; the
// status then has none, and the system's own call is back once the test's ends.
TEST(FileIdentityTest, AStatusCarriesABirthTimeOnlyWhereTheFileSystemRecordsOne) {
  TempDir dir;
  const fs::path file = dir.path() / "a.md";
  std::ofstream(file) << "text";
  const std::optional<FileStatus> recorded = fileStatus(file);
  ASSERT_TRUE(recorded);
  if (!recorded->bornAt) GTEST_SKIP() << "the temporary folder's file system records no birth times";
  std::vector<std::string> asked;
  {
    // Replaces the statx call for as long as this object lives. The inner braces end its life
    // before the last check, which needs the system's own call again.
    StatxCallForTesting withoutBirthTimes(
        [&](int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
          asked.emplace_back(path);
          const int result = ::statx(directory, path, flags, mask, status);
          // Only the mask bit is cleared, while the real call may still have filled in the time.
          // The status must therefore go by the mask and not by whether the time field looks used.
          status->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
          return result;
        });
    const std::optional<FileStatus> unrecorded = fileStatus(file);
    ASSERT_TRUE(unrecorded);
    EXPECT_EQ(unrecorded->bornAt, std::nullopt);
    EXPECT_EQ(unrecorded->modifiedAt, recorded->modifiedAt);
    EXPECT_EQ(unrecorded->size, 4);
  }
  // One entry means one statx call for the whole status, made with the full path, and also that
  // the replacement was really used.
  EXPECT_EQ(asked, std::vector<std::string>{file.string()});
  EXPECT_EQ(fileStatus(file), recorded);
}

TEST(FileIdentityTest, RenameKeepsTheFileNumber) {
  TempDir dir;
  writeFile(dir / "a.txt", "x");
  const auto before = fileIdentityAttributes(dir / "a.txt");
  fs::create_directory(dir / "sub");
  // A rename within one file system moves the name and keeps the inode, which is what lets a file
  // be recognised at its new path.
  fs::rename(dir / "a.txt", dir / "sub" / "b.txt");
  const auto after = fileIdentityAttributes(dir / "sub" / "b.txt");
  EXPECT_EQ(after.fileNumber, before.fileNumber);
  EXPECT_EQ(after.deviceNumber, before.deviceNumber);
}

TEST(FileIdentityTest, SymbolicLinkIsDescribedNotFollowed) {
  TempDir dir;
  writeFile(dir / "target.txt", "x");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  // The link has an inode of its own, so equal numbers would mean that the link had been followed.
  EXPECT_NE(fileIdentityAttributes(dir / "link.txt").fileNumber,
            fileIdentityAttributes(dir / "target.txt").fileNumber);
}

// --- mount table ---

TEST(FileIdentityTest, ParsesMountInfoLinesWithOptionalFieldsAndEscapes) {
  // Three of the six lines must be skipped without harm to the others: one with too few fields,
  // one whose device "x:1" is no number, and one lacking the lone "-". The last line has no line
  // break at its end and still counts.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "28 27 0:25 /sub /mnt/my\\040disk ro,nosuid shared:5 master:2 - tmpfs my\\134src ro,size=4k\n"
      "garbage line\n"
      "29 27 x:1 / /bad rw - tmpfs tmpfs rw\n"
      "30 27 0:26 / /no-separator rw tmpfs tmpfs rw\n"
      "31 27 0:44 / / rw,relatime - overlay overlay rw,lowerdir=/l";
  const std::vector<MountInfoEntry> mounts = parseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0], (MountInfoEntry{27, makedev(254, 0), "/", "/", "ext4", "/dev/vda"}));
  // Escapes are three octal digits: \040 is 32, a space, and \134 is 92, a backslash. The two
  // optional fields before the "-" are passed over.
  EXPECT_EQ(mounts[1], (MountInfoEntry{28, makedev(0, 25), "/sub", "/mnt/my disk", "tmpfs", "my\\src"}));
  EXPECT_EQ(mounts[2], (MountInfoEntry{31, makedev(0, 44), "/", "/", "overlay", "overlay"}));
}

// --- name-based volume UUID ---

TEST(FileIdentityTest, NameBasedVolumeUuidIsFixedForOneMount) {
  const MountInfoEntry overlay{31, makedev(0, 44), "/", "/", "overlay", "overlay"};
  // Pinned: stored stable ids depend on this exact text across restarts and releases.
  EXPECT_EQ(nameBasedVolumeUuid(overlay), "89e27adc-0d25-5867-8eab-3bb88bc7f2ca");
  // The mount id, root and mount point are not part of the name: a bind mount or a remount of the
  // same file system at another place keeps its files' ids.
  const MountInfoEntry elsewhere{99, makedev(0, 44), "/x", "/mnt/other", "overlay", "overlay"};
  // Id, root and mount point all differ here, so a change that let one of them into the name would
  // break this equality.
  EXPECT_EQ(nameBasedVolumeUuid(elsewhere), nameBasedVolumeUuid(overlay));
}

TEST(FileIdentityTest, NameBasedVolumeUuidIsVersionFiveTextAndTellsMountsApart) {
  const MountInfoEntry base{1, makedev(0, 44), "/", "/", "tmpfs", "tmpfs"};
  const std::string uuid = nameBasedVolumeUuid(base);
  ASSERT_EQ(uuid.size(), 36u);
  // UUID text has groups of 8, 4, 4, 4 and 12 digits. Index 14 is the first digit of the third
  // group, the version, and index 19 the first of the fourth, whose top two bits 10 allow just 8,
  // 9, a and b.
  EXPECT_EQ(uuid[14], '5');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_TRUE(std::all_of(uuid.begin(), uuid.end(),
                          [](char c) { return c == '-' || (std::isxdigit(c) && !std::isupper(c)); }));

  MountInfoEntry otherDevice = base;
  otherDevice.deviceNumber = makedev(0, 45);
  MountInfoEntry otherType = base;
  otherType.fileSystemType = "ramfs";
  MountInfoEntry otherSource = base;
  otherSource.source = "none";
  // A field boundary that moves must not give the same name.
  MountInfoEntry shifted = base;
  // Source and type joined without a separator would read "tmpfstmpfs" for both: "tmpfs" + "tmpfs"
  // in the base and "tmpfst" + "mpfs" here.
  shifted.source = "tmpfst";
  shifted.fileSystemType = "mpfs";
  EXPECT_NE(nameBasedVolumeUuid(otherDevice), uuid);
  EXPECT_NE(nameBasedVolumeUuid(otherType), uuid);
  EXPECT_NE(nameBasedVolumeUuid(otherSource), uuid);
  EXPECT_NE(nameBasedVolumeUuid(shifted), uuid);
}

// --- volume UUID lookup ---

class VolumeUuidTest : public testing::Test {
 protected:
  // Points the lookup at a table and a links folder inside the temporary folder and turns off
  // probing of block devices, so the answer can come only from what a test puts there. The table
  // itself is not written here; each test supplies it or leaves it missing on purpose.
  void SetUp() override {
    writeFile(dir_ / "file.txt", "x");
    attributes_ = fileIdentityAttributes(dir_ / "file.txt");
    fs::create_directory(dir_ / "links");
    sources_.mountInfoFile = dir_ / "mountinfo";
    sources_.uuidLinksFolder = dir_ / "links";
    sources_.probeBlockDevices = false;
  }

  // Takes the real file's mount id and device, so the lookup must match this entry. The fallback
  // 4242 applies where the system reports no mount id; the device number then has to find the
  // mount.
  MountInfoEntry fakeMountOfTheFile() const {
    return MountInfoEntry{
        attributes_.mountId.value_or(4242), attributes_.deviceNumber, "/", "/data", "tmpfs", "fake-source"};
  }

  TempDir dir_;
  FileIdentityAttributes attributes_;
  VolumeUuidSources sources_;
};

TEST_F(VolumeUuidTest, FileSystemWithoutUuidGetsTheNameBasedUuidOfItsMount) {
  const MountInfoEntry mount = fakeMountOfTheFile();
  // An unrelated mount comes first, so taking the first line of the table would give the wrong
  // UUID.
  writeFile(sources_.mountInfoFile, "1 0 0:1 / /other rw - proc proc rw\n" + mountInfoLine(mount));
  EXPECT_EQ(volumeUuidString(attributes_, sources_), nameBasedVolumeUuid(mount));
}

TEST_F(VolumeUuidTest, MountIsFoundByDeviceWhenTheKernelGivesNoMountId) {
  MountInfoEntry mount = fakeMountOfTheFile();
  // An id that the attributes do not carry, as theirs is removed below; this leaves the device
  // number as the one link between file and mount.
  mount.mountId = 7;
  writeFile(sources_.mountInfoFile, mountInfoLine(mount));
  FileIdentityAttributes withoutMountId = attributes_;
  withoutMountId.mountId.reset();
  EXPECT_EQ(volumeUuidString(withoutMountId, sources_), nameBasedVolumeUuid(mount));
}

// An overlay on two file systems: its files report the device of their layer under the overlay's
// one mount id, and each layer numbers its files from its own start. A file whose device is its
// mount's has no device of its own.
TEST_F(VolumeUuidTest, AFileOfALayerUnderAnOverlayHasTheLayersDeviceBesideTheMountsUuid) {
  MountInfoEntry overlay = fakeMountOfTheFile();
  overlay.mountId = 77;
  overlay.deviceNumber = makedev(0, 50);
  overlay.fileSystemType = "overlay";
  writeFile(sources_.mountInfoFile, mountInfoLine(overlay));
  // All three share file number 8 and mount id 77, so nothing but the device tells them apart. The
  // mount has device 0:50; 0:49 and 0:48 differ from it and are reported, while the folder's 0:50
  // is not.
  FileIdentityAttributes lower{8, makedev(0, 49), 77, 1};
  FileIdentityAttributes upper{8, makedev(0, 48), 77, 1};
  FileIdentityAttributes folder{8, makedev(0, 50), 77, 1};
  const std::string uuid = nameBasedVolumeUuid(overlay);
  EXPECT_EQ(fileVolume(lower, sources_), (FileVolume{uuid, makedev(0, 49)}));
  EXPECT_EQ(fileVolume(upper, sources_), (FileVolume{uuid, makedev(0, 48)}));
  EXPECT_EQ(fileVolume(folder, sources_), (FileVolume{uuid, std::nullopt}));
  EXPECT_EQ(volumeUuidString(lower, sources_), uuid);
}

TEST_F(VolumeUuidTest, NoMountForTheFileThrows) {
  MountInfoEntry unrelated = fakeMountOfTheFile();
  // Both keys must miss: with the device left as it was, the search by device could still find
  // this mount.
  unrelated.mountId = attributes_.mountId.value_or(0) + 1000;
  unrelated.deviceNumber = makedev(0, 9999);
  writeFile(sources_.mountInfoFile, mountInfoLine(unrelated));
  try {
    volumeUuidString(attributes_, sources_);
    FAIL() << "expected std::system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_device);
  }
}

// What the file's mount table line names decides; the rest of the line does not.
TEST_F(VolumeUuidTest, FileNumbersAreKeptOrNotAsTheMountsFileSystemDoes) {
  // "fusectl" begins with "fuse" yet keeps its numbers, so a plain prefix test would be wrong,
  // while types such as "fuse.sshfs" must be caught by their "fuse." start.
  const struct {
    const char* type;
    bool kept;
  } cases[] = {
      {"ext4", true},  {"xfs", true},   {"btrfs", true},    {"tmpfs", true},       {"overlay", true},
      {"nfs4", true},  {"fuse", false}, {"fuseblk", false}, {"fuse.sshfs", false}, {"fuse.unionfs", false},
      {"cifs", false}, {"smb3", false}, {"fusectl", true},
  };
  for (const auto& testCase : cases) {
    MountInfoEntry mount = fakeMountOfTheFile();
    mount.fileSystemType = testCase.type;
    // The mount id and device stay the same in each round and only the type changes, so an answer
    // remembered per mount would fail from the first change of result.
    writeFile(sources_.mountInfoFile, mountInfoLine(mount));
    EXPECT_EQ(fileSystemKeepsFileNumbers(testCase.type), testCase.kept) << testCase.type;
    EXPECT_EQ(fileNumbersKept(dir_ / "file.txt", sources_), testCase.kept) << testCase.type;
  }
  // Nothing to say of what is not there, nor of a file no mount holds.
  EXPECT_EQ(fileNumbersKept(dir_ / "missing.txt", sources_), std::nullopt);
  MountInfoEntry unrelated = fakeMountOfTheFile();
  unrelated.mountId = attributes_.mountId.value_or(0) + 1000;
  unrelated.deviceNumber = makedev(0, 9999);
  writeFile(sources_.mountInfoFile, mountInfoLine(unrelated));
  // The same kind of table makes `volumeUuidString` throw; here an unknown mount is an ordinary
  // answer.
  EXPECT_EQ(fileNumbersKept(dir_ / "file.txt", sources_), std::nullopt);
}

TEST_F(VolumeUuidTest, UnreadableMountTableThrows) {
  sources_.mountInfoFile = dir_ / "missing-mountinfo";
  EXPECT_THROW(volumeUuidString(attributes_, sources_), std::system_error);
}

// Some block device node to point a link at; containers often have none.
std::optional<fs::path> anyBlockDevice() {
  std::error_code error;
  // With the error argument, a /dev that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/dev", error)) {
    struct stat status {};
    // `stat` follows links, so a link in /dev to a block device counts. Major number 0 is left out
    // because Linux uses it for file systems without a real device, such as the 0:44 entries
    // above.
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode) && major(status.st_rdev) != 0)
      return entry.path();
  }
  return std::nullopt;
}

TEST_F(VolumeUuidTest, UuidLinkToTheMountsBlockDeviceNamesTheVolume) {
  const std::optional<fs::path> blockDevice = anyBlockDevice();
  if (!blockDevice) GTEST_SKIP() << "no block device node in /dev";
  struct stat status {};
  ASSERT_EQ(::stat(blockDevice->c_str(), &status), 0);

  MountInfoEntry mount = fakeMountOfTheFile();
  // `st_rdev` is the device that the node stands for, while `st_dev` would be the file system on
  // which the node itself lies.
  mount.deviceNumber = status.st_rdev;
  // The source path leads nowhere, so the volume has to be found by comparing device numbers with
  // the targets of the links.
  mount.source = "/nonexistent/device";
  writeFile(sources_.mountInfoFile, mountInfoLine(mount));
  fs::create_symlink(*blockDevice, dir_ / "links" / "B7A1-0C3D");
  // A link to something other than a block device must be passed over, whichever link the folder
  // listing gives first.
  fs::create_symlink(dir_ / "file.txt", dir_ / "links" / "0000-not-a-device");
  FileIdentityAttributes onThatDevice = attributes_;
  // The file must report the mount's device as well, just as a file on that disk would.
  onThatDevice.deviceNumber = status.st_rdev;
  // The link's name is taken as the UUID without change. It need not have the 36-character form,
  // as the short ids of FAT volumes show.
  EXPECT_EQ(volumeUuidString(onThatDevice, sources_), "B7A1-0C3D");
}

TEST_F(VolumeUuidTest, AnswerIsKeptPerMountAndAskedAgainForANewMount) {
  const std::optional<fs::path> blockDevice = anyBlockDevice();
  if (!blockDevice) GTEST_SKIP() << "no block device node in /dev";
  struct stat status {};
  ASSERT_EQ(::stat(blockDevice->c_str(), &status), 0);
  MountInfoEntry mount = fakeMountOfTheFile();
  mount.deviceNumber = status.st_rdev;
  mount.source = "/nonexistent/device";
  FileIdentityAttributes onThatDevice = attributes_;
  onThatDevice.deviceNumber = status.st_rdev;
  writeFile(sources_.mountInfoFile, mountInfoLine(mount));
  const std::string before = volumeUuidString(onThatDevice, sources_);
  // With no link in place yet, the lookup falls back to the name-based UUID, and this fallback is
  // the answer that is kept.
  EXPECT_EQ(before, nameBasedVolumeUuid(mount));

  // The same mount keeps its answer; a new mount of the device is looked up afresh.
  fs::create_symlink(*blockDevice, dir_ / "links" / "C0DE-0001");
  // The new link would change a fresh lookup, so an equal result shows that the earlier answer was
  // reused. File ids built on it thus stay the same while the volume remains mounted.
  EXPECT_EQ(volumeUuidString(onThatDevice, sources_), before);
  mount.mountId += 1;
  // The id must change in the attributes and in the table alike, or the lookup would no longer
  // find the mount by its id.
  onThatDevice.mountId = mount.mountId;
  writeFile(sources_.mountInfoFile, mountInfoLine(mount));
  EXPECT_EQ(volumeUuidString(onThatDevice, sources_), "C0DE-0001");
}

TEST(FileIdentityTest, RealVolumeUuidIsNonBlankAndAgreesAcrossCallsAndFiles) {
  TempDir dir;
  writeFile(dir / "a.txt", "a");
  writeFile(dir / "b.txt", "b");
  // Called without sources, so this goes through the machine's own mount table and devices. Hence
  // it checks what must hold on any machine and no particular text.
  const std::string first = volumeUuidString(fileIdentityAttributes(dir / "a.txt"));
  const std::string second = volumeUuidString(fileIdentityAttributes(dir / "a.txt"));
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first.find_first_not_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(first, second);
  EXPECT_EQ(volumeUuidString(fileIdentityAttributes(dir / "b.txt")), first);
}

TEST(FileIdentityTest, DifferentMountsGetDifferentVolumeUuids) {
  TempDir dir;
  writeFile(dir / "a.txt", "a");
  const auto here = fileIdentityAttributes(dir / "a.txt");
  // /proc is its own file system wherever tests run.
  const auto proc = fileIdentityAttributes("/proc/self/mountinfo");
  if (proc.deviceNumber == here.deviceNumber) GTEST_SKIP() << "temporary folder shares /proc's device";
  EXPECT_NE(volumeUuidString(proc), volumeUuidString(here));
}

// --- reading a prefix ---

TEST(FileIdentityTest, ReadsUpToTheLimitFromTheStart) {
  TempDir dir;
  const std::string bytes = patternBytes(200000);
  writeFile(dir / "big", bytes);
  // The file has 200000 bytes, so the first limit cuts it, while the second lies beyond its end
  // and must give the whole file without an error.
  EXPECT_EQ(readFilePrefix(dir / "big", 131072), bytes.substr(0, 131072));
  EXPECT_EQ(readFilePrefix(dir / "big", 300000), bytes);
}

TEST(FileIdentityTest, ShortReadsAreContinuedUntilTheLimit) {
  TempDir dir;
  const std::string bytes = patternBytes(200000);
  writeFile(dir / "big", bytes);
  // One round of these sizes gives at most 1 + 7 + 4096 + 999 + 65536 = 70639 bytes, short of the
  // 131072 wanted, so the list has to be used again from its start.
  std::vector<std::size_t> chunkSizes = {1, 7, 4096, 999, 65536};
  std::size_t call = 0;
  int calls = 0;
  const FileReadFunction shortReader = [&](int fd, void* buffer, std::size_t count) {
    ++calls;
    // Never more than asked for, since the buffer is only as large as the caller says.
    const std::size_t chunk = std::min(count, chunkSizes[call++ % chunkSizes.size()]);
    return ::read(fd, buffer, chunk);
  };
  EXPECT_EQ(readFilePrefix(dir / "big", 131072, shortReader), bytes.substr(0, 131072));
  EXPECT_GT(calls, 2);
}

TEST(FileIdentityTest, InterruptedReadIsRetried) {
  TempDir dir;
  writeFile(dir / "f", "hello world");
  int interruptions = 0;
  const FileReadFunction interruptedOnce = [&](int fd, void* buffer, std::size_t count) -> ssize_t {
    // The first call fails with EINTR before any byte is read. The retries then bring the 11 bytes
    // in pieces of at most three, so the retry and the continuing after short reads are tested
    // together.
    if (interruptions++ == 0) {
      errno = EINTR;
      return -1;
    }
    return ::read(fd, buffer, std::min<std::size_t>(count, 3));
  };
  EXPECT_EQ(readFilePrefix(dir / "f", 131072, interruptedOnce), "hello world");
}

TEST(FileIdentityTest, ReadErrorGivesNothingEvenAfterSomeBytes) {
  TempDir dir;
  writeFile(dir / "f", patternBytes(10000));
  int calls = 0;
  const FileReadFunction failsSecond = [&](int fd, void* buffer, std::size_t count) -> ssize_t {
    // The first call hands over 100 bytes and the second fails. A partial prefix must not be
    // returned, because the caller could not tell it from that of a shorter file.
    if (calls++ == 1) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buffer, std::min<std::size_t>(count, 100));
  };
  EXPECT_EQ(readFilePrefix(dir / "f", 131072, failsSecond), std::nullopt);
}

TEST(FileIdentityTest, ReaderClaimingMoreThanAskedGivesNothing) {
  TempDir dir;
  writeFile(dir / "f", "abc");
  // A count above the one asked for cannot be true of a buffer of that size. Using it as a length
  // would reach past the bytes actually read.
  const FileReadFunction overclaims = [](int, void*, std::size_t count) {
    return static_cast<ssize_t>(count + 1);
  };
  EXPECT_EQ(readFilePrefix(dir / "f", 16, overclaims), std::nullopt);
}

TEST(FileIdentityTest, EmptyMissingAndFolderPrefixes) {
  TempDir dir;
  writeFile(dir / "empty", "");
  // An empty file gives a present but empty result, distinct from the `nullopt` of a failure. A
  // folder belongs with the failures: on Linux it can be opened for reading, but reading it gives
  // EISDIR.
  EXPECT_EQ(readFilePrefix(dir / "empty", 131072), std::string());
  EXPECT_EQ(readFilePrefix(dir / "missing", 131072), std::nullopt);
  EXPECT_EQ(readFilePrefix(dir.path(), 131072), std::nullopt);
}

TEST(FileIdentityTest, FifoDoesNotBlockTheReader) {
  TempDir dir;
  // Opening a FIFO for reading normally waits until a writer opens it, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // With no writer a non-blocking FIFO reads as empty instead of waiting for one.
  EXPECT_EQ(readFilePrefix(dir / "pipe", 131072), std::string());
}

TEST(FileIdentityTest, FileSizeFollowsLinksAndIsNothingWhenMissing) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(fileSize(dir / "f"), 5);
  // The size is that of the link's target, unlike `fileIdentityAttributes`, which describes the
  // link itself.
  EXPECT_EQ(fileSize(dir / "link"), 5);
  EXPECT_EQ(fileSize(dir / "missing"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
