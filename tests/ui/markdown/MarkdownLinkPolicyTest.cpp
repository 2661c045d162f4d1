// Link routing of a Markdown page with a recording item opening and the real notification centre:
// citations select or open, item deep links select after a read of a real database (aliases
// included), web links reach the opener, and every other link, our own other schemes included,
// opens nothing. Also the citation menu's payloads and entries.
#include "ui/markdown/MarkdownLinkPolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "support/DriveManualExecutor.h"
#include "support/MainQueueTestSupport.h"
#include "ui/ItemOpening.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class RecordingOpening final : public ItemOpening {
 public:
  std::vector<std::int64_t> items;
  std::vector<std::string> addresses;
  void openItem(std::int64_t itemId) override { items.push_back(itemId); }
  void openAddress(const Url& url, std::string_view) override { addresses.push_back(url.absoluteString()); }
  // Accepts each address, so a link that the tests find unopened was held back by the policy and
  // not by this recorder.
  bool isOpenableWebAddress(const Url&) const override { return true; }
};

// Must equal the stable_uuid of item 7 in the fixture's rows, as the deep-link test expects that
// item back.
constexpr const char* kUuid = "aaaaaaaa-0000-5000-8000-000000000001";

class MarkdownLinkPolicyTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  MarkdownLinkPolicyTest() {
    // Item 7 is found by its own identifier and item 8 also through the alias "old-b". The rows
    // are written on the database's write queue, before any test body starts a read.
    database.onWriteQueue([&] {
      database->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace) VALUES(1, 'folder', 'ns');"
          "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name) VALUES"
          "  (7, 1, 'a', 'aaaaaaaa-0000-5000-8000-000000000001', 'A'),"
          "  (8, 1, 'b', 'bbbbbbbb-0000-5000-8000-000000000002', 'B');"
          "INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES('old-b', 8);",
          "markdown.links.test");
    });
    observation = center.addObserver(std::string(quorvelSummarySelectItemInTimeline),
                                     [this](const platform::Notification& notice) {
                                       const auto* payload = notice.payloadAs<nlohmann::json>();
                                       // A notice without a JSON payload is stored as JSON null,
                                       // so a wrong payload shows up as a failed comparison and
                                       // not as a crash in the observer.
                                       selections.push_back(payload ? *payload : nlohmann::json());
                                     });
    // The policy posts under the name it is given, which has to be the one observed above. With
    // another name the selections would stay empty.
    policy.setSelectNotificationName(std::string(quorvelSummarySelectItemInTimeline));
  }

  void click(const std::string& text, bool alternate = false) {
    const std::optional<Url> url = Url::parse(text);
    // A failed ASSERT leaves only this helper. The calling test goes on, without the click having
    // taken place.
    ASSERT_TRUE(url.has_value()) << text;
    onMain([&] { policy.linkActivated(*url, alternate); });
  }
  // Lets a deep-link lookup finish its read and come back.
  void settle() {
    // Stops at the first selection or opened item, or after two seconds. Entries left from an
    // earlier click would end the wait at once, so a test clears the selections before it settles
    // again. Opened addresses are not watched.
    testing_support::driveUntil(
        manual, [&] { return !selections.empty() || !opening.items.empty(); },
        std::chrono::milliseconds(2000));
  }

  // The lookup takes the database, and the policy takes the centre, the opening and the lookup, so
  // this order constructs each before its user and destroys the policy before all of them.
  testing_support::TestDatabase database;
  platform::NotificationCenter center;
  RecordingOpening opening;
  MarkdownLinkPolicy::DatabaseItemLookup lookup{database.db()};
  MarkdownLinkPolicy policy{center, opening, lookup, main.executor()};
  platform::NotificationCenter::Observation observation;
  std::vector<nlohmann::json> selections;
};

TEST_F(MarkdownLinkPolicyTest, CitationClicksSelectOrOpen) {
  // No settle is needed for citations: the item id is in the link, and the selection is posted
  // during the click. Only links that name a stable identifier wait for a read.
  click("quorvel-chat-citation://citation/42");
  EXPECT_EQ(selections, (std::vector<nlohmann::json>{{{"itemId", 42}}}));
  click("quorvel-chat-citation://citation/42?source=https%3A%2F%2Fa.example%2Fp", true);
  EXPECT_EQ(opening.addresses, (std::vector<std::string>{"https://a.example/p"}));
  // The source decodes to a file address, which is not opened. The alternate click falls back to
  // item 42, just as 43 is opened for having no source at all.
  click("quorvel-chat-citation://citation/42?source=file%3A%2F%2F%2Fetc%2Fpasswd", true);
  click("quorvel-chat-citation://citation/43", true);
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{42, 43}));
  click("tessaro://select-item?id=7");
  // Item 9 is not in the database and is still opened, so the id of a select-item link is passed
  // on without a lookup.
  click("quorvel://select-item?id=9", true);
  EXPECT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections.back(), (nlohmann::json{{"itemId", 7}}));
  EXPECT_EQ(opening.items.back(), 9);
  EXPECT_EQ(opening.addresses.size(), 1u);
}

TEST_F(MarkdownLinkPolicyTest, OtherLinksOpenOnlyWhenWebOrMail) {
  for (const char* ignored :
       {"tessaro://select-item?id=x", "tessaro://chat?session=1", "quorvel://search?q=a", "tessaro://item/",
        "file:///etc/passwd", "javascript:alert(1)", "tessaro-local://file?path=%2Fx", "smb://host/share",
        "ftp://a/x"}) {
    click(ignored);
    click(ignored, true);
  }
  // Lets queued work run before the lists are checked. Without it a lookup started by mistake
  // could finish later and go unnoticed.
  manual.runUntilIdle();
  EXPECT_TRUE(selections.empty());
  EXPECT_TRUE(opening.items.empty());
  EXPECT_TRUE(opening.addresses.empty());
  click("https://a.example/page");
  click("mailto:a@b.c");
  EXPECT_EQ(opening.addresses, (std::vector<std::string>{"https://a.example/page", "mailto:a@b.c"}));
}

TEST_F(MarkdownLinkPolicyTest, ItemDeepLinksSelectAfterTheRead) {
  click("tessaro://item/old-b");
  settle();
  EXPECT_EQ(selections, (std::vector<nlohmann::json>{{{"itemId", 8}}}));
  // Needed before the next settle, which would otherwise return immediately on the selection of
  // item 8.
  selections.clear();
  // The trailing slash is not part of the identifier, and the third scheme works like the other
  // two. The alternate click opens the item where the plain one selects it.
  click(std::string("zel-qiv://item/") + kUuid + "/", true);
  settle();
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{7}));
  EXPECT_TRUE(selections.empty());
  // An unknown item does nothing, after its read.
  click("tessaro://item/cccccccc-0000-5000-8000-000000000009");
  // The condition is never true, so the executor is driven for the full 200 ms. The absence of a
  // result cannot be waited for, and this gives the read time to deliver a wrong one.
  testing_support::driveUntil(
      manual, [] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(selections.empty());
}

TEST_F(MarkdownLinkPolicyTest, WithoutANoticeNameNothingIsSelectedAndNoMenu) {
  // Without a name there is nothing to post under, so plain clicks do nothing and the menu is
  // withheld. Opening does not use the notice and goes on working.
  policy.setSelectNotificationName(std::nullopt);
  click("quorvel-chat-citation://citation/42");
  click("tessaro://select-item?id=7");
  EXPECT_TRUE(selections.empty());
  EXPECT_FALSE(policy.citationMenuFor(*Url::parse("quorvel-chat-citation://citation/42")).has_value());
  click("quorvel-chat-citation://citation/42", true);
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{42}));
}

TEST_F(MarkdownLinkPolicyTest, CitationMenuPayloadsAndEntries) {
  using Payload = MarkdownLinkPolicy::CitationMenuPayload;
  EXPECT_EQ(MarkdownLinkPolicy::citationMenuPayload(
                *Url::parse("quorvel-chat-citation://citation/5?source=https%3A%2F%2Fa.example%2Fp")),
            (Payload{5, Url::parse("https://a.example/p")}));
  // The file source is dropped from the payload while the item id stays, so the menu's open entry
  // leads to the item.
  EXPECT_EQ(MarkdownLinkPolicy::citationMenuPayload(
                *Url::parse("quorvel-chat-citation://citation/5?source=file%3A%2F%2F%2Fetc%2Fpasswd")),
            (Payload{5, std::nullopt}));
  EXPECT_EQ(MarkdownLinkPolicy::citationMenuPayload(*Url::parse("tessaro://select-item?id=6")),
            (Payload{6, std::nullopt}));
  // An item deep link names a stable identifier and not an item number, so no payload can be made
  // from the link alone. A web link has no item either.
  EXPECT_FALSE(MarkdownLinkPolicy::citationMenuPayload(*Url::parse("tessaro://item/x")).has_value());
  EXPECT_FALSE(MarkdownLinkPolicy::citationMenuPayload(*Url::parse("https://a.example")).has_value());

  // Unlike the static function above, this one depends on the policy's state and gives a menu only
  // while a notice name is set.
  const auto payload = policy.citationMenuFor(*Url::parse("quorvel-chat-citation://citation/42"));
  ASSERT_TRUE(payload.has_value());
  onMain([&] { policy.selectCitationInTimeline(*payload); });
  EXPECT_EQ(selections, (std::vector<nlohmann::json>{{{"itemId", 42}}}));
  // The payload decides what is opened: without an address the item, here 42, and with one the
  // address alone. That is why item 3 of the next call is missing from the opened items.
  onMain([&] { policy.openCitationInSource(*payload); });
  onMain([&] { policy.openCitationInSource(Payload{3, Url::parse("https://a.example/s")}); });
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(opening.addresses, (std::vector<std::string>{"https://a.example/s"}));
  EXPECT_EQ(MarkdownLinkPolicy::kSelectInTimelineTitle, "Select in tessaro\u2019s Timeline");
}

TEST(MarkdownLinkPolicyDeepLinks, ParseStableUUID) {
  EXPECT_EQ(MarkdownLinkPolicy::parseStableUUIDDeepLink(*Url::parse("tessaro://item/ABC")), "ABC");
  // Scheme and host match in any case, and slashes are trimmed on both sides of the identifier.
  // Its own case is kept, as "ABC" above comes back unchanged.
  EXPECT_EQ(MarkdownLinkPolicy::parseStableUUIDDeepLink(*Url::parse("QUORVEL://ITEM//abc//")), "abc");
  // Nothing is left after trimming, so there is no identifier. The host must be exactly "item",
  // and "items" is another link.
  EXPECT_EQ(MarkdownLinkPolicy::parseStableUUIDDeepLink(*Url::parse("tessaro://item/")), std::nullopt);
  EXPECT_EQ(MarkdownLinkPolicy::parseStableUUIDDeepLink(*Url::parse("tessaro://items/abc")), std::nullopt);
  EXPECT_EQ(MarkdownLinkPolicy::parseStableUUIDDeepLink(*Url::parse("https://item/abc")), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
