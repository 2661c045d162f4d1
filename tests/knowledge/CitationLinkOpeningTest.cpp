/*
 * Feeds parsed addresses to citationAlternateOpening and checks that the item id comes back
 * unchanged while the source is kept only for https, http and mailto. The second test builds a
 * link with ChatCitationLink::url, parses it again and passes the result on, so the id and the
 * full source must survive that round trip.
 */
#include "knowledge/CitationLinkOpening.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/net/Url.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(CitationLinkOpening, OpensOnlyWebAndMailSourcesAndOtherwiseTheItem) {
  struct Case {
    const char* source;
    bool opensSource;
  };
  const Case cases[] = {
      {"https://a.example/v", true},  {"http://a.example/v", true},   {"mailto:someone@a.example", true},
      {"file:///etc/passwd", false},  {"javascript:alert(1)", false}, {"smb://host/x", false},
      {"quorvel://item?id=1", false},
  };
  for (const Case& c : cases) {
    const std::optional<Url> source = Url::parse(c.source);
    // The refused addresses must parse too, so that a missing sourceURL below comes from the
    // choice made on the source and not from an empty input.
    ASSERT_TRUE(source.has_value()) << c.source;
    const CitationAlternateOpening opening = citationAlternateOpening({42, source});
    EXPECT_EQ(opening.itemId, 42) << c.source;
    EXPECT_EQ(opening.sourceURL.has_value(), c.opensSource) << c.source;
    if (c.opensSource) {
      EXPECT_EQ(opening.sourceURL->absoluteString(), std::string(c.source));
    }
  }
  EXPECT_EQ(citationAlternateOpening({7, std::nullopt}), (CitationAlternateOpening{7, std::nullopt}));
}

TEST(CitationLinkOpening, TakesTheSourceOfAParsedCitationLink) {
  // The source has a query of its own, whose ? and & must not be taken for parts of the link that
  // carries it.
  const std::optional<Url> source = Url::parse("https://a.example/p?x=1&y=2");
  const std::optional<Url> link = ChatCitationLink::url(9, source);
  ASSERT_TRUE(link.has_value());
  const auto parsed = ChatCitationLink::parse(*link);
  ASSERT_TRUE(parsed.has_value());
  const CitationAlternateOpening opening = citationAlternateOpening(*parsed);
  EXPECT_EQ(opening.itemId, 9);
  ASSERT_TRUE(opening.sourceURL.has_value());
  EXPECT_EQ(opening.sourceURL->absoluteString(), "https://a.example/p?x=1&y=2");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
