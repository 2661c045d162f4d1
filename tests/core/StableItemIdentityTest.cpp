/*
 * Pins the UUIDs derived from item ids and the links that carry them. uuidString turns an id and a
 * namespace into a repeatable UUID, pasteboardString writes UUIDs as links, and stableUUIDs finds
 * such links again in free text.
 */
#include "core/identity/StableItemIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/ItemDeepLinkFormatter.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(StableItemIdentity, WorkedExampleAndEmptyNamespaceMeanUnknown) {
  // A fixed value, so a change to the hash or its input shows up here; it would give known items
  // new identities.
  const std::string expected = "70106fa4-324a-5fa3-845f-94d402fc44c3";
  EXPECT_EQ(StableItemIdentity::uuidString("abc", std::nullopt), expected);
  EXPECT_EQ(StableItemIdentity::uuidString("abc", ""), expected);
  EXPECT_EQ(StableItemIdentity::uuidString("abc", "unknown"), expected);
  // A single space is not treated as empty: it is a namespace of its own.
  EXPECT_NE(StableItemIdentity::uuidString("abc", " "), expected);
}

TEST(StableItemIdentity, InputsEnterTheHashUnchanged) {
  EXPECT_NE(StableItemIdentity::uuidString("abc", "ns1"), StableItemIdentity::uuidString("abc", "ns2"));
  // Nothing is trimmed or case-folded before hashing, so callers who want such ids to be equal
  // must normalise them first.
  EXPECT_NE(StableItemIdentity::uuidString("abc ", "ns1"), StableItemIdentity::uuidString("abc", "ns1"));
  EXPECT_NE(StableItemIdentity::uuidString("ABC", "ns1"), StableItemIdentity::uuidString("abc", "ns1"));
  EXPECT_EQ(StableItemIdentity::uuidString("abc", "ns1"), StableItemIdentity::uuidString("abc", "ns1"));
}

TEST(StableItemIdentity, EveryUuidHasVersionFiveAndRfcVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = StableItemIdentity::uuidString("id-" + std::to_string(i), "ns");
    // The size is asserted because positions 14 and 19 are read below: the first digits of the
    // third and fourth groups, which hold version and variant. In
    // 70106fa4-324a-5fa3-845f-94d402fc44c3 they are 5 and 8.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(parseCanonicalUuid(uuid), uuid);
    EXPECT_EQ(uuid[14], '5') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
  }
}

TEST(ItemDeepLinkFormatter, PasteboardStringNormalisesOrRefusesTheWholeList) {
  const std::string upper = "70106FA4-324A-5FA3-845F-94D402FC44C3";
  const std::string lower = "70106fa4-324a-5fa3-845f-94d402fc44c3";
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({" \t" + upper + "\n "}), "tessaro://item/" + lower);
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({lower, lower}),
            "tessaro://item/" + lower + "\ntessaro://item/" + lower);
  // One bad entry refuses the whole list, so no partial result can pass for a complete one.
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({lower, "not-a-uuid", lower}), std::nullopt);
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({}), std::nullopt);
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({lower.substr(1)}), std::nullopt);
  EXPECT_EQ(ItemDeepLinkFormatter::pasteboardString({"70106fa4x324a-5fa3-845f-94d402fc44c3"}), std::nullopt);
}

struct FindCase {
  std::string text;
  std::vector<std::string> expected;
};

TEST(ItemDeepLinkFormatter, StableUuidsFindsLinksOfEverySchemeOnce) {
  const std::string a = "70106fa4-324a-5fa3-845f-94d402fc44c3";
  const std::string b = "0e3d9c1a-1111-5222-9333-444455556666";
  // Results are lower-case, without repeats and in order of first appearance: b, a, b gives {b,
  // a}. A letter right before the scheme rules a link out, while one right after the UUID does
  // not.
  const std::vector<FindCase> cases = {
      {"see tessaro://item/" + a + " and QUORVEL://item/" + a, {a}},
      {"TESSARO://item/70106FA4-324A-5FA3-845F-94D402FC44C3", {a}},
      {"[1](zel-qiv://item/" + b + ") then tessaro://item/" + a + "x and again zel-qiv://item/" + b, {b, a}},
      {"xtessaro://item/" + a, {}},
      {"tessaro://items/" + a, {}},
      {"nothing here", {}},
      {"(quorvel://item/" + a + ")", {a}},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemDeepLinkFormatter::stableUUIDs(c.text), c.expected) << c.text;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
