// The Mail title override on a real database file: titles from the sender or the recipients and
// the subject, stored only for Mail items and only when they differ; and its pure address rules.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceRecords.h"
#include "sources/mail/MailTitleOverrideWorker.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Row = MailTitleOverrideWorker::Row;

class MailTitleWorker : public ::testing::Test, protected testing_support::ManualSetQueues {
 protected:
  MailTitleWorker() {
    mailSource = registerSource("mail", "mail:work", "S1");
    otherSetMailSource = registerSource("mail", "mail:home", "S2");
  }

  std::int64_t registerSource(const std::string& type, const std::string& sourceNamespace,
                              const std::string& setId, bool isInternal = false) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = sourceNamespace;
    request.isActive = true;
    request.isInternal = isInternal;
    const SourceRegistrationResult result =
        db.onWriteQueue([&] { return db->sources().registerSource(request); });
    EXPECT_TRUE(result.isCreated()) << sourceNamespace;
    return result.isCreated() ? result.createdIdentity()->sourceId : 0;
  }

  std::int64_t addItem(std::int64_t sourceId, const json& metadata, const std::string& title = "Item title",
                       const std::string& displayName = "message.emlx") {
    Item item;
    item.sourceId = sourceId;
    item.itemId = "mail:" + std::to_string(++itemCount) + "@x.org";
    item.displayName = displayName;
    item.title = title;
    item.content = "body";
    item.createdAt = clock.wallNow();
    item.modifiedAt = clock.wallNow();
    item.metadata = metadata;
    const std::optional<std::int64_t> rowId =
        db.onWriteQueue([&] { return db->items().upsertItem(item).rowId(); });
    EXPECT_TRUE(rowId.has_value());
    return rowId.value_or(0);
  }
  // A Mail message from the sender with the subject.
  std::int64_t addMail(const std::string& from, const std::string& subject = "Subject") {
    return addItem(mailSource,
                   {{"from", from}, {"subject", subject}, {"filepath", "/mail/" + from + ".emlx"}});
  }

  std::vector<Row> process(std::vector<std::int64_t> ids) { return run(worker.process(std::move(ids))); }
  std::optional<std::string> storedTitle(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getModelTitle(id); });
  }
  void setStoredTitle(std::int64_t id, const std::string& title) {
    db.onWriteQueue([&] { db->knowledge().setModelTitle(id, title, clock.wallNow()); });
  }

  testing_support::TestDatabase db{databaseOptions()};
  MailTitleOverrideWorker worker{db.db(), manual.executor(), clock};
  std::int64_t mailSource = 0;
  std::int64_t otherSetMailSource = 0;
  int itemCount = 0;
};

TEST_F(MailTitleWorker, TitlesNameTheSenderOrTheRecipientsBeforeTheSubject) {
  struct Case {
    std::string label;
    json metadata;
    std::string itemTitle;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"quoted display name",
       {{"from", "\"Jane Doe\" <jane@x.org>"}, {"subject", "Subject"}},
       "",
       "Jane Doe - Subject"},
      {"address in brackets only", {{"from", "<jane@x.org>"}, {"subject", "Subject"}}, "", "jane - Subject"},
      {"bare address", {{"from", "jane@x.org"}, {"subject", "Subject"}}, "", "jane - Subject"},
      {"name without address", {{"from", "  Jane \n"}, {"subject", "Subject"}}, "", "Jane - Subject"},
      {"15 characters stay whole",
       {{"from", "Abcdefghijklmno <a@x.org>"}, {"subject", "Subject"}},
       "",
       "Abcdefghijklmno - Subject"},
      {"16 characters are cut to 12",
       {{"from", "Abcdefghijklmnop <a@x.org>"}, {"subject", "Subject"}},
       "",
       "Abcdefghijkl... - Subject"},
      // 15 user-perceived characters in 16 code points: a letter with its combining accent counts once.
      {"accents count with their letter",
       {{"from", "Rene\u0301e Dupont-La <r@x.org>"}, {"subject", "Subject"}},
       "",
       "Rene\u0301e Dupont-La - Subject"},
      {"a long name with accents is cut between characters",
       {{"from", "Rene\u0301e Dupont-Lavoie <r@x.org>"}, {"subject", "Subject"}},
       "",
       "Rene\u0301e Dupont... - Subject"},
      {"sent mailbox, two recipients",
       {{"mailbox", "Sent Messages"},
        {"to", "Ann <a@x.org>, Bob <b@x.org>"},
        {"from", "Me <me@x.org>"},
        {"subject", "Subject"}},
       "",
       "Ann (+1) - Subject"},
      {"drafts in capitals, copies only",
       {{"mailbox", "DRAFTS"},
        {"cc", "c1@x.org; c2@x.org, c3@x.org"},
        {"from", "Me <me@x.org>"},
        {"subject", "Subject"}},
       "",
       "c1 (+2) - Subject"},
      {"sent mailbox, one recipient",
       {{"mailbox", "Work/Sent"}, {"to", "Ann <a@x.org>"}, {"cc", "c@x.org"}, {"subject", "Subject"}},
       "",
       "Ann - Subject"},
      {"other mailbox, several senders",
       {{"mailbox", "INBOX"},
        {"from", "First <f@x.org>; Second <s@x.org>"},
        {"to", "Me <me@x.org>"},
        {"subject", "Subject"}},
       "",
       "First - Subject"},
      {"subject on one line", {{"from", "Jane <j@x.org>"}, {"subject", "a\n  b"}}, "", "Jane - a b"},
      {"item title when the subject is blank",
       {{"from", "Jane <j@x.org>"}, {"subject", " \n"}},
       "Fallback\t title",
       "Jane - Fallback title"},
      // Known limit: the split knows no quoting, so a quoted name holding a comma is cut there.
      {"comma inside a quoted name",
       {{"from", "\"Doe, Jane\" <j@x.org>"}, {"subject", "Subject"}},
       "",
       "\"Doe - Subject"},
  };
  for (const Case& testCase : cases) {
    const std::int64_t id = addItem(mailSource, testCase.metadata, testCase.itemTitle);
    EXPECT_EQ(process({id}), (std::vector<Row>{{id, "message.emlx", testCase.title}})) << testCase.label;
    EXPECT_EQ(storedTitle(id), testCase.title) << testCase.label;
  }
}

TEST_F(MailTitleWorker, EachIdIsHandledOnceInIdOrderWithItsFilePathElseItsDisplayName) {
  const std::int64_t first = addMail("Ann <a@x.org>");
  const std::int64_t second = addItem(
      otherSetMailSource, {{"from", "Bob <b@x.org>"}, {"subject", "Hi"}, {"filepath", 7}}, "", "bob.emlx");
  clock.setWallNow(clock.wallNow() + 5s);
  const std::vector<Row> rows = process({second, first, second, first});
  EXPECT_EQ(rows, (std::vector<Row>{{first, "/mail/Ann <a@x.org>.emlx", "Ann - Subject"},
                                    {second, "bob.emlx", "Bob - Hi"}}));
  const std::optional<DbDate> ts = db.onReadQueue([&] { return db->knowledge().getModelTitleTS(first); });
  EXPECT_EQ(ts, clock.wallNow());
  EXPECT_TRUE(process({}).empty());
}

TEST_F(MailTitleWorker, AStoredTitleEqualApartFromOuterWhiteSpaceIsKeptAndADifferentOneReplaced) {
  const std::int64_t same = addMail("\"Jane Doe\" <jane@x.org>");
  const std::int64_t stale = addMail("Ann <a@x.org>");
  setStoredTitle(same, " Jane Doe - Subject \n");
  setStoredTitle(stale, "A model's title");
  EXPECT_EQ(process({same, stale}), (std::vector<Row>{{stale, "/mail/Ann <a@x.org>.emlx", "Ann - Subject"}}));
  EXPECT_EQ(storedTitle(same), " Jane Doe - Subject \n");
  EXPECT_EQ(storedTitle(stale), "Ann - Subject");
  // Titled once, a second pass finds nothing to do.
  EXPECT_TRUE(process({same, stale}).empty());
}

TEST_F(MailTitleWorker, ItemsOfOtherSourcesAndMailWithoutSubjectOrAddressGetNothing) {
  const json full = {{"from", "Jane <j@x.org>"}, {"to", "Ann <a@x.org>"}, {"subject", "Subject"}};
  std::vector<std::int64_t> ids;
  for (const std::string type : {"folder", "obsidian", "feedbin", "chrome"}) {
    ids.push_back(addItem(registerSource(type, "/" + type, "S1"), full));
  }
  ids.push_back(addItem(registerSource("mail", "mail:internal", "S1", /*isInternal=*/true), full));
  ids.push_back(addItem(mailSource, {{"from", "Jane <j@x.org>"}, {"subject", ""}}, " \n"));
  ids.push_back(addItem(mailSource, {{"subject", "Subject"}}));
  ids.push_back(addItem(mailSource, {{"from", " , ;\n"}, {"subject", "Subject"}}));
  ids.push_back(addItem(mailSource, {{"from", 42}, {"subject", "Subject"}}));
  ids.push_back(addItem(mailSource, {{"from", "\"\" <>"}, {"subject", "Subject"}}));
  // Sent, yet no recipient: the sender does not stand in.
  ids.push_back(
      addItem(mailSource, {{"mailbox", "Sent"}, {"from", "Me <me@x.org>"}, {"subject", "Subject"}}));
  ids.push_back(9999);

  EXPECT_TRUE(process(ids).empty());
  for (const std::int64_t id : ids) EXPECT_FALSE(storedTitle(id).has_value()) << id;
}

TEST(MailTitleAddressRules, AddressListsSplitAtEveryCommaAndSemicolon) {
  using Worker = MailTitleOverrideWorker;
  EXPECT_TRUE(Worker::parseAddressList("").empty());
  EXPECT_TRUE(Worker::parseAddressList(" ,;\n, ").empty());
  EXPECT_EQ(Worker::parseAddressList(" a@x.org ;b@x.org,,\n C <c@x.org> ;"),
            (std::vector<std::string>{"a@x.org", "b@x.org", "C <c@x.org>"}));
  EXPECT_EQ(Worker::parseAddressList("\"Doe, Jane\" <j@x.org>"),
            (std::vector<std::string>{"\"Doe", "Jane\" <j@x.org>"}));
}

TEST(MailTitleAddressRules, DisplayNamesComeFromTheNameTheAddressOrTheText) {
  struct Case {
    std::string from;
    std::string name;
  };
  const std::vector<Case> cases = {
      {" \"Jane Doe\" <jane@x.org> ", "Jane Doe"},
      {"\" \"Jane\" \" <jane@x.org>", "Jane"},
      {"\"\" < jane@x.org >", "jane"},
      {"<jane@x.org>", "jane"},
      {"<@x.org>", "@x.org"},
      {"<>", ""},
      {"a <b> c <d@x.org>", "a <b> c"},
      // The last "<" stands after the last ">": no bracket rule, the local part of the whole text.
      {"x> jane@x.org <", "x> jane"},
      {"jane@x.org", "jane"},
      {"@x.org", "@x.org"},
      {"  Jane\n", "Jane"},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(MailTitleOverrideWorker::extractDisplayName(testCase.from), testCase.name) << testCase.from;
  }
  EXPECT_EQ(MailTitleOverrideWorker::displayNameFromEmail(" ann@b@c "), "ann");
  EXPECT_EQ(MailTitleOverrideWorker::displayNameFromEmail(" ann "), "ann");
}

TEST(MailTitleAddressRules, NamesFromSixteenCharactersOnAreCutToTwelveAndAnEllipsis) {
  EXPECT_EQ(MailTitleOverrideWorker::truncateName("  Abcdefghijklmno \n"), "Abcdefghijklmno");
  EXPECT_EQ(MailTitleOverrideWorker::truncateName("Abcdefghijklmnop"), "Abcdefghijkl...");
  // Flags and joined emoji count as one character each.
  const std::string flag = "\U0001F1E8\U0001F1ED";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += i % 2 == 0 ? flag : family;
  EXPECT_EQ(MailTitleOverrideWorker::truncateName(fifteen), fifteen);
  const std::string sixteen = fifteen + flag;
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += i % 2 == 0 ? flag : family;
  EXPECT_EQ(MailTitleOverrideWorker::truncateName(sixteen), twelve + "...");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
