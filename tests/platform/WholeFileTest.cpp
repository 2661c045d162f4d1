// Whole files: a write leaves the old bytes or the new ones, never a part, and a failed
// write leaves no temporary file behind.
#include "platform/WholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(WholeFile, WritesAndReplacesTheWholeFileReadableOnlyByItsOwner) {
  testing_support::TempDir dir;
  const fs::path target = dir / "manifest.json";
  writeFileAtomically(target, std::string("first\0bytes", 11));
  EXPECT_EQ(readWholeFile(target), std::string("first\0bytes", 11));
  writeFileAtomically(target, "second");
  EXPECT_EQ(readWholeFile(target), "second");
  writeFileAtomically(target, "");
  EXPECT_EQ(readWholeFile(target), "");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing_support::sortedEntryNames(dir.path()), std::vector<std::string>{"manifest.json"});
}

TEST(WholeFile, AFailedWriteThrowsAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  // The name is taken by a folder: the rename fails after the bytes were written.
  fs::create_directory(dir / "user-defaults.json");
  EXPECT_THROW(writeFileAtomically(dir / "user-defaults.json", "{}"), std::system_error);
  EXPECT_EQ(testing_support::sortedEntryNames(dir.path()), std::vector<std::string>{"user-defaults.json"});
  EXPECT_TRUE(fs::is_directory(dir / "user-defaults.json"));
  // No folder to write into.
  EXPECT_THROW(writeFileAtomically(dir / "missing" / "keychain.json", "{}"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WholeFile, ReadsEveryByteOrSaysWhyNot) {
  testing_support::TempDir dir;
  const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'x');
  writeFileAtomically(dir / "big", bytes, 0644);
  EXPECT_EQ(readWholeFile(dir / "big"), bytes);
  EXPECT_EQ(readWholeFileIfPresent(dir / "big"), bytes);

  const auto errorOf = [](const fs::path& path) {
    try {
      readWholeFile(path);
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  EXPECT_EQ(errorOf(dir / "missing"), ENOENT);
  EXPECT_EQ(errorOf(dir.path()), EISDIR);
  EXPECT_EQ(readWholeFileIfPresent(dir / "missing"), std::nullopt);
}

// A copy says why it failed with the failing call's own error: a full disk as ENOSPC, never as the
// "Input/output error" a stream's copy would give.
TEST(WholeFile, ACopyTellsAFullDiskAsAFullDisk) {
  testing_support::TempDir dir;
  const std::string bytes(300000, 'c');
  writeFileAtomically(dir / "from", bytes);
  copyWholeFile(dir / "from", dir / "to");
  EXPECT_EQ(readWholeFile(dir / "to"), bytes);
  EXPECT_EQ(fs::status(dir / "to").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto errorOf = [&](const fs::path& from, const fs::path& to) {
    try {
      copyWholeFile(from, to);
    } catch (const std::system_error& error) {
      return error.code();
    }
    return std::error_code();
  };
  // /dev/full refuses every write as a full disk does.
  const std::error_code full = errorOf(dir / "from", "/dev/full");
  EXPECT_EQ(full.value(), ENOSPC);
  EXPECT_TRUE(isDiskFull(full));
  EXPECT_EQ(errorOf(dir / "missing", dir / "to2").value(), ENOENT);
  for (const int code : {ENOSPC, EDQUOT}) EXPECT_TRUE(isDiskFull({code, std::generic_category()})) << code;
  for (const int code : {EIO, EACCES, 0}) EXPECT_FALSE(isDiskFull({code, std::generic_category()})) << code;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
