// The Mail accounts offered when a Mail source is added: the text rules, and discovery over fixture
// files below a temporary home folder: version folders, Mail's preferences (XML), the accounts map
// (binary) and a real SQLite accounts database the test writes and discovery opens read-only.
#include "sources/mail/MailAccountDiscovery.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/WholeFile.h"
#include "support/PropertyListFixtures.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using D = MailAccountDiscovery;
using testing_support::binaryPropertyList;
using testing_support::writeFile;
using testing_support::xmlPropertyList;
using Candidates = std::vector<MailAccountCandidate>;

// Account GUIDs for folders, preferences and database rows. kG2 is in lower case on purpose, since
// both cases must be accepted. kUUIDName stands in the place of a user name, where text of this
// form must not be shown as an account's name.
const std::string kG1 = "11111111-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
const std::string kG2 = "22222222-aaaa-4bbb-8ccc-dddddddddddd";
const std::string kG3 = "33333333-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
const std::string kG5 = "55555555-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
const std::string kUUIDName = "99999999-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

TEST(MailAccountTexts, VersionNumbersAndTheirOrder) {
  EXPECT_EQ(D::mailVersionNumber("V10"), 10);
  // One sign is allowed after the "V", so "V+7" is 7, while the second sign in "V+-1", a space,
  // trailing letters or a value too large for the number give nothing.
  EXPECT_EQ(D::mailVersionNumber("V+7"), 7);
  EXPECT_EQ(D::mailVersionNumber("V-2"), -2);
  for (const char* none : {"", "V", "Vx", "V10a", "V 1", "V+-1", "V99999999999999999999"}) {
    EXPECT_EQ(D::mailVersionNumber(none), std::nullopt) << none;
  }
  // Plain string order puts V10 first, yet it is the newer version.
  EXPECT_TRUE(D::plainStringLess("V10", "V9"));
  EXPECT_TRUE(D::isMailVersionNewer("V10", "V9"));
  EXPECT_FALSE(D::isMailVersionNewer("V9", "V10"));
  std::vector<std::string> versions = {"Vb", "V9", "Va", "V10", "V2"};
  std::stable_sort(versions.begin(), versions.end(), D::isMailVersionNewer);
  // Numbered versions come first, from 10 down to 2; names without a number follow in descending
  // string order, so Vb stands before Va.
  EXPECT_EQ(versions, (std::vector<std::string>{"V10", "V9", "V2", "Vb", "Va"}));
  // A sort's comparison must never call an element newer than itself, or the std::stable_sort
  // above would have undefined behaviour.
  EXPECT_FALSE(D::isMailVersionNewer("Va", "Va"));
  // A composed and a decomposed "é" are one text in plain string order.
  EXPECT_FALSE(D::plainStringLess("V\xC3\xA9", "Ve\xCC\x81"));
  EXPECT_FALSE(D::plainStringLess("Ve\xCC\x81", "V\xC3\xA9"));
}

TEST(MailAccountTexts, GUIDsKeysAddressesAndNames) {
  EXPECT_TRUE(D::isMailAccountGUID(kG1));
  EXPECT_TRUE(D::isMailAccountGUID(kG2));
  EXPECT_TRUE(D::isMailAccountGUID(" " + kG2 + "\n"));
  // The first of these has the right length and the right number of hyphens, 36 and 4, but in the
  // wrong places. Then come a letter that is not hexadecimal, a text one character short, and a
  // GUID behind a folder prefix.
  for (const std::string& no :
       {std::string("11111111AAAA-4BBB-8CCC-DDDDDDDDDDDD-"),
        std::string("1111111G-AAAA-4BBB-8CCC-DDDDDDDDDDDD"), kG1.substr(1), std::string("IMAP-") + kG1}) {
    EXPECT_FALSE(D::isMailAccountGUID(no)) << no;
  }

  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> keys = {
      {" imap://IMAP-John%40x.com/ ", "john@x.com"},
      {"IMAP://a%40b.com", "a@b.com"},
      {"pop://POP-Pop@x.com/", "pop@x.com"},
      {"imap-lower@x.com", "imap-lower@x.com"},  // only the exact "IMAP-" is dropped
      {"IMAP-100%", "100%"},                     // a failed decoding keeps the text
      {"IMAP-%FFx", "%ffx"},                     // so does one that is not UTF-8
      {"IMAP-" + kG1, std::nullopt},
      {"imap:///", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xC3\x89MILE@X.COM", "\xC3\xA9mile@x.com"},
  };
  for (const auto& [text, key] : keys) {
    EXPECT_EQ(D::normalizedMailAccountPathKey(text), key) << text.value_or("<none>");
  }

  const std::vector<std::pair<std::string, std::optional<std::string>>> emails = {
      {"imap://a%40b.com/", "a@b.com"}, {"IMAP://a%40b.com/", "IMAP://a@b.com"}, {"pop://x%ZZ/", "x%ZZ"},
      {"Pop://p", "Pop://p"},           {"https://a%40b.com", std::nullopt},     {"local://G", std::nullopt},
  };
  for (const auto& [url, email] : emails) EXPECT_EQ(D::decodeEmail(url), email) << url;

  // A folder name serves as a display name only when something readable is left after its prefix;
  // a GUID or blank remainder gives nothing, so that the caller can fall back further.
  EXPECT_EQ(D::sanitizedMailAccountFallbackName("IMAP-john@x.com"), "john@x.com");
  EXPECT_EQ(D::sanitizedMailAccountFallbackName(" POP- p@x.com "), "p@x.com");
  EXPECT_EQ(D::sanitizedMailAccountFallbackName("IMAP-" + kG1), std::nullopt);
  EXPECT_EQ(D::sanitizedMailAccountFallbackName(kG1), std::nullopt);
  EXPECT_EQ(D::sanitizedMailAccountFallbackName("IMAP- "), std::nullopt);
  EXPECT_EQ(D::normalizeMailAccountLabel(std::optional<std::string>(" Work ")), "Work");
  EXPECT_EQ(D::normalizeMailAccountLabel(kG2), std::nullopt);
  EXPECT_EQ(D::normalizeMailAccountLabel(std::nullopt), std::nullopt);
}

// Rows of the system accounts database: identifier, user name, description and the parent's Z_PK.
struct AccountRow {
  std::optional<std::string> identifier;
  std::optional<std::string> username;
  std::optional<std::string> description;
  // Z_PK is not inserted but assigned by SQLite, counting from 1 in a new table, so a parent of 2
  // means the second row of the list passed to accountsDatabase().
  std::optional<std::int64_t> parent;
};

// Fixture that lays out a home folder piece by piece: account folders, Mail's ordering, a map for
// each version and the accounts database. Each helper writes one source, and a test leaves out
// those it wants missing. discover() then reads whatever is there, so it has to come after the
// helpers.
class MailAccountDiscoveryTest : public ::testing::Test {
 protected:
  fs::path mail() const { return home.path() / "Library" / "Mail"; }
  void folder(const std::string& relative) { fs::create_directories(mail() / relative); }
  // The ordering is spliced into the array as raw XML, so the caller supplies whole <string>
  // elements.
  void preferences(const std::string& ordering) {
    writeFile(home.path() / "Library/Containers/com.apple.mail/Data/Library/Preferences/com.apple.mail.plist",
              xmlPropertyList("<dict><key>AccountOrdering</key><array>" + ordering + "</array></dict>"));
  }
  // Entries are the output of mapEntry(), joined if there are several. The map belongs to one
  // version folder, which lets a test give two versions contradicting maps.
  void accountsMap(const std::string& version, const std::string& entries) {
    writeFile(mail() / version / "MailData/Signatures/AccountsMap.plist",
              binaryPropertyList(xmlPropertyList("<dict>" + entries + "</dict>")));
  }
  static std::string mapEntry(const std::string& guid, const std::string& url) {
    return "<key>" + guid + "</key><dict><key>AccountURL</key><string>" + url + "</string></dict>";
  }
  fs::path accountsDatabasePath() const { return home.path() / "Library/Accounts/Accounts4.sqlite"; }
  // Call it once per test: a second call fails at CREATE TABLE. The ASSERT macros return only from
  // this helper, so after a failure here the test body still runs on.
  void accountsDatabase(const std::vector<AccountRow>& rows) {
    fs::create_directories(accountsDatabasePath().parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(accountsDatabasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZIDENTIFIER VARCHAR, "
                           "ZUSERNAME VARCHAR, ZACCOUNTDESCRIPTION VARCHAR, ZPARENTACCOUNT INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db,
                  "INSERT INTO ZACCOUNT (ZIDENTIFIER, ZUSERNAME, ZACCOUNTDESCRIPTION, ZPARENTACCOUNT) "
                  "VALUES (?, ?, ?, ?)",
                  -1, &insert, nullptr),
              SQLITE_OK);
    // Keeps a missing value apart from an empty one: nullopt is stored as NULL, "" as an empty
    // text. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    auto bindText = [&](int index, const std::optional<std::string>& value) {
      if (value) {
        sqlite3_bind_text(insert, index, value->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(insert, index);
      }
    };
    for (const AccountRow& row : rows) {
      bindText(1, row.identifier);
      bindText(2, row.username);
      bindText(3, row.description);
      if (row.parent) {
        sqlite3_bind_int64(insert, 4, *row.parent);
      } else {
        sqlite3_bind_null(insert, 4);
      }
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A statement has to be reset before it can be bound and run again. The reset keeps the old
      // bindings, which is why absent values are bound to NULL explicitly; otherwise a row would
      // inherit the previous row's text or parent.
      sqlite3_reset(insert);
    }
    // The statement goes first, since sqlite3_close() refuses to close a connection that still has
    // one.
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  Candidates discover() const { return D::discoverMailAccounts(home.path()); }

  testing_support::TempDir home;
};

TEST_F(MailAccountDiscoveryTest, NothingIsOfferedWithoutAListableMailFolderOrAVersionFolder) {
  // The ordering names an account throughout, so the empty results show that preferences alone
  // offer nothing.
  preferences("<string>imap://" + kG1 + "/</string>");
  EXPECT_EQ(discover(), Candidates{});  // no Mail folder at all
  writeFile(mail(), "a file where the folder should be");
  EXPECT_EQ(discover(), Candidates{});
  fs::remove(mail());
  folder("v10/" + kG1);  // "V" in exact case only
  folder("MailData");
  EXPECT_EQ(discover(), Candidates{});
}

TEST_F(MailAccountDiscoveryTest, MailsOrderComesFirstEachGUIDOnceThenTheOtherFoldersInPlainStringOrder) {
  // kG1 has a folder in both versions; its entry in the ordering must take the one in V10, and the
  // V9 folder is left for the list that follows.
  folder("V9/" + kG1);
  folder("V9/" + kG3);
  folder("V10/" + kG1);
  folder("V10/IMAP-old@x.com");
  // Never account folders: Mail's own data, mailboxes, hidden entries, files and links.
  folder("V10/MailData");
  folder("V10/Inbox.mbox");
  folder("V10/.hidden");
  writeFile(mail() / "V10" / "notes.txt", "x");
  fs::create_directory_symlink(mail() / "V9" / kG3, mail() / "V10" / "linked");
  // The accounts map of the newest version only.
  accountsMap("V10", mapEntry(kG3, "IMAP://Upper%40x.com"));
  accountsMap("V9", mapEntry(kG3, "imap://ignored%40x.com/"));
  // Five entries yield two accounts: kG1 counts once although it is listed twice, and the last two
  // name no account. kG2 has no folder anywhere, yet as a local account it is offered below the
  // newest version.
  preferences("<string>imap://" + kG1 + "/</string><string>local://" + kG2 + "</string><string>imap://" +
              kG1 + "</string><string>ews://skipped</string><string>imap:///</string>");
  // The account's user name is a UUID: the parent's user name names it.
  accountsDatabase({{"PARENT", "parent@x.com", "Parent account", std::nullopt}, {kG1, kUUIDName, "Work", 1}});

  // The first two follow the ordering, the rest are sorted by path, where "V10/" precedes "V9/".
  // The parent's user name wins over the account's own description "Work". The name of kG3 shows
  // that the V10 map serves a V9 folder too, with the upper-case scheme kept as decodeEmail()
  // leaves it.
  EXPECT_EQ(discover(), (Candidates{
                            {"V10/" + kG1, "parent@x.com"},
                            {"V10/" + kG2, "On My Mac"},
                            {"V10/IMAP-old@x.com", "old@x.com"},
                            {"V9/" + kG1, "parent@x.com"},
                            {"V9/" + kG3, "IMAP://Upper@x.com"},
                        }));
}

TEST_F(MailAccountDiscoveryTest, AnEntryWithoutItsGUIDFolderIsFoundByItsAddressKeys) {
  folder("V10/IMAP-jane@x.com");
  folder("V10/POP-shared@x.com");
  // None of the three GUIDs has a folder of that name, so each must be matched by comparing its
  // address keys with the keys of the folder names.
  preferences("<string>imap://" + kG5 + "/</string><string>imap://" + kG3 + "/</string><string>pop://" + kG1 +
              "/</string>");
  // G5 by its user name, G3 by its parent's, G1 by the address of the accounts map; G3 and G1 lead
  // to one folder and both get it.
  accountsDatabase({{kG5, " Jane@X.com ", std::nullopt, std::nullopt},
                    {"P", "shared@x.com", std::nullopt, std::nullopt},
                    {kG3, std::nullopt, "Shared", 2}});
  accountsMap("V10", mapEntry(kG1, "pop://Shared%40x.com/"));

  EXPECT_EQ(discover(), (Candidates{
                            {"V10/IMAP-jane@x.com", "Jane@X.com"},
                            {"V10/POP-shared@x.com", "shared@x.com"},
                            {"V10/POP-shared@x.com", "Shared@x.com"},
                        }));
}

TEST_F(MailAccountDiscoveryTest, PreferencesOfAnotherShapeLeaveEveryFolderToTheRemainingList) {
  folder("V8/" + kG1);
  writeFile(home.path() / "Library/Containers/com.apple.mail/Data/Library/Preferences/com.apple.mail.plist",
            xmlPropertyList("<dict><key>AccountOrdering</key><array><string>imap://" + kG1 +
                            "/</string><integer>1</integer></array></dict>"));
  // A single element that is not a string voids the whole ordering, including the valid entry
  // before it.
  EXPECT_EQ(D::mailAccountOrderingEntries(home.path()), std::vector<MailAccountOrderingEntry>{});
  // Nothing names the account: neither a map, nor a database, nor a usable folder name.
  EXPECT_EQ(discover(), (Candidates{{"V8/" + kG1, "Mail account"}}));
}

TEST_F(MailAccountDiscoveryTest, TheAccountsDatabaseIsReadOnlyAndItsLaterRowWins) {
  const D::Identities none = D::loadMailAccountIdentities(home.path());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(fs::exists(accountsDatabasePath()));  // opening it read-only created nothing

  accountsDatabase({{" ID ", "first@x.com", "First", std::nullopt},
                    {"ID", "second@x.com", "  ", std::nullopt},
                    {"  ", "blank@x.com", std::nullopt, std::nullopt},
                    {std::nullopt, "null@x.com", std::nullopt, std::nullopt},
                    {"CHILD", "", "Child", 2}});
  const std::string before = platform::readWholeFile(accountsDatabasePath());
  const D::Identities identities = D::loadMailAccountIdentities(home.path());
  EXPECT_EQ(identities,
            (D::Identities{
                {"ID", MailSystemAccountIdentity{"second@x.com", std::nullopt, std::nullopt, std::nullopt}},
                {"CHILD", MailSystemAccountIdentity{std::nullopt, "Child", "second@x.com", std::nullopt}},
            }));
  // Compares the bytes of the whole file, so even a change that leaves the size alone would show.
  EXPECT_EQ(platform::readWholeFile(accountsDatabasePath()), before);

  // A file that is no database, and one without the table, give nothing.
  writeFile(home.path() / "other.sqlite", "not a database at all, just text");
  EXPECT_TRUE(D::loadMailAccountIdentities(home.path(), home.path() / "other.sqlite").empty());
  sqlite3* empty = nullptr;
  ASSERT_EQ(sqlite3_open((home.path() / "empty.sqlite").c_str(), &empty), SQLITE_OK);
  // A real database without the ZACCOUNT table, so that the query fails and not the open.
  sqlite3_exec(empty, "CREATE TABLE T (x)", nullptr, nullptr, nullptr);
  sqlite3_close(empty);
  EXPECT_TRUE(D::loadMailAccountIdentities(home.path(), home.path() / "empty.sqlite").empty());
}

TEST_F(MailAccountDiscoveryTest, DisplayNamesTryEachCandidateInTurn) {
  const D::AccountsMap map = {{"G", "mapped@x.com"}};
  // The four values are the account's user name and description, then its parent's user name and
  // description. G lacks both user names, H has only UUIDs for them, and K has nothing at all.
  const D::Identities identities = {
      {"G", MailSystemAccountIdentity{std::nullopt, "Desc", std::nullopt, "Parent desc"}},
      {"H", MailSystemAccountIdentity{kUUIDName, "Desc H", kUUIDName, "Parent H"}},
      {"K", MailSystemAccountIdentity{std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  // For G the mapped address comes before its own description; a local account is "On My Mac"
  // whatever else is known.
  EXPECT_EQ(D::resolveMailAccountDisplayName("G", "IMAP-g@x.com", false, map, identities), "mapped@x.com");
  EXPECT_EQ(D::resolveMailAccountDisplayName("G", "IMAP-g@x.com", true, map, identities), "On My Mac");
  // H's user names are both UUIDs and are passed over, so its own description is next, ahead of
  // the parent's.
  EXPECT_EQ(D::resolveMailAccountDisplayName("H", "x", false, map, identities), "Desc H");
  EXPECT_EQ(D::resolveMailAccountDisplayName("K", "IMAP-k@x.com", false, map, identities), "k@x.com");
  EXPECT_EQ(D::resolveMailAccountDisplayName("K", kG1, false, map, identities), "Mail account");
  // Descriptions never serve as keys, so H, with UUID user names and no entry in the map, has
  // none.
  EXPECT_EQ(D::mailAccountPathLookupKeys("H", map, identities), std::vector<std::string>{});
  const D::Identities repeated = {
      {"G", MailSystemAccountIdentity{"Me@x.com", std::nullopt, "me@X.com", std::nullopt}}};
  EXPECT_EQ(D::mailAccountPathLookupKeys("G", map, repeated),
            (std::vector<std::string>{"me@x.com", "mapped@x.com"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
