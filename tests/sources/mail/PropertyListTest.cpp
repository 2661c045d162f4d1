// The property-list reader over XML and binary documents.
#include "sources/mail/PropertyList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <plist/plist.h>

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

// A binary list written byte by byte: the objects in order (the first is the top one), four-byte
// references and offsets.
std::string handMadeBinaryList(const std::vector<std::string>& objects) {
  const auto bigEndian = [](std::uint64_t value, int length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (int i = length - 1; i >= 0; --i, value >>= 8)
      bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return bytes;
  };
  std::string list = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(list.size());
    list += object;
  }
  const std::uint64_t table = list.size();
  for (const std::uint64_t offset : offsets) list += bigEndian(offset, 4);
  list += std::string(6, '\0') + '\x04' + '\x04';
  return list + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
}

std::string arrayOf(const std::vector<std::uint32_t>& references) {
  std::string object;
  if (references.size() < 15) {
    object += static_cast<char>(0xA0 | references.size());
  } else {
    object += "\xAF\x12";
    for (int shift = 24; shift >= 0; shift -= 8)
      object += static_cast<char>((references.size() >> shift) & 0xFF);
  }
  for (const std::uint32_t reference : references) {
    for (int shift = 24; shift >= 0; shift -= 8) object += static_cast<char>((reference >> shift) & 0xFF);
  }
  return object;
}

// Arrays each holding the next, the last holding a string.
std::string nestedBinaryList(std::uint32_t levels) {
  std::vector<std::string> objects;
  for (std::uint32_t i = 0; i < levels; ++i) objects.push_back(arrayOf({i + 1}));
  objects.push_back("\x51x");
  return handMadeBinaryList(objects);
}

std::string nestedXmlList(int levels) {
  std::string body;
  for (int i = 0; i < levels; ++i) body += "<array>";
  body += "<string>x</string>";
  for (int i = 0; i < levels; ++i) body += "</array>";
  return xmlPropertyList(body);
}

// The library reads a binary list recursively and frees any tree recursively: these crashed it.
TEST(PropertyList, ListsNestedFarTooDeeplyAreRefusedBeforeTheLibraryReadsThem) {
  EXPECT_TRUE(PropertyList::parse(nestedBinaryList(PropertyList::kMaximumDepth)).has_value());
  EXPECT_FALSE(PropertyList::parse(nestedBinaryList(PropertyList::kMaximumDepth + 1)).has_value());
  EXPECT_FALSE(PropertyList::parse(nestedBinaryList(160'000)).has_value());
  EXPECT_FALSE(PropertyList::parse(nestedXmlList(200'000)).has_value());
  // Closing tags in comments, CDATA and attribute values close nothing, so they cannot hide depth.
  std::string hiding;
  for (int i = 0; i < 300; ++i)
    hiding += "<array><!-- </array> --><?x </array> ?><array a=\"</array>\"><![CDATA[</array>]]>";
  EXPECT_FALSE(PropertyList::parse(xmlPropertyList(hiding)).has_value());
  // A processing instruction or a document type ends where the library ends it, past quoted text
  // and an internal subset: closing tags before that close nothing.
  for (const char* region : {"<?x \"?>\" </array> ?>", "<!DOCTYPE d [ <!ENTITY e \"v\"> </array> ]>"}) {
    std::string quoted;
    for (int i = 0; i < 300; ++i) quoted += std::string("<array>") + region;
    EXPECT_FALSE(PropertyList::parse(xmlPropertyList(quoted)).has_value()) << region;
  }
  // Container tags inside a comment open nothing the library builds: a list with more of them
  // than the bound was refused.
  std::string manyInComments = "<!-- ";
  for (int i = 0; i < 300; ++i) manyInComments += "<array><dict>";
  manyInComments += " -->";
  const std::optional<PropertyList> commented = PropertyList::parse(xmlPropertyList(
      manyInComments + "<array>" + manyInComments + "<string>x</string>" + manyInComments + "</array>"));
  ASSERT_TRUE(commented.has_value());
  EXPECT_EQ(*commented->array()->at(0).string(), "x");
  // An empty array or dict opens nothing.
  std::string empties;
  for (int i = 0; i < 1000; ++i) empties += "<array/><dict/>";
  const std::optional<PropertyList> flat =
      PropertyList::parse(xmlPropertyList("<array>" + empties + "</array>"));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->array()->size(), 2000u);
}

// Every array names the next object twice: the library copies an object at each reference, so 24
// levels would be 2^24 copies, hundreds of megabytes from a few hundred bytes.
TEST(PropertyList, ObjectsNamedOverAndOverPastWhatTheBytesHoldAreRefused) {
  const auto doubling = [](std::uint32_t levels) {
    std::vector<std::string> objects;
    for (std::uint32_t i = 0; i < levels; ++i) objects.push_back(arrayOf({i + 1, i + 1}));
    objects.push_back("\x51x");
    return handMadeBinaryList(objects);
  };
  const std::optional<PropertyList> small = PropertyList::parse(doubling(3));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->array()->at(1).array()->at(0).array()->size(), 2u);
  EXPECT_FALSE(PropertyList::parse(doubling(24)).has_value());
  EXPECT_FALSE(PropertyList::parse(doubling(64)).has_value());
  // A long text named at every reference copies past the bytes too, and past the floor.
  std::vector<std::uint32_t> sameText(2000, 1);
  EXPECT_FALSE(PropertyList::parse(
                   handMadeBinaryList({arrayOf(sameText), "\x5F\x11\x10\x00" + std::string(4096, 'a')}))
                   .has_value());
  // Below the floor a small list may name one text many times: 1,000 times 40 characters (40 KB
  // copied from a kilobyte) was refused by the rule of sixteen times the bytes alone.
  std::vector<std::uint32_t> thousand(1000, 1);
  const std::optional<PropertyList> named =
      PropertyList::parse(handMadeBinaryList({arrayOf(thousand), "\x5F\x10\x28" + std::string(40, 'a')}));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named->array()->at(999).string(), std::string(40, 'a'));
  // Writers share short texts and numbers: one named at every place of a wide array is read.
  const std::optional<PropertyList> shared =
      PropertyList::parse(handMadeBinaryList({arrayOf(sameText), "\x53yes"}));
  ASSERT_TRUE(shared.has_value());
  ASSERT_EQ(shared->array()->size(), 2000u);
  EXPECT_EQ(*shared->array()->back().string(), "yes");
  // An array within itself, and references past the objects, are malformed.
  EXPECT_FALSE(PropertyList::parse(handMadeBinaryList({arrayOf({1}), arrayOf({0})})).has_value());
  EXPECT_FALSE(PropertyList::parse(handMadeBinaryList({arrayOf({7})})).has_value());
  std::string hugeCount = arrayOf({1});
  hugeCount[0] = '\xAF';
  hugeCount.insert(1, "\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF");
  EXPECT_FALSE(PropertyList::parse(handMadeBinaryList({hugeCount, "\x51x"})).has_value());
}

// A date is written in the library's 32-bit seconds since 2001. One it read from a value outside
// them was written through a conversion outside 32 bits, which is undefined; it is now the nearest
// date the library holds, and what is written reads back as written.
TEST(PropertyList, DatesAreWrittenInTheSecondsTheLibraryHolds) {
  const auto dateObject = [](double since) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &since, sizeof bits);
    std::string object = "\x33";
    for (int shift = 56; shift >= 0; shift -= 8) object += static_cast<char>((bits >> shift) & 0xFF);
    return object;
  };
  const std::vector<std::pair<double, std::string>> rows = {
      {86400.25, "<date>2001-01-02T00:00:00Z</date>"},
      {-86400.0, "<date>2000-12-31T00:00:00Z</date>"},
      {-2147483648.0, "<date>1932-12-13T20:45:52Z</date>"},
      {2147483647.0, "<date>2069-01-19T03:14:07Z</date>"},
      // Outside the 32 bits: whatever the library read, a date it holds.
      {-3.0e9, "<date>"},
      {1.0e300, "<date>"},
      {-1.0e300, "<date>"},
  };
  for (const auto& [since, written] : rows) {
    SCOPED_TRACE(since);
    const std::optional<PropertyList> list = PropertyList::parse(handMadeBinaryList({dateObject(since)}));
    ASSERT_TRUE(list.has_value());
    const std::optional<std::string> xml = list->toXml();
    ASSERT_TRUE(xml.has_value());
    EXPECT_NE(xml->find(written), std::string::npos) << *xml;
    const std::optional<PropertyList> again = PropertyList::parse(*xml);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->toXml(), xml);
  }
}

// Looking an item up by its position walks libplist's list from its start: read so, a quarter of a
// million items took more than half a minute.
TEST(PropertyList, AWideArrayIsReadInOrder) {
  plist_t array = plist_new_array();
  for (int i = 0; i < 250'000; ++i)
    plist_array_append_item(array, plist_new_uint(static_cast<std::uint64_t>(i)));
  const std::optional<PropertyList> list = PropertyList::parse(testing_support::binaryPropertyList(array));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->array()->size(), 250'000u);
  for (std::size_t i = 0; i < list->array()->size(); i += 4999)
    EXPECT_EQ(list->array()->at(i).integer(), static_cast<std::int64_t>(i));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
