// The property-list reader over XML and binary documents.
#include "sources/mail/PropertyList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/PropertyListFixtures.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::binaryPropertyList;
using testing_support::xmlPropertyList;

const std::string kDocument = xmlPropertyList(R"(<dict>
  <key>AccountOrdering</key>
  <array><string>imap://A/</string><string>local://B</string></array>
  <key>Count</key><integer>-5</integer>
  <key>Ratio</key><real>0.25</real>
  <key>On</key><true/>
  <key>Blob</key><data>AAEC</data>
  <key>When</key><date>2001-01-02T00:00:00Z</date>
  <key>Nested</key><dict><key>AccountURL</key><string>imap://j%40x.com/</string></dict>
</dict>)");

TEST(PropertyList, XmlAndBinaryDocumentsReadAsTheSameValues) {
  for (const std::string& bytes : {kDocument, binaryPropertyList(kDocument)}) {
    const std::optional<PropertyList> document = PropertyList::parse(bytes);
    ASSERT_TRUE(document.has_value());
    ASSERT_EQ(document->type(), PropertyList::Type::dictionary);
    const PropertyList* ordering = document->find("AccountOrdering");
    ASSERT_NE(ordering, nullptr);
    ASSERT_NE(ordering->array(), nullptr);
    ASSERT_EQ(ordering->array()->size(), 2u);
    EXPECT_EQ(*ordering->array()->at(0).string(), "imap://A/");
    EXPECT_EQ(*ordering->array()->at(1).string(), "local://B");
    EXPECT_EQ(document->find("Count")->integer(), -5);
    EXPECT_EQ(document->find("Ratio")->real(), 0.25);
    EXPECT_EQ(document->find("On")->boolean(), true);
    EXPECT_EQ(*document->find("Blob")->data(), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(document->find("When")->dateSinceReferenceDate(), 86400.0);
    EXPECT_EQ(*document->find("Nested")->find("AccountURL")->string(), "imap://j%40x.com/");
    // Asking a node for another type, or a missing key, gives nothing.
    EXPECT_EQ(document->find("Count")->string(), nullptr);
    EXPECT_EQ(document->find("On")->integer(), std::nullopt);
    EXPECT_EQ(document->find("Missing"), nullptr);
    EXPECT_EQ(ordering->find("AccountOrdering"), nullptr);
  }
}

TEST(PropertyList, AnythingButAPropertyListReadsAsNothing) {
  for (const std::string& bytes :
       {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10),
        std::string("<plist><dict><key>a</key>")}) {
    EXPECT_FALSE(PropertyList::parse(bytes).has_value()) << bytes;
  }
  testing_support::TempDir dir;
  EXPECT_FALSE(PropertyList::readFile(dir / "missing.plist").has_value());
  EXPECT_FALSE(PropertyList::readFile(dir.path()).has_value());
  testing_support::writeFile(dir / "a.plist", binaryPropertyList(kDocument));
  EXPECT_TRUE(PropertyList::readFile(dir / "a.plist").has_value());
}

TEST(PropertyList, ADocumentNestedTooDeeplyIsRefusedWithoutExhaustingTheStack) {
  auto nested = [](int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += "<array>";
    body += "<string>x</string>";
    for (int i = 0; i < depth; ++i) body += "</array>";
    return xmlPropertyList(body);
  };
  EXPECT_TRUE(PropertyList::parse(nested(PropertyList::kMaximumDepth)).has_value());
  EXPECT_FALSE(PropertyList::parse(nested(PropertyList::kMaximumDepth + 1)).has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
