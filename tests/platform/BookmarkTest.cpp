#include "platform/Bookmark.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileIdentity.h"
#include "support/StatxStandIn.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using testing_support::TempDir;

Bookmark::Data bytesOf(const nlohmann::json& json) {
  const std::string text = json.dump();
  return Bookmark::Data(text.begin(), text.end());
}

nlohmann::json jsonOf(const Bookmark::Data& data) { return nlohmann::json::parse(data.begin(), data.end()); }

// The code of the BookmarkError the call throws, or -1 when it throws none or another error.
std::int64_t errorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const BookmarkError& error) {
    EXPECT_STRNE(error.what(), "");
    return error.code;
  } catch (...) {
    return -1;
  }
  return -1;
}

class BookmarkTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "Vault"); }
  TempDir dir;
};

TEST_F(BookmarkTest, DataIsVersionedJsonOfThePathAndTheEntrysIdentity) {
  const fs::path vault = dir / "Vault";
  const nlohmann::json json = jsonOf(Bookmark::create(vault.string() + "/./"));

  struct stat info {};
  ASSERT_EQ(::lstat(vault.c_str(), &info), 0);
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.at("path"), vault.string());
  EXPECT_EQ(json.at("fileNumber").get<std::uint64_t>(), info.st_ino);
  EXPECT_EQ(json.at("volumeUUID"), volumeUuidString(fileIdentityAttributes(vault)));
  // Where the file system keeps birth times, the folder's is recorded, to the nanosecond.
  const std::optional<std::int64_t> born = fileIdentityAttributes(vault).bornAtNanoseconds;
  ASSERT_TRUE(born) << "the temporary folder's file system keeps birth times";
  EXPECT_EQ(json.at("bornAt").get<std::int64_t>(), *born);
  EXPECT_EQ(json.size(), 5u);
}

// A link is described as itself, and the folder it leads to beside it: that folder is the one
// chosen, whatever link stands at the path later.
TEST_F(BookmarkTest, ALinkToAFolderRecordsTheFolderItLeadsToBesideItself) {
  fs::create_directory_symlink(dir / "Vault", dir / "notes");
  std::ofstream(dir / "note.md") << "x";
  fs::create_symlink(dir / "note.md", dir / "note-link.md");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");

  const Bookmark::Data data = Bookmark::create(dir / "notes");
  const nlohmann::json json = jsonOf(data);
  EXPECT_EQ(json.at("fileNumber").get<std::uint64_t>(), fileIdentityAttributes(dir / "notes").fileNumber);
  EXPECT_EQ(json.at("linkTarget").at("fileNumber").get<std::uint64_t>(),
            fileIdentityAttributes(dir / "Vault").fileNumber);
  EXPECT_EQ(Bookmark::recorded(data),
            (Bookmark::Recorded{*Bookmark::identityOf(dir / "notes"), Bookmark::identityOf(dir / "Vault")}));
  EXPECT_EQ(Bookmark::recordedOf(dir / "notes"), Bookmark::recorded(data));
  EXPECT_EQ(Bookmark::resolve(data), (Bookmark::Resolution{dir / "notes", false}));
  // Only a link to a folder leads to one.
  for (const char* name : {"note-link.md", "dangling", "Vault"}) {
    EXPECT_FALSE(jsonOf(Bookmark::create(dir / name)).contains("linkTarget")) << name;
    EXPECT_EQ(Bookmark::recordedOf(dir / name)->linkTarget, std::nullopt) << name;
  }
}

// A bookmark made before birth times and link targets were recorded still resolves and records
// what it did; its identity agrees with the entry's by number alone.
TEST_F(BookmarkTest, ABookmarkWithoutBirthTimeOrLinkTargetStillResolves) {
  nlohmann::json json = jsonOf(Bookmark::create(dir / "Vault"));
  json.erase("bornAt");
  const Bookmark::Data older = bytesOf(json);
  EXPECT_EQ(Bookmark::resolve(older), (Bookmark::Resolution{dir / "Vault", false}));
  const std::optional<Bookmark::Recorded> recorded = Bookmark::recorded(older);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->entry.bornAtNanoseconds, std::nullopt);
  EXPECT_EQ(recorded->linkTarget, std::nullopt);
  EXPECT_EQ(Bookmark::agreement(recorded->entry, *Bookmark::identityOf(dir / "Vault")),
            Bookmark::Agreement::numberOnly);
  fs::rename(dir / "Vault", dir / "Renamed");
  EXPECT_EQ(Bookmark::resolve(older), (Bookmark::Resolution{dir / "Renamed", true}));
}

TEST(BookmarkAgreementTest, BirthTimesDecideWhereBothSidesHaveOne) {
  using Identity = Bookmark::Identity;
  struct Case {
    const char* name;
    Identity found;
    Bookmark::Agreement agreement;
  };
  const Identity recorded{"volume", 12, 1000};
  const std::vector<Case> cases = {
      {"the same folder", {"volume", 12, 1000}, Bookmark::Agreement::same},
      {"a folder made again on the number", {"volume", 12, 2000}, Bookmark::Agreement::different},
      {"no birth time found", {"volume", 12, std::nullopt}, Bookmark::Agreement::numberOnly},
      {"another number", {"volume", 13, 1000}, Bookmark::Agreement::different},
      {"another volume", {"other", 12, 1000}, Bookmark::Agreement::different},
  };
  for (const Case& c : cases) EXPECT_EQ(Bookmark::agreement(recorded, c.found), c.agreement) << c.name;
  EXPECT_EQ(Bookmark::agreement({"volume", 12, std::nullopt}, recorded), Bookmark::Agreement::numberOnly);
}

// `rm -rf Vault; mkdir Vault` handed the old number (the stand-in at the statx call, as ext4 does):
// the folder made again is not the one the bookmark names, nor is a folder beside it that has the
// number and another birth time.
TEST_F(BookmarkTest, AFolderMadeAgainOnTheOldNumberIsNotTheBookmarkedOne) {
  const Bookmark::Data data = Bookmark::create(dir / "Vault");
  const std::uint64_t number = fileIdentityAttributes(dir / "Vault").fileNumber;
  testing_support::StatxStandIn statx;
  fs::remove_all(dir / "Vault");
  fs::create_directories(dir / "Vault");
  fs::create_directories(dir / "Beside");
  statx.giveNumber(dir / "Vault", number);
  statx.giveNumber(dir / "Beside", number);
  EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(data); }), Bookmark::kUnresolvableCode);
  EXPECT_EQ(Bookmark::agreement(*Bookmark::recordedIdentity(data), *Bookmark::identityOf(dir / "Vault")),
            Bookmark::Agreement::different);
  // Where no birth time is kept, the number is all there is to go by.
  statx.keepNoBirthTimes();
  EXPECT_EQ(Bookmark::resolve(data), (Bookmark::Resolution{dir / "Vault", false}));
}

TEST_F(BookmarkTest, ResolvesToThePathThatStillHoldsTheEntry) {
  std::ofstream(dir / "note.md") << "x";
  for (const fs::path& path : {dir / "Vault", dir / "note.md"}) {
    EXPECT_EQ(Bookmark::resolve(Bookmark::create(path)), (Bookmark::Resolution{path, false})) << path;
  }
}

TEST_F(BookmarkTest, AnEntryRenamedInItsFolderIsFoundAndMarkedStale) {
  const Bookmark::Data data = Bookmark::create(dir / "Vault");
  fs::create_directories(dir / "Other");
  fs::rename(dir / "Vault", dir / "Renamed");
  EXPECT_EQ(Bookmark::resolve(data), (Bookmark::Resolution{dir / "Renamed", true}));

  // The old name now holding another folder does not hide the renamed one.
  fs::create_directories(dir / "Vault");
  EXPECT_EQ(Bookmark::resolve(data), (Bookmark::Resolution{dir / "Renamed", true}));
}

TEST_F(BookmarkTest, AnEntryThatIsGoneOrMovedAwayDoesNotResolve) {
  const Bookmark::Data data = Bookmark::create(dir / "Vault");
  fs::create_directories(dir / "Elsewhere");
  fs::rename(dir / "Vault", dir / "Elsewhere/Vault");
  EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(data); }), Bookmark::kUnresolvableCode);

  fs::remove_all(dir / "Elsewhere");
  EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(data); }), Bookmark::kUnresolvableCode);

  // Nor does one whose whole folder is gone.
  fs::create_directories(dir / "Parent/Inner");
  const Bookmark::Data inner = Bookmark::create(dir / "Parent/Inner");
  fs::remove_all(dir / "Parent");
  EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(inner); }), Bookmark::kUnresolvableCode);
}

TEST_F(BookmarkTest, TheVolumeIsPartOfTheIdentity) {
  // The same path and number on another volume is another file.
  nlohmann::json json = jsonOf(Bookmark::create(dir / "Vault"));
  json["volumeUUID"] = "00000000-0000-5000-8000-000000000000";
  EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(bytesOf(json)); }), Bookmark::kUnresolvableCode);
}

TEST_F(BookmarkTest, DataThatIsNoBookmarkOfThisVersionIsRefused) {
  const nlohmann::json good = jsonOf(Bookmark::create(dir / "Vault"));
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json json = good;
    json[key] = value;
    return bytesOf(json);
  };
  auto without = [&](const char* key) {
    nlohmann::json json = good;
    json.erase(key);
    return bytesOf(json);
  };
  const std::string notJson = "{\"version\": 1,";
  struct Row {
    const char* name;
    Bookmark::Data data;
  };
  const std::vector<Row> rows = {
      {"empty", {}},
      {"not JSON", Bookmark::Data(notJson.begin(), notJson.end())},
      {"an array", bytesOf(nlohmann::json::array({good}))},
      {"a later version", with("version", 2)},
      {"version as text", with("version", "1")},
      {"no path", without("path")},
      {"a relative path", with("path", "Vault")},
      {"no volume", without("volumeUUID")},
      {"an empty volume", with("volumeUUID", "")},
      {"a negative file number", with("fileNumber", -5)},
      {"file number zero", with("fileNumber", 0)},
      {"file number as text", with("fileNumber", "12")},
      {"a birth time as text", with("bornAt", "12")},
      {"a link target that is no object", with("linkTarget", 12)},
      {"a link target without a number", with("linkTarget", nlohmann::json{{"volumeUUID", "v"}})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errorCodeOf([&] { Bookmark::resolve(row.data); }), Bookmark::kMalformedDataCode) << row.name;
    EXPECT_EQ(Bookmark::recordedIdentity(row.data), std::nullopt) << row.name;
  }
}

// The identity a bookmark records is the one its entry has: a folder renamed keeps it, another
// folder made at its path has another, and nothing has none.
TEST_F(BookmarkTest, TheRecordedIdentityIsTheEntrysAndFollowsItNotItsPath) {
  const fs::path vault = dir / "Vault";
  const std::optional<Bookmark::Identity> recorded = Bookmark::recordedIdentity(Bookmark::create(vault));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->volumeUuid, volumeUuidString(fileIdentityAttributes(vault)));
  EXPECT_EQ(Bookmark::identityOf(vault), recorded);
  fs::rename(vault, dir / "Renamed");
  EXPECT_EQ(Bookmark::identityOf(dir / "Renamed"), recorded);
  EXPECT_EQ(Bookmark::identityOf(vault), std::nullopt);
  fs::create_directories(vault);
  ASSERT_TRUE(Bookmark::identityOf(vault));
  EXPECT_NE(Bookmark::identityOf(vault), recorded);
}

TEST_F(BookmarkTest, CreationNeedsAnAbsolutePathInUtf8ToAnEntryThatExists) {
  const fs::path notUtf8 = dir / "caf\xE9";
  fs::create_directories(notUtf8);
  for (const fs::path& path : {fs::path("Vault"), fs::path(), dir / "missing", notUtf8}) {
    EXPECT_EQ(errorCodeOf([&] { Bookmark::create(path); }), Bookmark::kCreationFailedCode) << path;
  }
}

TEST_F(BookmarkTest, OnlyResolvedPathsCountAccessesAndEveryStopEndsOne) {
  const fs::path vault = dir / "Vault";
  EXPECT_FALSE(Bookmark::startAccessing(vault));
  EXPECT_EQ(Bookmark::accessCount(vault), 0);

  Bookmark::resolve(Bookmark::create(vault));
  EXPECT_TRUE(Bookmark::startAccessing(vault));
  EXPECT_TRUE(Bookmark::startAccessing(vault.string() + "/"));  // one place, spelled differently
  EXPECT_EQ(Bookmark::accessCount(vault), 2);
  EXPECT_FALSE(Bookmark::startAccessing(dir.path()));  // the parent was not resolved

  Bookmark::stopAccessing(vault);
  EXPECT_EQ(Bookmark::accessCount(vault), 1);
  Bookmark::stopAccessing(vault);
  Bookmark::stopAccessing(vault);  // one stop too many ends nothing further
  EXPECT_EQ(Bookmark::accessCount(vault), 0);
  EXPECT_TRUE(Bookmark::startAccessing(vault));
  EXPECT_EQ(Bookmark::accessCount(vault), 1);
  Bookmark::stopAccessing(vault);
}

TEST_F(BookmarkTest, AStalePathIsScopedUnderItsNewName) {
  const Bookmark::Data data = Bookmark::create(dir / "Vault");
  fs::rename(dir / "Vault", dir / "Renamed");
  Bookmark::resolve(data);
  EXPECT_TRUE(Bookmark::startAccessing(dir / "Renamed"));
  EXPECT_FALSE(Bookmark::startAccessing(dir / "Vault"));
  Bookmark::stopAccessing(dir / "Renamed");
  EXPECT_EQ(Bookmark::accessCount(dir / "Renamed"), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
