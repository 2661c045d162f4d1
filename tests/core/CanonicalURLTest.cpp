/*
 * Checks how an address is reduced to a canonical form, so that variants of one page get the same
 * stable id, and how YouTube addresses are recognised. The first table runs each address through
 * canonicalize, checks the text, the id and the preserved original, and then feeds the canonical
 * form back in to see that it no longer changes. Further tests compare the ids of related
 * addresses, pin one id as a literal, and repeat the lower-casing under a Turkish locale. The
 * second table covers extractYouTube, which works on a parsed address and does not go through the
 * canonical form here.
 */
#include "core/net/CanonicalURL.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "platform/Crypto.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// One address and its canonical text; input is also the text that originalURL must give back for
// an accepted address.
struct CanonicalCase {
  std::string input;
  std::optional<std::string> canonical;  // nothing: refused
};

class CanonicalURLForms : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalURLForms, CanonicalFormIdAndOriginal) {
  const CanonicalCase& c = GetParam();
  const std::optional<CanonicalURL::Result> result = CanonicalURL::canonicalize(c.input);
  if (!c.canonical) {
    EXPECT_FALSE(result.has_value()) << c.input;
    return;
  }
  ASSERT_TRUE(result.has_value()) << c.input;
  EXPECT_EQ(result->canonicalURL.absoluteString(), *c.canonical);
  // The id is made from the canonical text alone, so whatever canonicalization removes cannot
  // influence it.
  EXPECT_EQ(result->stableId, "url:" + platform::sha256Hex(*c.canonical));
  // Four characters of "url:" and 64 hex digits make 68.
  EXPECT_EQ(result->stableId.size(), 68u);
  EXPECT_EQ(result->originalURL.absoluteString(), c.input);

  // A canonical address is its own canonical form, except that each pass takes one more "/" off a
  // path that still ends in one.
  const std::string& path = result->canonicalURL.components().path;
  if (path.size() >= 2 && path.back() == '/') return;
  const auto again = CanonicalURL::canonicalize(*c.canonical);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->canonicalURL.absoluteString(), *c.canonical);
}

// In the first row scheme and host are lowered, port 80 goes as the default for http, and one
// closing slash, utm_source and the fragment are dropped, while "Path" keeps its capital.
// Parameter names are compared decoded and without regard to case, so "%75tm_source" is dropped;
// "refx" and "utm-source" only resemble tracking names and stay. A query emptied by the removal
// loses its "?", but one that was empty from the start keeps it. Ports are compared as numbers, so
// 0080 counts as 80.
INSTANTIATE_TEST_SUITE_P(
    CanonicalURL, CanonicalURLForms,
    ::testing::Values(
        CanonicalCase{"HTTP://Example.COM:80/Path/?utm_source=x&b=2#frag", "http://example.com/Path?b=2"},
        CanonicalCase{"https://example.com/a?ref=1&refx=2&RID=3&UTM_Foo=4&%75tm_source=5",
                      "https://example.com/a?refx=2"},
        CanonicalCase{"https://example.com/s?q=a%26b&utm_medium=x", "https://example.com/s?q=a%26b"},
        CanonicalCase{"https://e.com/?a=1&utm_medium=x&b=2&fbclid=y&A=3", "https://e.com/?a=1&b=2&A=3"},
        CanonicalCase{"https://e.com/?UTM_Source=1&Ref=2&utm=3&utmsource=4&utm-source=5&referrer=6&refs=7",
                      "https://e.com/?utm=3&utmsource=4&utm-source=5&referrer=6&refs=7"},
        CanonicalCase{"https://e.com/?m%E2%84%AAt_tok=1&k=2",
                      "https://e.com/?k=2"},  // Kelvin sign lowers to "k"
        CanonicalCase{"https://e.com/?a=1&a=1&b", "https://e.com/?a=1&a=1&b"},
        CanonicalCase{"https://e.com/?a=1&&b=", "https://e.com/?a=1&&b="},
        CanonicalCase{"https://example.com/a?", "https://example.com/a?"},
        CanonicalCase{"https://example.com/a?utm_source=x", "https://example.com/a"},
        CanonicalCase{"https://example.com/a?gclid=1#top", "https://example.com/a"},
        CanonicalCase{"https://example.com/a#", "https://example.com/a"},
        CanonicalCase{"https://example.com/a//", "https://example.com/a/"},
        CanonicalCase{"https://example.com//", "https://example.com/"},
        CanonicalCase{"https://example.com/", "https://example.com/"},
        CanonicalCase{"https://example.com", "https://example.com"},
        CanonicalCase{"https://www.Example.com/", "https://www.example.com/"},
        CanonicalCase{"http://example.com:80/", "http://example.com/"},
        CanonicalCase{"http://example.com:0080/", "http://example.com/"},
        CanonicalCase{"https://example.com:80/", "https://example.com:80/"},
        CanonicalCase{"https://example.com:443/", "https://example.com/"},
        CanonicalCase{"http://example.com:443/", "http://example.com:443/"},
        CanonicalCase{"http://example.com:8080/", "http://example.com:8080/"},
        CanonicalCase{"https://example.com:8080/", "https://example.com:8080/"},
        CanonicalCase{"ftp://Files.example.com:21/x/", "ftp://files.example.com:21/x"},
        // Default ports belong to http and https only.
        CanonicalCase{"ws://e.com:80/", "ws://e.com:80/"},
        CanonicalCase{"ftp://e.com:443/x", "ftp://e.com:443/x"},
        // Everything a page address may differ in at once, with tracking parameters only.
        CanonicalCase{"HTTPS://Example.COM:443/Some/Path/?utm_source=a&fbclid=b&UTM_MEDIUM=c#x",
                      "https://example.com/Some/Path"},
        CanonicalCase{"https://example.com/?", "https://example.com/?"},
        CanonicalCase{"MAILTO:Someone@Example.COM", "mailto:Someone@Example.COM"},
        CanonicalCase{"http://User:Pw@Host/P/", "http://User:Pw@host/P"},
        CanonicalCase{"http://EX%41MPLE.com/", "http://example.com/"},
        CanonicalCase{"http://%C3%9Cber.DE/", "http://%C3%BCber.de/"},
        CanonicalCase{"http://[FE80::1]:80/x", "http://[fe80::1]/x"},
        CanonicalCase{"https://e.com/%7Euser/%2F/",
                      "https://e.com/%7Euser/%2F"},  // the path is left as written
        // Kept items: escapes of unreserved characters decoded, hex in upper case, and "+" and "%2B"
        // (a space and a plus to most servers) kept apart.
        CanonicalCase{"https://e.com/s?q=c%2b%2b&r=a+b&u=%7Euser&v=%c3%a9",
                      "https://e.com/s?q=c%2B%2B&r=a+b&u=~user&v=%C3%A9"},
        CanonicalCase{"example.com/x/", "example.com/x"},
        CanonicalCase{"?utm_source=1", std::nullopt},  // nothing would remain
        CanonicalCase{"", std::nullopt}, CanonicalCase{"http://[::1", std::nullopt},
        CanonicalCase{"http://example.com/a b", std::nullopt},
        CanonicalCase{" http://example.com/", std::nullopt}));

TEST(CanonicalURL, MatchesTheKnownStableId) {
  const auto result = CanonicalURL::canonicalize("HTTP://Example.COM:80/Path/?utm_source=x&b=2#frag");
  ASSERT_TRUE(result.has_value());
  // A literal, because the table computes its expected ids with the same hash function. A change
  // to the hash or to the canonical form shows up here, and it would also stop new ids from
  // matching those made earlier.
  EXPECT_EQ(result->stableId, "url:df3c5f4ff2df7900e5af415582a61162ffcc3c20524208d514a269652787f58b");
  // The original keeps its capitals although the canonical host is in lower case.
  EXPECT_EQ(result->originalURL.components().host, "Example.COM");
}

TEST(CanonicalURL, VariantsOfOnePageShareTheIdAndDistinctPagesDoNot) {
  // The result is used without a check, so only addresses that canonicalize accepts may be passed.
  const auto id = [](const char* text) { return CanonicalURL::canonicalize(text)->stableId; };
  EXPECT_EQ(id("https://example.com/a?utm_campaign=x"), id("https://example.com/a"));
  EXPECT_EQ(id("https://example.com/a#one"), id("https://example.com/a#two"));
  EXPECT_NE(id("https://example.com/A"), id("https://example.com/a"));
  EXPECT_NE(id("https://example.com/"), id("https://example.com"));
  EXPECT_NE(id("https://example.com/?a=1&b=2"), id("https://example.com/?b=2&a=1"));
  EXPECT_NE(id("http://example.com/"), id("https://example.com/"));
  EXPECT_NE(id("https://www.example.com/"), id("https://example.com/"));
}

TEST(CanonicalURL, LowerCasingDoesNotFollowTheUsersLocale) {
  // The ICU default locale applies to the whole process, so it is saved here and restored before
  // the first assertion. A failing ASSERT_TRUE returns at once and would otherwise leave the
  // Turkish locale in place for later tests.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  const auto result = CanonicalURL::canonicalize("HTTP://EXAMPLE.IN");
  icu::Locale::setDefault(saved, status);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->canonicalURL.absoluteString(), "http://example.in");
}

struct YouTubeCase {
  std::string address;
  // Nothing means that the address does not lead to a video.
  std::optional<std::string> videoId;
};

class CanonicalURLYouTube : public ::testing::TestWithParam<YouTubeCase> {};

TEST_P(CanonicalURLYouTube, FindsTheVideoIdAndWatchAddress) {
  const YouTubeCase& c = GetParam();
  // The parse result is dereferenced directly, so each address in the table must be one that
  // Url::parse accepts, including those where no video is expected.
  const auto info = CanonicalURL::extractYouTube(*Url::parse(c.address));
  if (!c.videoId) {
    EXPECT_FALSE(info.has_value()) << c.address;
    return;
  }
  ASSERT_TRUE(info.has_value()) << c.address;
  EXPECT_EQ(info->videoId, *c.videoId);
  EXPECT_EQ(info->watchURL.absoluteString(), "https://www.youtube.com/watch?v=" + *c.videoId);
}

// On youtu.be the first non-empty path segment is the id, so "//abc/x" gives "abc". On the
// youtube.com hosts the first "v" wins, giving "id1" over "id2", and an empty one leaves the
// decision to the path. The parameter name is case-sensitive, so "V=abc" gives nothing, while the
// path word is not: "/SHORTS/xyz" gives "xyz". A path word without an id after it, a channel page
// or another host gives nothing.
INSTANTIATE_TEST_SUITE_P(
    CanonicalURL, CanonicalURLYouTube,
    ::testing::Values(YouTubeCase{"https://youtu.be/abc", "abc"},
                      YouTubeCase{"https://youtu.be//abc/x", "abc"},
                      YouTubeCase{"https://youtu.be/", std::nullopt},
                      YouTubeCase{"https://www.youtube.com/watch?x=1&v=id1&v=id2", "id1"},
                      YouTubeCase{"https://WWW.YOUTUBE.COM/watch?v=Q", "Q"},
                      YouTubeCase{"https://m.youtube.com/watch?v=", std::nullopt},
                      YouTubeCase{"https://www.youtube.com/shorts/s1?v=",
                                  "s1"},  // empty "v": the path decides
                      YouTubeCase{"https://www.youtube.com/watch?V=abc", std::nullopt},
                      YouTubeCase{"https://www.youtube.com/SHORTS/xyz", "xyz"},
                      YouTubeCase{"https://music.youtube.com/embed/e1", "e1"},
                      YouTubeCase{"https://www.youtube.com/shorts", std::nullopt},
                      YouTubeCase{"https://www.youtube.com/channel/c1", std::nullopt},
                      YouTubeCase{"https://example.com/watch?v=abc", std::nullopt},
                      YouTubeCase{"https://youtu.be/a%20b", std::nullopt}));  // no watch address to be had

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
